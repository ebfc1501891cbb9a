/*
 * Runs the monitor on a plain event loop and turns termination signals into an orderly quit. A
 * signal sets a flag that the monitor's requests watch and sends a byte through a socket pair,
 * which wakes the loop. The first poll is queued before the loop starts; a single run then leaves
 * once its channels are idle or the wait is over.
 */
#include "app/headless.h"

#include "app/application.h"
#include "app/text_util.h"

#include <QSocketNotifier>
#include <QTimer>

#include <atomic>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

namespace {
// The handler writes to [0], the notifier reads from [1]. Both are global because a signal handler
// gets no context argument.
int signalPipe[2] = {-1, -1};
std::atomic<bool> stopRequested{false};
constexpr int kChannelWaitMs = 5000;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onTerminate(int) {
    stopRequested.store(true);
    const char byte = 1;
    // Only async-signal-safe work here, a flag and a write; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

void writeLine(const QString &text) {
    const QByteArray bytes = escapeControls(text).toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Flushed per line, as stdout into a pipe or file is otherwise buffered in blocks.
    std::fflush(stdout);
}
} // namespace

int runHeadless(CoreApplication &app, const QString &iniFileName, MonitorOptions options, HeadlessRun run) {
    // Must be set before the options are moved into the monitor.
    options.cancel = &stopRequested;
    Monitor monitor(iniFileName, std::move(options));
    // Created before the handlers are installed, so they never see the -1 descriptors.
    // SOCK_CLOEXEC keeps launched programs from inheriting the pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("wanlog: socketpair");
        return 1;
    }
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(signalPipe[1], &byte, 1);
        app.quit();
    });

    QObject::connect(&monitor, &Monitor::activityLine, &app, &writeLine);
    app.setExceptionHandler([&monitor](const QString &message) { monitor.ApplicationException(message); });
    QTimer finishing;
    finishing.setSingleShot(true);
    QObject::connect(&finishing, &QTimer::timeout, &app, &QCoreApplication::quit);
    // Deferred until the loop runs, because a quit() before exec() would have no effect.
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
    // A single run reports its poll: 0 if an endpoint answered, 1 if none did or a signal cut the
    // poll short.
    if (run == HeadlessRun::Once)
        status = monitor.lastPollAnswered() ? 0 : 1;
    // The handler refers to the local monitor, while the application outlives it.
    app.setExceptionHandler({});
    // Default handling returns before the sockets close, so a late signal can't write to a closed
    // or reused descriptor.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    return status;
}

} // namespace wanlog
