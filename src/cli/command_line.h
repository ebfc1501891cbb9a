#pragma once

#include <QString>
#include <QStringList>

namespace wanlog {

// The two programs over the same monitor: the one with a window (and a run without it), and the daemon,
// which links no graphics library and runs without a window whatever it is asked.
enum class Program {
    Window,
    Daemon,
};

struct CommandLine {
    bool headless = false;
    bool once = false;    // one poll without a window, then exit
    bool check = false;   // print what the configuration sets up, no network
    bool verbose = false; // a run without a window: what each channel did, on standard error
    bool help = false;
    bool version = false;
    bool configGiven = false; // a file named with --config must be readable
    QString configFile;       // the file beside the program when not given
    QString error;            // set when the arguments can't be understood
};

CommandLine parseCommandLine(const QStringList &arguments, Program program = Program::Window);
QString commandLineHelp(Program program = Program::Window);
QString versionText(Program program = Program::Window);
// The name the program is installed under, as a user types it.
QString programName(Program program);

// Whether a window can be shown at all: a display, or a Qt platform chosen explicitly.
bool displayAvailable();

} // namespace wanlog
