#include "cli/service_notify.h"

#include "common/deadline.h"

#include <algorithm>

#include <systemd/sd-daemon.h>

namespace wanlog {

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

} // namespace wanlog
