#pragma once

#include "common/busy.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>

namespace wanlog {

// Tells systemd how the service is, through its notification socket; does nothing when NOTIFY_SOCKET is not
// set, so the program runs the same outside systemd. With WatchdogSec= in the unit, a thread of its own sends
// WATCHDOG=1 while the event loop beats (beat()), or while the loop is inside a blocking call (a scope in
// `busy`) that has not yet outlasted the limit that call brought with it; a loop that hangs anyway starves
// the watchdog and systemd ends the process.
class ServiceNotifier {
public:
    explicit ServiceNotifier(const Busy *busy);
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
    std::chrono::milliseconds beatInterval() const;

    // Whether the watchdog is fed at `nowMs` (monotonic): the loop beat within half the watchdog's time, a
    // call began since the last look (`progressed`), or the call under way is still within its limit.
    struct Look {
        qint64 nowMs = 0;
        qint64 lastBeatMs = 0;
        qint64 staleMs = 0;
        bool progressed = false;
        const char *busyWith = nullptr;
        qint64 callStartMs = 0;
        std::chrono::milliseconds callLimit{0};
    };
    static bool fed(const Look &look);

    // The watchdog's time from WATCHDOG_USEC and WATCHDOG_PID as systemd sets them (either may be null);
    // zero when none is asked of `ownPid`.
    static std::chrono::microseconds watchdogAsked(const char *usec, const char *pid, pid_t ownPid);

private:
    void feed();

    const Busy *busy_;
    std::chrono::microseconds watchdog_{0};
    bool readySaid_ = false;
    std::atomic<qint64> lastBeatMs_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread feeder_;
};

} // namespace wanlog
