#include "cli/headless.h"

#include "cli/output_queue.h"
#include "cli/service_notify.h"
#include "common/text_util.h"
#include "core/guarded_application.h"
#include "notify/database_call.h"

#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

namespace {
int signalPipe[2] = {-1, -1};
int guardPipe[2] = {-1, -1};
std::atomic<bool> stopRequested{false};
std::atomic<const char *> busyWith{nullptr};
constexpr int kChannelWaitMs = 5000;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// A reload is only a byte for the event loop: the stop guard must not count it as a stop.
constexpr char kReloadByte = 2;

void onReload(int) {
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &kReloadByte, 1);
}

void onTerminate(int) {
    stopRequested.store(true);
    const char byte = 1;
    // Only async-signal-safe work here, a flag and two writes; the event loop and the guard do the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
    [[maybe_unused]] const ssize_t told = ::write(guardPipe[0], &byte, 1);
}

// The event loop ends the run when a signal comes, but a call that blocks the loop (a database driver in
// its connect, a statement that waits on a lock) would hold the stop for as long as it lasts. This thread
// sees the signal too and, when the run has not ended a few seconds later, ends the process itself.
class StopGuard {
public:
    explicit StopGuard(std::chrono::milliseconds grace) : grace_(grace) {
        thread_ = std::thread([this] { watch(); });
    }
    // The run ended on its own: the guard has nothing more to do.
    ~StopGuard() {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(guardPipe[0], &byte, 1);
        thread_.join();
    }
    StopGuard(const StopGuard &) = delete;
    StopGuard &operator=(const StopGuard &) = delete;

private:
    // Waits for a byte from the pipe; 1 is a signal, 0 the end of the run. -1 when the time ran out.
    static int next(int timeoutMs) {
        pollfd fd{guardPipe[1], POLLIN, 0};
        for (;;) {
            const int ready = ::poll(&fd, 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return -1;
            char byte = 0;
            const ssize_t got = ::read(guardPipe[1], &byte, 1);
            if (got < 0 && errno == EINTR)
                continue;
            return got == 1 ? byte : 0;
        }
    }

    void watch() const {
        if (next(-1) != 1)
            return;
        const auto deadline = std::chrono::steady_clock::now() + grace_;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            const int byte = next(int(left.count()));
            if (byte == 0)
                return;
            if (byte < 0)
                break;
        }
        const char *busy = busyWith.load();
        std::string line = "wanlog: stopped after " + std::to_string(grace_.count() / 1000) + " seconds";
        line += busy ? std::string(" while ") + busy + " was still busy\n" : std::string("\n");
        // Standard error may be a full pipe that nobody reads: the stop must not wait on it.
        writeWithoutBlocking(STDERR_FILENO, journalPrefix(STDERR_FILENO, LineLevel::Warning) +
                                                QByteArray::fromStdString(line));
        // Nothing is half written: the daily file is only ever replaced whole.
        ::_exit(0);
    }

    std::chrono::milliseconds grace_;
    std::thread thread_;
};

constexpr std::chrono::seconds kStopGrace{5};

int runLoop(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run,
            bool verbose) {
    const StopGuard guard(kStopGrace);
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
    Monitor monitor(iniFileName, std::move(options));

    ServiceNotifier service(&busyWith);
    ServiceHooks hooks(app, monitor, service);

    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[1], &byte, 1);
        if (byte == kReloadByte && !stopRequested.load() && run != HeadlessRun::Once)
            hooks.reload();
        else
            app.quit();
    });

    QObject::connect(&monitor, &Monitor::activityLine, &app, [&output](const QString &text) {
        output.post(journalPrefix(STDOUT_FILENO, activityLineLevel(text)) + escapeControls(text).toUtf8() +
                    '\n');
    });
    app.setExceptionHandler([&monitor](const QString &message) { monitor.ApplicationException(message); });
    QTimer finishing;
    finishing.setSingleShot(true);
    QObject::connect(&finishing, &QTimer::timeout, &app, &QCoreApplication::quit);
    QTimer::singleShot(0, &monitor, [&] {
        monitor.guarded([&monitor] { monitor.FormShow(); });
        if (run != HeadlessRun::Once)
            return;
        if (!monitor.channelsPending()) {
            app.quit();
            return;
        }
        // A publish still on its way gets a few seconds; a broker that does not answer must not hold a
        // cron job.
        QObject::connect(&monitor, &Monitor::channelsIdle, &app, &QCoreApplication::quit);
        finishing.start(kChannelWaitMs);
    });

    int status = app.exec();
    if (run == HeadlessRun::Once)
        status = monitor.lastPollAnswered() ? 0 : 1;
    app.setExceptionHandler({});
    return status;
}

} // namespace

int runHeadless(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run,
                bool verbose) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, guardPipe) != 0) {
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
    // (Qt's connection registry, the driver's library) must not run under it. All output is out by now.
    if (DbCall::leftBehind() > 0)
        ::_exit(status);

    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    for (int *pair : {signalPipe, guardPipe}) {
        ::close(pair[0]);
        ::close(pair[1]);
        pair[0] = pair[1] = -1;
    }
    return status;
}

} // namespace wanlog
