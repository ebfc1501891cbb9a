#include "cli/headless.h"

#include "cli/output_queue.h"
#include "cli/service_notify.h"
#include "common/text_util.h"
#include "core/guarded_application.h"
#include "core/monitor_thread.h"
#include "notify/database_call.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QTimer>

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
int signalPipe[2] = {-1, -1};
std::atomic<bool> stopRequested{false};
std::atomic<const char *> busyWith{nullptr};
constexpr int kChannelWaitMs = 5000;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A reload is only a byte for the event loop.
constexpr char kReloadByte = 2;
constexpr char kStopByte = 1;

void tellLoop(char byte) {
    const int saved = errno;
    // A pair whose buffer is full already holds a byte the loop has still to read: one more says nothing.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    errno = saved;
}

void onReload(int) {
    tellLoop(kReloadByte);
}

void onTerminate(int) {
    // Set first: the request of a running poll gives up as soon as it looks, without waiting for the loop.
    stopRequested.store(true);
    tellLoop(kStopByte);
}

// How long a stop waits for the monitor to give up what it is busy with.
constexpr std::chrono::seconds kStopGrace{5};

int runLoop(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run,
            bool verbose) {
    // Standard output may be a pipe whose reader stops reading; the polls must go on all the same. So may
    // standard error, which a verbose run writes as much as standard output.
    OutputQueue output(STDOUT_FILENO, STDERR_FILENO);
    OutputQueue errors(STDERR_FILENO, STDERR_FILENO, 1024 * 1024, "standard error");
    if (verbose) {
        options.trace = [&errors](const QString &text) {
            errors.post("wanlog: " + escapeControls(text).toUtf8() + '\n');
        };
    }
    options.gaveUp = [&errors](const QString &what) {
        errors.post(journalPrefix(STDERR_FILENO, LineLevel::Warning) + "wanlog: stopped while " +
                    what.toUtf8() + " was still busy; it was given up\n");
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
        [&output](const QString &text) {
            output.post(journalPrefix(STDOUT_FILENO, activityLineLevel(text)) +
                        escapeControls(text).toUtf8() + '\n');
        },
        Qt::DirectConnection);

    ServiceNotifier service(&busyWith);
    ServiceHooks hooks(monitor, service);

    QDeadlineTimer stopDeadline(QDeadlineTimer::Forever);
    // Reloads asked for while one still waits its turn are that one: a storm of signals is one reload.
    auto reloadQueued = std::make_shared<std::atomic<bool>>(false);
    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char bytes[16];
        const ssize_t got = ::read(signalPipe[1], bytes, sizeof bytes);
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
                stopDeadline = QDeadlineTimer(kStopGrace);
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
            // cron job.
            finishing.start(kChannelWaitMs);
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
    if (stopDeadline.isForever())
        stopDeadline = QDeadlineTimer(kStopGrace);
    if (!host.stop(stopDeadline)) {
        // The monitor's thread is inside a call that does not return (a daily file that is a pipe nobody
        // reads, a driver deaf to its limits). What is queued goes out as far as it can without waiting on a
        // reader; the process then ends without the teardown that the thread may still be using.
        output.drain(std::chrono::milliseconds(500));
        errors.drain(std::chrono::milliseconds(500));
        const char *busy = busyWith.load();
        std::string line = "wanlog: stopped after " + std::to_string(kStopGrace.count()) + " seconds";
        line += busy ? std::string(" while ") + busy + " was still busy\n" : std::string("\n");
        writeWithoutBlocking(STDERR_FILENO, journalPrefix(STDERR_FILENO, LineLevel::Warning) +
                                                QByteArray::fromStdString(line));
        // The day's file is never half written: it is only ever replaced whole.
        ::_exit(0);
    }
    if (run == HeadlessRun::Once)
        status = host.lastPollAnswered() ? 0 : 1;
    return status;
}

} // namespace

int runHeadless(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run,
                bool verbose) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0 ||
        ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK) != 0) {
        std::perror("wanlog: socketpair");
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
    // A database call that the stop left behind may still be inside its driver: the process's own teardown
    // (Qt's connection registry, the driver's library) must not run under it. All output is out by now. (A
    // monitor thread left behind has ended the run already.)
    if (DbCall::leftBehind() > 0)
        ::_exit(status);

    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
    return status;
}

} // namespace wanlog
