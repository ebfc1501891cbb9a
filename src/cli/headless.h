#pragma once

#include "core/guarded_application.h"
#include "core/monitor.h"

namespace wanlog {

enum class HeadlessRun {
    Service, // until SIGTERM or SIGINT
    Once,    // the start-up and its poll, then the channels' last work (a few seconds at most)
};

// Runs the monitor without a window: every activity line goes to standard output the moment it is
// appended. A signal ends the run and also cuts short the request of a poll that is running, so a stalled
// endpoint cannot hold up the stop. Returns the exit status; for a single poll 0 when an endpoint answered,
// 1 when none did. Verbose: what each channel did with a change goes to standard error, each line begun
// with "wanlog: ".
int runHeadless(CoreApplication &app, const QString &iniFileName, MonitorOptions options,
                HeadlessRun run = HeadlessRun::Service, bool verbose = false);

} // namespace wanlog
