#include "core/network_polls.h"

#include <algorithm>
#include <stdexcept>

namespace wanlog {

void SettledPolls::changed(qint64 now, const QString &reason) {
    if (!waiting_) {
        firstReason_ = reason;
        changes_ = 0;
    }
    waiting_ = true;
    lastChange_ = now;
    ++changes_;
}

std::optional<qint64> SettledPolls::dueAt() const {
    if (!waiting_ || polling_)
        return std::nullopt;
    qint64 due = lastChange_ + kSettleMs;
    if (lastPoll_)
        due = std::max(due, *lastPoll_ + kShortestGapMs);
    return due;
}

QString SettledPolls::take(qint64 now) {
    waiting_ = false;
    lastPoll_ = now;
    if (changes_ <= 1)
        return firstReason_;
    return QStringLiteral("%1 and %2 more change%3")
        .arg(firstReason_)
        .arg(changes_ - 1)
        .arg(changes_ > 2 ? QStringLiteral("s") : QString());
}

NetworkPolls::NetworkPolls(std::unique_ptr<NetworkEvents> events, std::function<qint64()> clock)
    : clock_(std::move(clock)), events_(events ? std::move(events) : std::make_unique<NetworkEvents>()) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &NetworkPolls::fire);
    connect(events_.get(), &NetworkEvents::changed, this, &NetworkPolls::changed);
}

void NetworkPolls::open() {
    const NetworkEvents::Opened opened = events_->open();
    if (!opened.ok)
        throw std::runtime_error(opened.error.toStdString());
}

void NetworkPolls::changed(const QString &reason) {
    rules_.changed(clock_(), reason);
    schedule();
}

void NetworkPolls::pollStarted() {
    rules_.pollStarted();
    schedule();
}

void NetworkPolls::pollEnded() {
    rules_.pollEnded();
    schedule();
}

void NetworkPolls::schedule() {
    const std::optional<qint64> due = rules_.dueAt();
    if (!due) {
        timer_.stop();
        return;
    }
    timer_.start(int(std::clamp<qint64>(*due - clock_(), 0, SettledPolls::kShortestGapMs)));
}

void NetworkPolls::fire() {
    const std::optional<qint64> due = rules_.dueAt();
    if (!due)
        return;
    const qint64 now = clock_();
    if (now < *due) {
        schedule();
        return;
    }
    emit pollDue(rules_.take(now));
}

} // namespace wanlog
