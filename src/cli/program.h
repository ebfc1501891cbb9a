#pragma once

#include "cli/command_line.h"
#include "core/config_check.h"
#include "core/config_location.h"
#include "core/monitor.h"
#include "core/tls_detect.h"

#include <functional>

namespace wanlog {

// Opens the window and runs it to its end; given the command line and the OpenSSL libraries found at start.
// It makes the application object itself, so the program's own path (for the configuration beside it) is
// known only from then on. Once its event loop has ended it stops the monitor and returns through
// endProcess() (common/worker.h) while the window and the application still exist: a monitor thread left
// behind may still be using them.
using WindowRun = std::function<int(const CommandLine &, const TlsLibraries &)>;

// The whole command-line flow of a program up to its window: the usage errors, --help and --version, the
// configuration named by --config, --check, and the run without a window (--once, or the service). The
// window program passes its window; without one the program is the daemon, whose service runs when no
// other mode is asked. Returns the exit status.
int runProgram(int &argc, char **argv, Program program, const WindowRun &window = {});

// The configuration to read, for a program whose application object exists.
ConfigurationChoice chooseConfiguration(const CommandLine &commandLine);

// What every monitor of a program is given: OpenSSL as found, the trusted roots, and the note on a missing
// configuration file for the window's activity log.
MonitorOptions monitorOptions(const TlsLibraries &tls, const ConfigurationChoice &configuration = {});

} // namespace wanlog
