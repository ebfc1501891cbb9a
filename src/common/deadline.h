#pragma once

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <limits>

namespace wanlog {

// Monotonic time, written one way: every limit, every deadline and every "how long since" of the programs
// is counted on this clock, which neither a changed system time nor a suspended laptop moves backwards. The
// time of day the user sees comes from Clock (common/clock.h) instead.
using MonotonicClock = std::chrono::steady_clock;

// Milliseconds of the monotonic clock, for code that keeps times as plain numbers (rules checked in tests
// without waiting).
inline qint64 monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now().time_since_epoch())
        .count();
}

// Where code that schedules reads monotonic time, so that a test can move it by hours without waiting.
class MonotonicSource {
public:
    virtual ~MonotonicSource() = default;
    virtual MonotonicClock::time_point now() const { return MonotonicClock::now(); }
    // The machine's own monotonic clock.
    static const MonotonicSource &system() {
        static const MonotonicSource source;
        return source;
    }
};

// A point on the monotonic clock by which something must be done, or never.
class Deadline {
public:
    static Deadline never() { return Deadline(MonotonicClock::time_point::max()); }
    // A limit so long that the clock would pass its end is never: added as it is, it would wrap round to a
    // point long past, and a wait on it would return at once, over and over.
    template <class Rep, class Period> static Deadline in(std::chrono::duration<Rep, Period> limit) {
        const MonotonicClock::time_point now = MonotonicClock::now();
        const std::chrono::duration<double> room = MonotonicClock::time_point::max() - now;
        if (std::chrono::duration<double>(limit) >= room)
            return never();
        return Deadline(now + std::chrono::duration_cast<MonotonicClock::duration>(limit));
    }
    static Deadline at(MonotonicClock::time_point when) { return Deadline(when); }

    bool isNever() const { return when_ == MonotonicClock::time_point::max(); }
    bool passed() const { return !isNever() && MonotonicClock::now() >= when_; }
    MonotonicClock::time_point when() const { return when_; }
    // Zero once passed; a very long time for never.
    std::chrono::milliseconds remaining() const {
        if (isNever())
            return std::chrono::milliseconds::max();
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(when_ - MonotonicClock::now()));
    }
    // The wait poll() takes: the milliseconds left, rounded up so it never wakes before the point, and -1
    // for never. A wait of days is cut to one that fits, after which the caller looks again.
    int pollTimeout() const {
        if (isNever())
            return -1;
        return int(
            std::min<std::chrono::milliseconds::rep>(remaining().count(), std::numeric_limits<int>::max()));
    }

private:
    explicit Deadline(MonotonicClock::time_point when) : when_(when) {}
    MonotonicClock::time_point when_;
};

} // namespace wanlog
