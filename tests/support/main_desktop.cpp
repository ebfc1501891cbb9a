// The main of the test programs that look at the screen: an X server with a window manager of their own
// (XDesktop) is started first, then the program's application object on it with the xcb platform, as a
// person's desktop runs the window program. Where the desktop cannot start (Xvfb or openbox missing), the
// application runs without a screen and the tests skip, saying why (test::desktop()->error()).
#include "gui/gui_application.h"
#include "tests/support/x_desktop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {
wanlog::test::XDesktop *theDesktop = nullptr;
}

wanlog::test::XDesktop *wanlog::test::desktop() {
    return theDesktop;
}

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    // Destroyed after the application object, which holds a connection to its display.
    std::unique_ptr<wanlog::test::XDesktop> desktop;
    if (!listing) {
        desktop = std::make_unique<wanlog::test::XDesktop>();
        theDesktop = desktop.get();
    }
    if (desktop && desktop->ok()) {
        qputenv("DISPLAY", desktop->display());
        qputenv("QT_QPA_PLATFORM", "xcb");
        qunsetenv("WAYLAND_DISPLAY");
        // A desktop without a session bus: libdbus would otherwise try to start one for the display, and
        // its failed attempt leaks what the leak checker then reports.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    wanlog::GuiApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
