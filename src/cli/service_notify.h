#pragma once

#include "common/busy.h"
#include "common/deadline.h"
#include "common/worker.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <sys/types.h>

namespace wanlog {

// Tells systemd how the service is, through its notification socket; does nothing when NOTIFY_SOCKET is not
// set, so the program runs the same outside systemd. With WatchdogSec= in the unit, a thread of its own sends
// WATCHDOG=1 while the event loop beats (beat()), or while the loop is inside a blocking call (a scope in
// `busy`) that has not yet outlasted the limit that call brought with it; a loop that hangs anyway starves
// the watchdog and systemd ends the process. A message never waits for the service manager: one that its
// socket has no room for is dropped and counted, and `warn` hears of the first such (and of a watchdog
// time that is refused) once, as a line without its "wanlog: " and without a line feed.
class ServiceNotifier {
public:
    using Warn = std::function<void(const QString &)>;
    explicit ServiceNotifier(const Busy *busy, Warn warn = {});
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    // The start-up is done: READY=1 with a first status line. Only the first call says it.
    void ready(const QString &status);
    // A reload begins (RELOADING=1); readyAgain() ends it.
    void reloading();
    void readyAgain(const QString &status);
    void status(const QString &text);
    // A sign of life from the event loop; called on the loop's thread, often enough (beatInterval()).
    void beat();

    // Zero when systemd watches no watchdog for this process.
    std::chrono::microseconds watchdogInterval() const { return watchdog_; }
    std::chrono::milliseconds beatInterval() const { return feedInterval(watchdog_); }
    // Messages the socket had no room for.
    unsigned long dropped() const { return dropped_.load(); }

    // The watchdog times that are taken: systemd itself sets none outside them, and a time outside them
    // would have the feeder send without pause (a few microseconds) or wait past the clock's end.
    static constexpr std::chrono::microseconds kShortestWatchdog{100'000};
    static constexpr std::chrono::microseconds kLongestWatchdog{86'400'000'000};
    // How often both the event loop beats and the feeder looks: a quarter of the watchdog's time, so a beat
    // or two may come late without starving it, and never longer than 5 s, so a stop is not held up.
    static std::chrono::milliseconds feedInterval(std::chrono::microseconds watchdog);

    // The watchdog's time from WATCHDOG_USEC and WATCHDOG_PID as systemd sets them (either may be null);
    // zero when none is asked of `ownPid`, or when the time asked is refused, which `refused` then says.
    struct Asked {
        std::chrono::microseconds interval{0};
        QString refused;
    };
    static Asked watchdogAsked(const char *usec, const char *pid, pid_t ownPid);

private:
    void feed(const Worker::Control &control);
    void notify(const QByteArray &message);

    const Busy *busy_;
    Warn warn_;
    std::atomic<unsigned long> dropped_{0};
    std::chrono::microseconds watchdog_{0};
    bool readySaid_ = false;
    std::atomic<MonotonicClock::time_point> lastBeat_{MonotonicClock::now()};
    // Waited for without a limit at the end: its one call, a datagram sent without waiting, always returns.
    std::unique_ptr<Worker> feeder_;
};

} // namespace wanlog
