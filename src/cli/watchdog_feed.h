#pragma once

#include "common/deadline.h"

#include <chrono>

namespace wanlog {

// The rule by which the service's feeder, looking now and then from a thread of its own, feeds systemd's
// watchdog: while the event loop beat within the time it may go without (half the watchdog's), or while the
// loop is inside a blocking call that has not outlasted the limit that call brought. A call begun since the
// look before is progress in itself, and its time is counted from that look: a loop that goes from one
// endpoint's request to the next is fed all along, one call that overruns its limit is not.
class WatchdogFeed {
public:
    // What the feeder sees at one look.
    struct Look {
        MonotonicClock::time_point now;
        // The event loop's last beat.
        MonotonicClock::time_point lastBeat;
        // The call under way, null while none is, and the limit it brought.
        const char *busyWith = nullptr;
        std::chrono::milliseconds callLimit{0};
        // The calls begun so far (Busy::calls()).
        unsigned long calls = 0;
    };

    // `stale`: how old the loop's last beat may be; `start` and `calls`: the time and the calls begun when
    // the feeder began, before its first look.
    WatchdogFeed(std::chrono::milliseconds stale, MonotonicClock::time_point start, unsigned long calls)
        : stale_(stale), seenCalls_(calls), callStart_(start) {}

    // Whether this look feeds the watchdog; looks come in the order of their time.
    bool fed(const Look &look);

private:
    std::chrono::milliseconds stale_;
    unsigned long seenCalls_;
    MonotonicClock::time_point callStart_;
};

} // namespace wanlog
