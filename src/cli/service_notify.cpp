#include "cli/service_notify.h"

#include "core/monitor.h"
#include "net/http_client.h"
#include "notify/channel.h"
#include "notify/database.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

namespace wanlog {

bool isJournalStream(int fd, const QByteArray &journalStream) {
    const int colon = journalStream.indexOf(':');
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = journalStream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = journalStream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat st = {};
    if (!deviceOk || !inodeOk || ::fstat(fd, &st) != 0)
        return false;
    return qulonglong(st.st_dev) == device && qulonglong(st.st_ino) == inode;
}

QByteArray journalPrefix(int fd, LineLevel level) {
    // Read once: the streams of a process do not change hands while it runs.
    static const QByteArray stream = qgetenv("JOURNAL_STREAM");
    static const bool outIsJournal = isJournalStream(1, stream);
    static const bool errIsJournal = isJournalStream(2, stream);
    const bool journal = (fd == 1 && outIsJournal) || (fd == 2 && errIsJournal);
    if (!journal || level == LineLevel::Info)
        return {};
    return level == LineLevel::Warning ? QByteArrayLiteral("<4>") : QByteArrayLiteral("<3>");
}

LineLevel activityLineLevel(const QString &line) {
    if (line.startsWith(QLatin1String("E: ")) || line.startsWith(QLatin1String("Log: ")))
        return LineLevel::Error;
    // The watching itself goes on, but whoever relies on the ping is about to be alarmed.
    if (line.startsWith(QLatin1String("Health: Ping fehlgeschlagen")))
        return LineLevel::Warning;
    return LineLevel::Info;
}

ServiceNotifier::ServiceNotifier(const std::atomic<const char *> *busy) : busy_(busy) {
    lastBeatMs_.store(nowMs());
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog_ = std::chrono::microseconds(usec);
        feeder_ = std::thread([this] { feed(); });
    }
}

ServiceNotifier::~ServiceNotifier() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable())
        feeder_.join();
}

std::int64_t ServiceNotifier::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// systemd shows one line; an answer of several lines is joined, and nothing in it may end the message.
QByteArray statusLine(const QString &text) {
    QString line = text.simplified();
    return QByteArrayLiteral("STATUS=") + line.toUtf8();
}

void notify(const QByteArray &message) {
    sd_notify(0, message.constData());
}

} // namespace

void ServiceNotifier::ready(const QString &status) {
    if (readySaid_)
        return;
    readySaid_ = true;
    notify(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void ServiceNotifier::reloading() {
    notify(QByteArrayLiteral("RELOADING=1"));
}

void ServiceNotifier::readyAgain(const QString &status) {
    readySaid_ = true;
    notify(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void ServiceNotifier::status(const QString &text) {
    notify(statusLine(text));
}

void ServiceNotifier::beat() {
    lastBeatMs_.store(nowMs());
}

std::chrono::milliseconds ServiceNotifier::beatInterval() const {
    // A quarter of the watchdog's time, so a beat or two may come late without starving it.
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
    return std::clamp(quarter, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

std::chrono::seconds ServiceNotifier::callLimit(const char *what) {
    if (what && std::strcmp(what, "the database") == 0)
        return std::chrono::seconds(kMaxDbTimeout);
    // Every other blocking call is an HTTP request (an endpoint, Telegram) or quicker: the start of the
    // [Run] program, the daily file's write.
    return std::chrono::seconds(HttpClientOptions{}.totalTimeoutSeconds);
}

void ServiceNotifier::feed() {
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
    const std::int64_t staleMs = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2).count();
    unsigned long seenCalls = BusyScope::calls.load();
    std::int64_t callStartMs = nowMs();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        const std::int64_t now = nowMs();
        const char *what = busy_ ? busy_->load() : nullptr;
        const unsigned long calls = BusyScope::calls.load();
        // A call begun since the last look is progress in itself, and its own time starts now.
        const bool progressed = calls != seenCalls;
        if (progressed) {
            seenCalls = calls;
            callStartMs = now;
        }
        const bool beating = now - lastBeatMs_.load() < staleMs;
        const bool callWithinLimit =
            what && now - callStartMs < std::chrono::milliseconds(callLimit(what)).count();
        if (beating || progressed || callWithinLimit)
            notify(QByteArrayLiteral("WATCHDOG=1"));
    }
}

ServiceHooks::ServiceHooks(Monitor &monitor, ServiceNotifier &service)
    : monitor_(monitor), service_(service) {
    QObject::connect(&monitor, &Monitor::pollStarted, &monitor, [this] {
        service_.ready(monitor_.lastTimeCaptionText().isEmpty() ? QStringLiteral("first poll running")
                                                                : statusText(monitor_));
    });
    // Told once the poll has run to its end, when the first line and the captions are all up to date.
    QObject::connect(&monitor, &Monitor::pollEnded, &monitor, [this] {
        if (monitor_.lastTimeCaptionText().isEmpty())
            return;
        service_.status(statusText(monitor_));
        // Only for the test of the watchdog: the monitor's event loop stops here for good, as a loop that
        // hangs would, while the process lives on.
        if (service_.watchdogInterval().count() > 0 && qEnvironmentVariableIsSet("WANLOG_TEST_HANG_LOOP"))
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
    });
    // Only once the reload is applied (a busy channel may hold it back) or refused, with the status after it.
    QObject::connect(&monitor, &Monitor::reloaded, &monitor,
                     [this] { service_.readyAgain(statusText(monitor_)); });
    if (service_.watchdogInterval().count() > 0) {
        // The timer belongs to the monitor's thread and ends with the monitor.
        QMetaObject::invokeMethod(
            &monitor,
            [this] {
                auto *beat = new QTimer(&monitor_);
                QObject::connect(beat, &QTimer::timeout, &monitor_, [this] { service_.beat(); });
                beat->start(service_.beatInterval());
            },
            Qt::BlockingQueuedConnection);
    }
}

void ServiceHooks::reload() {
    service_.reloading();
    monitor_.guarded([this] { monitor_.reload(); });
}

QString ServiceHooks::statusText(const Monitor &monitor) {
    // Said until a reload applies, so "systemctl status" shows that the file on disk is not what runs.
    const QString refused = monitor.reloadProblem().isEmpty()
                                ? QString()
                                : QStringLiteral("reload refused (%1); ").arg(monitor.reloadProblem());
    const QString address = monitor.lastFirstLine();
    const QString next = QStringLiteral("next poll at ") + monitor.nextTimeCaptionText();
    if (monitor.lastTimeCaptionText().isEmpty())
        return refused + QStringLiteral("first poll running");
    if (!monitor.lastPollOk())
        return refused + QStringLiteral("no endpoint answered at %1; last address %2, %3")
                             .arg(monitor.lastTimeCaptionText(),
                                  address.isEmpty() ? QStringLiteral("none") : address, next);
    return refused + QStringLiteral("%1 at %2, %3").arg(address, monitor.lastTimeCaptionText(), next);
}

} // namespace wanlog
