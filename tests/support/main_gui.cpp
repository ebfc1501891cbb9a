// The main of every test program with windows: the program's own application object, which turns an
// exception that escapes an event handler into an activity line, as the windows expect. They are shown
// without a screen, also when the program is listed or started by hand rather than by CTest.
#include "gui/gui_application.h"

#include <gtest/gtest.h>

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    wanlog::GuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
