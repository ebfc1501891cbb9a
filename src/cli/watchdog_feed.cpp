#include "cli/watchdog_feed.h"

namespace wanlog {

bool WatchdogFeed::fed(const Look &look) {
    const bool progressed = look.calls != seenCalls_;
    if (progressed) {
        seenCalls_ = look.calls;
        callStart_ = look.now;
    }
    const bool beating = look.now - look.lastBeat < stale_;
    const bool callWithinLimit = look.busyWith && look.now - callStart_ < look.callLimit;
    return beating || progressed || callWithinLimit;
}

} // namespace wanlog
