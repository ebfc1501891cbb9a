#pragma once

#include "app/application.h"
#include "app/monitor.h"

namespace wanlog {

// Runs the monitor without a window until SIGTERM or SIGINT: every activity line goes to standard output
// the moment it is appended. A signal also cuts short the request of a poll that is running, so a stalled
// endpoint cannot hold up the stop. Returns the exit status.
int runHeadless(CoreApplication &app, const QString &iniFileName, MonitorOptions options);

} // namespace wanlog
