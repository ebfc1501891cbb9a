#include "cli/headless.h"

#include "cli/descriptor_write.h"
#include "cli/journal.h"
#include "cli/output_queue.h"
#include "cli/service_hooks.h"
#include "cli/service_notify.h"
#include "common/system_error.h"
#include "common/text_util.h"
#include "common/worker.h"
#include "core/guarded_application.h"
#include "core/monitor_thread.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

namespace {
// The signal handler's end and the event loop's end of one socket pair; the handler's end never blocks.
int signalSockets[2] = {-1, -1};
std::atomic<bool> stopRequested{false};
Busy busyWith;
constexpr std::chrono::milliseconds kChannelWait{5000};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A reload is only a byte for the event loop.
constexpr char kReloadByte = 2;
constexpr char kStopByte = 1;

void tellLoop(char byte) {
    const int saved = errno;
    // A pair whose buffer is full already holds a byte the loop has still to read: one more says nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalSockets[0], &byte, 1);
    errno = saved;
}

void onReload(int) {
    tellLoop(kReloadByte);
}

void onTerminate(int) {
    // Set here rather than when the loop reads the byte: the monitor's thread, which may be inside a
    // request, sees it at its next look whatever the main loop is doing.
    stopRequested.store(true);
    tellLoop(kStopByte);
}

int runLoop(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run,
            bool verbose) {
    // Standard output may be a pipe whose reader stops reading; the polls must go on all the same. So may
    // standard error, which a verbose run writes as much as standard output.
    OutputQueue output(STDOUT_FILENO, STDERR_FILENO);
    OutputQueue errors(STDERR_FILENO, STDERR_FILENO, 1024 * 1024, "standard error");
    if (verbose) {
        options.trace = [&errors](const QString &text) {
            errors.post(
                journalLines(STDERR_FILENO, LineLevel::Info, "wanlog: " + escapeControls(text).toUtf8()));
        };
    }
    options.gaveUp = [&errors](const QString &what) {
        errors.post(
            journalLines(STDERR_FILENO, LineLevel::Warning,
                         "wanlog: stopped while " + what.toUtf8() + " was still busy; it was given up"));
    };
    options.cancel = &stopRequested;
    options.busy = &busyWith;
    options.singlePoll = run == HeadlessRun::Once;
    MonitorThread host(iniFileName, std::move(options));
    Monitor &monitor = host.monitor();

    // Straight from the monitor's thread: after a stop the main loop runs no more, and the lines of the
    // change that the stop lets finish (its launch, its database row, its daily line) must still go out.
    QObject::connect(
        &monitor, &Monitor::activityLine, &monitor,
        [&output](const QString &text, LineLevel level) {
            // An answer of several lines is several lines here too, each with the change's priority.
            output.post(journalLines(STDOUT_FILENO, level, escapeControls(text).toUtf8()));
        },
        Qt::DirectConnection);

    ServiceNotifier service(&busyWith, [&errors](const QString &text) {
        errors.post(journalLines(STDERR_FILENO, LineLevel::Warning, "wanlog: warning: " + text.toUtf8()));
    });
    ServiceHooks hooks(monitor, service);

    Deadline stopDeadline = Deadline::never();
    // Reloads asked for while one still waits its turn are that one: a storm of signals is one reload.
    auto reloadQueued = std::make_shared<std::atomic<bool>>(false);
    QSocketNotifier notifier(signalSockets[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char bytes[16];
        const ssize_t got = ::read(signalSockets[1], bytes, sizeof bytes);
        for (ssize_t i = 0; i < got; ++i) {
            if (bytes[i] == kReloadByte && !stopRequested.load() && run != HeadlessRun::Once) {
                if (!reloadQueued->exchange(true))
                    host.run([&hooks, reloadQueued] {
                        // From here on a new signal may have a new file to read: it queues a reload of its
                        // own.
                        reloadQueued->store(false);
                        hooks.reload();
                    });
            } else if (bytes[i] == kStopByte) {
                stopDeadline = Deadline::in(MonitorThread::kStopLimit);
                app.quit();
            }
        }
    });

    app.setExceptionHandler([&host](const QString &message) { host.reportError(message); });
    QTimer finishing;
    finishing.setSingleShot(true);
    QObject::connect(&finishing, &QTimer::timeout, &app, &QCoreApplication::quit);
    bool firstPollDone = false;
    if (run == HeadlessRun::Once) {
        QObject::connect(&monitor, &Monitor::started, &app, [&](bool channelsPending) {
            firstPollDone = true;
            if (!channelsPending) {
                app.quit();
                return;
            }
            // A publish still on its way gets a few seconds; a broker that does not answer must not hold a
            // cron job. A channel that says it needs longer (one DNS try after the other) gets that.
            finishing.start(std::max(kChannelWait, monitor.channelsPendingLimit()));
        });
        QObject::connect(&monitor, &Monitor::channelsIdle, &app, [&] {
            if (firstPollDone)
                app.quit();
        });
    }
    host.start();

    int status = app.exec();
    app.setExceptionHandler({});
    // Counted from the signal when one ended the run.
    if (stopDeadline.isNever())
        stopDeadline = Deadline::in(MonitorThread::kStopLimit);
    const bool ended = host.stop(stopDeadline);
    if (ended && run == HeadlessRun::Once)
        status = host.lastPollAnswered() && host.channelsSettled() ? 0 : 1;
    // Here, before anything of this run is destroyed: a thread left behind (the monitor's, inside a daily
    // file that is a pipe nobody reads or a driver deaf to its limits; a database call's) may still post to
    // the queues, emit to the hooks and use the application. What is queued goes out as far as it can
    // without waiting on a reader; the day's file never ends in half a line, as a line that does not go in
    // whole is cut off again, and the lines before it are never rewritten.
    return endProcess(ended ? status : 0, [&] {
        output.drain(std::chrono::milliseconds(500));
        errors.drain(std::chrono::milliseconds(500));
        if (ended)
            return;
        const char *busy = busyWith.what();
        std::string line = "wanlog: stopped after " +
                           std::to_string(std::chrono::seconds(MonitorThread::kStopLimit).count()) +
                           " seconds";
        line += busy ? std::string(" while ") + busy + " was still busy\n" : std::string("\n");
        writeWithoutBlocking(STDERR_FILENO, journalPrefix(STDERR_FILENO, LineLevel::Warning) +
                                                QByteArray::fromStdString(line));
    });
}

} // namespace

int runHeadless(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run,
                bool verbose) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalSockets) != 0 ||
        ::fcntl(signalSockets[0], F_SETFL, O_NONBLOCK) != 0) {
        // perror() would follow the locale, as strerror() does.
        const std::string line = "wanlog: socketpair: " + systemErrorText(errno).toStdString() + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    struct sigaction reload = action;
    reload.sa_handler = onReload;
    sigaction(SIGHUP, &reload, nullptr);

    const int status = runLoop(app, iniFileName, std::move(options), run, verbose);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    ::close(signalSockets[0]);
    ::close(signalSockets[1]);
    signalSockets[0] = signalSockets[1] = -1;
    return status;
}

} // namespace wanlog
