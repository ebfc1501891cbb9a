#include "core/network_polls.h"

#include <algorithm>
#include <chrono>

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

NetworkPolls::NetworkPolls(QObject *parent, std::function<qint64()> clock)
    : QObject(parent), clock_(std::move(clock)), events_(this) {
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &NetworkPolls::fire);
    connect(&events_, &NetworkEvents::changed, this, &NetworkPolls::changed);
}

bool NetworkPolls::open(QString *error) {
    return events_.open(error);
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
