#include "common/clock.h"

namespace wanlog {

QDateTime SystemClock::now() const {
    return QDateTime::currentDateTime();
}

} // namespace wanlog
