// The main of every test program without windows: an application object for the event loop, timers and
// queued signals, then GoogleTest. What a program needs once for all its tests it registers as an
// environment (see for_all_tests.h), so that it is set up after this object exists and torn down before
// it goes.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
