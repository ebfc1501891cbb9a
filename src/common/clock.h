#pragma once

#include <QDateTime>

namespace wanlog {

// Every time the monitor shows or writes comes from here, so tests can set the hour and the day.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
};

} // namespace wanlog
