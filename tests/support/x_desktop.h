#pragma once

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace wanlog::test {

// An X server of its own (Xvfb, on a display number it picks itself) with a real window manager on it
// (openbox, with no one's configuration but its own defaults), for tests of what a person sees: the pixels
// on the screen and where a window's frame is. Both run as children of the test process, die with it, and
// are stopped and reaped on destruction.
class XDesktop {
public:
    explicit XDesktop(QSize screen = {1280, 1024});
    ~XDesktop();
    XDesktop(const XDesktop &) = delete;
    XDesktop &operator=(const XDesktop &) = delete;

    bool ok() const { return error_.isEmpty(); }
    // Why there is no desktop, naming what to install where a program is missing.
    QString error() const { return error_; }
    QByteArray display() const { return display_; }
    QSize screenSize() const { return screen_; }

private:
    bool startServer();
    bool startWindowManager();
    void stop();

    QTemporaryDir dir_;
    QSize screen_;
    QString error_;
    QByteArray display_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
};

// The desktop of a test program built with the desktop's main (tests/support/main_desktop.cpp), started
// before its application object; null when the program only lists its tests.
XDesktop *desktop();

} // namespace wanlog::test
