#pragma once

#include "common/clock.h"
#include "common/deadline.h"

namespace wanlog::test {

class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime now = QDateTime(QDate(2026, 12, 15), QTime(10, 20, 30)))
        : now_(std::move(now)) {}
    QDateTime now() const override { return now_; }
    void set(const QDateTime &now) { now_ = now; }

private:
    QDateTime now_;
};

// Monotonic time that moves only when told.
class FakeMonotonic final : public MonotonicSource {
public:
    MonotonicClock::time_point now() const override { return now_; }
    void advance(MonotonicClock::duration by) { now_ += by; }

private:
    MonotonicClock::time_point now_{std::chrono::hours(1000)};
};

} // namespace wanlog::test
