#include "notify/dns/retry.h"

#include <algorithm>
#include <vector>

namespace wanlog {

void DnsRetryPolicy::want(const QString &name, const QString &address) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        it = entries_.insert(name, Entry{{}, Phase::Idle, {}, 0, false, {}, nextOrder_++});
    Entry &entry = *it;
    if (entry.phase == Phase::Final)
        return;
    if (entry.phase == Phase::Confirmed && entry.address == address)
        return;
    entry.address = address;
    entry.phase = Phase::Pending;
    entry.dueAt = time_.now();
    entry.failures = 0;
    entry.resting = false;
}

void DnsRetryPolicy::holds(const QString &name, const QString &address) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        it = entries_.insert(name, Entry{{}, Phase::Idle, {}, 0, false, {}, nextOrder_++});
    if (it->phase == Phase::Final)
        return;
    it->address = address;
    it->phase = Phase::Confirmed;
    it->failures = 0;
    it->resting = false;
    it->reason.clear();
}

void DnsRetryPolicy::tried(const QString &name, const QString &address, const DnsUpdateOutcome &outcome) {
    const auto it = entries_.find(name);
    if (it == entries_.end() || it->phase != Phase::Pending || it->address != address)
        return;
    Entry &entry = *it;
    switch (outcome.result) {
    case DnsUpdateResult::Confirmed:
        entry.phase = Phase::Confirmed;
        entry.failures = 0;
        entry.resting = false;
        entry.reason.clear();
        return;
    case DnsUpdateResult::Final:
        entry.phase = Phase::Final;
        entry.reason = outcome.reason;
        return;
    case DnsUpdateResult::Passing:
        break;
    }
    ++entry.failures;
    entry.reason = outcome.reason;
    auto wait = kDnsFirstRetry;
    for (int i = 1; i < entry.failures && wait < kDnsLongestRetry; ++i)
        wait *= 2;
    wait = std::min(wait, kDnsLongestRetry);
    entry.resting = outcome.rest > wait;
    wait = std::max(wait, outcome.rest);
    entry.dueAt = time_.now() + wait;
}

void DnsRetryPolicy::networkChanged() {
    const auto now = time_.now();
    for (Entry &entry : entries_) {
        if (entry.phase == Phase::Pending && !entry.resting && entry.dueAt > now)
            entry.dueAt = now;
    }
}

void DnsRetryPolicy::setFinal(const QString &name) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        it = entries_.insert(name, Entry{{}, Phase::Idle, {}, 0, false, {}, nextOrder_++});
    it->phase = Phase::Final;
}

void DnsRetryPolicy::forget(const QString &name) {
    entries_.remove(name);
}

QStringList DnsRetryPolicy::due() const {
    const auto now = time_.now();
    std::vector<std::pair<int, QString>> names;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->phase == Phase::Pending && it->dueAt <= now)
            names.emplace_back(it->order, it.key());
    }
    std::sort(names.begin(), names.end());
    QStringList result;
    for (const auto &[order, name] : names)
        result.append(name);
    return result;
}

std::optional<MonotonicClock::time_point> DnsRetryPolicy::nextWakeUp() const {
    std::optional<MonotonicClock::time_point> earliest;
    for (const Entry &entry : entries_) {
        if (entry.phase == Phase::Pending && (!earliest || entry.dueAt < *earliest))
            earliest = entry.dueAt;
    }
    return earliest;
}

DnsRetryPolicy::Phase DnsRetryPolicy::phase(const QString &name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? Phase::Idle : it->phase;
}

std::optional<MonotonicClock::time_point> DnsRetryPolicy::retryAt(const QString &name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end() || it->phase != Phase::Pending)
        return std::nullopt;
    return it->dueAt;
}

int DnsRetryPolicy::failures(const QString &name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? 0 : it->failures;
}

QString DnsRetryPolicy::lastReason(const QString &name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? QString() : it->reason;
}

} // namespace wanlog
