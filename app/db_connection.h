#pragma once

#include "app/settings.h"

namespace wanlog {

// The database connection the configuration describes. It is opened by the database channel when an answer
// changes and closed again before the next poll.
class DbConnection {
public:
    DbConnectionSettings settings;

    bool connected() const { return connected_; }
    void close() { connected_ = false; }

protected:
    bool connected_ = false;
};

} // namespace wanlog
