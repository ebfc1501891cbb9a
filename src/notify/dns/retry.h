#pragma once

#include "common/deadline.h"
#include "notify/dns/outcome.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace wanlog {

// The first retry after a passing failure, doubled after each further one up to the longest wait: the
// record is right within a minute of the server's return, and a server that stays down gets one try a
// minute.
inline constexpr std::chrono::seconds kDnsFirstRetry{5};
inline constexpr std::chrono::seconds kDnsLongestRetry{60};

// When each name is to be tried, from the address it should hold and the outcomes of its tries. Time comes
// from the monotonic source it is given, so setting the system clock (the cure of a BADTIME) moves no
// pending retry; nothing here waits or wakes: the channel asks due() when nextWakeUp() has
// come, runs those tries, and hands each outcome to tried().
class DnsRetryPolicy {
public:
    enum class Phase { Idle, Pending, Confirmed, Final };

    explicit DnsRetryPolicy(const MonotonicSource &time = MonotonicSource::system()) : time_(time) {}

    // The name should hold `address` (a change, or a start where it is not known to hold it): due at once,
    // replacing whatever retry was pending. A name that failed finally stays so.
    void want(const QString &name, const QString &address);
    // The name is known to hold `address` already (the state file says a server confirmed it under these
    // settings): nothing is due for it.
    void holds(const QString &name, const QString &address);
    // How a try of `address` for the name ended. A try of an address that has been replaced meanwhile
    // changes nothing: the new one stays due.
    void tried(const QString &name, const QString &address, const DnsUpdateOutcome &outcome);
    // The host's network changed: a pending retry may work now, so it is due at once; one that rests because
    // the protocol asked for it stays resting.
    void networkChanged();
    // A final failure kept from an earlier run under the same settings.
    void setFinal(const QString &name);
    // The name's settings changed: it starts again from nothing.
    void forget(const QString &name);

    // Names whose try is due now, in the order they were first wanted.
    QStringList due() const;
    // The earliest time a try becomes due; nothing while no try is pending, so the caller sets no timer.
    std::optional<MonotonicClock::time_point> nextWakeUp() const;
    Phase phase(const QString &name) const;
    // When the name's next try is due, while one is pending.
    std::optional<MonotonicClock::time_point> retryAt(const QString &name) const;
    // Passing failures in a row of the address it should hold now.
    int failures(const QString &name) const;
    // The reason of its last failure, for the status line; empty when it has none.
    QString lastReason(const QString &name) const;

private:
    struct Entry {
        QString address;
        Phase phase = Phase::Idle;
        MonotonicClock::time_point dueAt{};
        int failures = 0;
        bool resting = false; // the protocol asked for a rest: a network change does not cut it short
        QString reason;
        int order = 0;
    };
    const MonotonicSource &time_;
    QMap<QString, Entry> entries_;
    int nextOrder_ = 0;
};

} // namespace wanlog
