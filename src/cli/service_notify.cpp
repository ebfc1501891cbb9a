#include "cli/service_notify.h"

#include "common/deadline.h"
#include "core/monitor.h"
#include "net/http_client.h"
#include "notify/channel.h"
#include "notify/database.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <algorithm>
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

ServiceNotifier::ServiceNotifier(const Busy *busy) : busy_(busy) {
    lastBeatMs_.store(monotonicMs());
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
    lastBeatMs_.store(monotonicMs());
}

std::chrono::milliseconds ServiceNotifier::beatInterval() const {
    // A quarter of the watchdog's time, so a beat or two may come late without starving it.
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
    return std::clamp(quarter, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

bool ServiceNotifier::fed(const Look &look) {
    const bool beating = look.nowMs - look.lastBeatMs < look.staleMs;
    const bool callWithinLimit = look.busyWith && look.nowMs - look.callStartMs < look.callLimit.count();
    return beating || look.progressed || callWithinLimit;
}

void ServiceNotifier::feed() {
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
    unsigned long seenCalls = busy_ ? busy_->calls() : 0;
    Look look;
    look.staleMs = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2).count();
    look.callStartMs = monotonicMs();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        look.nowMs = monotonicMs();
        look.lastBeatMs = lastBeatMs_.load();
        look.busyWith = busy_ ? busy_->what() : nullptr;
        look.callLimit = busy_ ? busy_->limit() : std::chrono::milliseconds(0);
        const unsigned long calls = busy_ ? busy_->calls() : 0;
        // A call begun since the last look is progress in itself, and its own time starts now.
        look.progressed = calls != seenCalls;
        if (look.progressed) {
            seenCalls = calls;
            look.callStartMs = look.nowMs;
        }
        if (fed(look))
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
