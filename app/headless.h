#pragma once

#include "app/application.h"
#include "app/monitor.h"

namespace wanlog {

// Runs the monitor without a window until SIGTERM or SIGINT: every activity line goes to standard output
// the moment it is appended. Returns the exit status.
int runHeadless(CoreApplication &app, Monitor &monitor);

} // namespace wanlog
