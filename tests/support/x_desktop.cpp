#include "tests/support/x_desktop.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace wanlog::test {

namespace {

// Limits for a loaded machine: both are up in well under a second on an idle one.
constexpr int kStartLimitMs = 20000;
constexpr int kStopLimitMs = 5000;

QByteArray program(const char *name) {
    return QFile::encodeName(QStandardPaths::findExecutable(QString::fromLatin1(name)));
}

// Starts a child in a process group of its own that is killed when the test process dies, even by a
// crash that skips every destructor. It gets `environment`, or this process's own when that is empty; its
// output goes to `log`; `keep` is a descriptor it inherits.
pid_t spawnTied(const std::vector<QByteArray> &arguments, const std::vector<QByteArray> &environment,
                const QByteArray &log, int keep = -1) {
    std::vector<char *> argv;
    for (const QByteArray &a : arguments)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const QByteArray &e : environment)
        envp.push_back(const_cast<char *>(e.constData()));
    envp.push_back(nullptr);
    char **env = environment.empty() ? environ : envp.data();
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        if (keep >= 0)
            ::fcntl(keep, F_SETFD, 0);
        ::execve(argv[0], argv.data(), env);
        ::_exit(127);
    }
    ::close(logFd);
    return pid;
}

bool reapIfExited(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0;
    }
}

void stopChild(pid_t &pid) {
    if (pid < 0)
        return;
    ::kill(-pid, SIGTERM);
    const QDeadlineTimer deadline(kStopLimitMs);
    while (!deadline.hasExpired()) {
        if (reapIfExited(pid)) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

QString readLog(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(2000)).trimmed()
                                          : QString();
}

} // namespace

XDesktop::XDesktop(QSize screen) : screen_(screen) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for the X server");
        return;
    }
    if (program("Xvfb").isEmpty()) {
        error_ = QStringLiteral("Xvfb is missing (apt-get install xvfb)");
        return;
    }
    if (program("openbox").isEmpty()) {
        error_ = QStringLiteral("openbox is missing (apt-get install openbox)");
        return;
    }
    if (!startServer() || !startWindowManager())
        stop();
}

XDesktop::~XDesktop() {
    stop();
}

bool XDesktop::startServer() {
    // The server writes its display number into the pipe once it takes connections.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = QStringLiteral("cannot make a pipe for the X server");
        return false;
    }
    const QString log = dir_.filePath(QStringLiteral("Xvfb.log"));
    const QByteArray size =
        QByteArray::number(screen_.width()) + 'x' + QByteArray::number(screen_.height()) + "x24";
    // At 96 dots per inch Qt scales nothing, so a window's pixels on the screen are its own pixels.
    server_ = spawnTied({program("Xvfb"), "-displayfd", QByteArray::number(fds[1]), "-screen", "0", size,
                         "-dpi", "96", "-nolisten", "tcp"},
                        {}, QFile::encodeName(log), fds[1]);
    ::close(fds[1]);
    QByteArray number;
    const QDeadlineTimer deadline(kStartLimitMs);
    while (server_ > 0 && !deadline.hasExpired()) {
        pollfd readable{fds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(std::max<qint64>(1, deadline.remainingTime())));
        if (ready < 0 && errno == EINTR)
            continue;
        char c = 0;
        if (ready != 1 || ::read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(fds[0]);
    if (server_ < 0 || number.isEmpty()) {
        error_ = QStringLiteral("Xvfb did not start: ") + readLog(log);
        return false;
    }
    display_ = ':' + number;
    return true;
}

bool XDesktop::startWindowManager() {
    // A home of its own, so that no one's configuration or session changes what the tests see. Openbox runs
    // its start-up command once it manages the screen.
    const QString home = dir_.filePath(QStringLiteral("home"));
    const QString ready = dir_.filePath(QStringLiteral("openbox-ready"));
    QDir().mkpath(home);
    const QByteArray h = QFile::encodeName(home);
    const std::vector<QByteArray> environment = {
        "DISPLAY=" + display_,
        "HOME=" + h,
        "XDG_CONFIG_HOME=" + h + "/.config",
        "XDG_CACHE_HOME=" + h + "/.cache",
        "XDG_DATA_HOME=" + h + "/.local/share",
        "PATH=/usr/bin:/bin",
    };
    const QString log = dir_.filePath(QStringLiteral("openbox.log"));
    windowManager_ = spawnTied(
        {program("openbox"), "--sm-disable", "--startup", "touch '" + QFile::encodeName(ready) + '\''},
        environment, QFile::encodeName(log));
    const QDeadlineTimer deadline(kStartLimitMs);
    while (windowManager_ > 0 && !deadline.hasExpired()) {
        if (QFileInfo::exists(ready))
            return true;
        if (reapIfExited(windowManager_)) {
            windowManager_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = QStringLiteral("openbox did not start on the X server: ") + readLog(log);
    return false;
}

void XDesktop::stop() {
    stopChild(windowManager_);
    stopChild(server_);
}

} // namespace wanlog::test
