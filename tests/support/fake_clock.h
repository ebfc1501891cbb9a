#pragma once

#include "common/clock.h"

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

} // namespace wanlog::test
