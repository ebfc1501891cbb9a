#pragma once

#include <QString>
#include <QStringList>

namespace wanlog {

struct CommandLine {
    bool headless = false;
    bool once = false;    // one poll without a window, then exit
    bool check = false;   // print what the configuration sets up, no network
    bool verbose = false; // --once or --headless: what each channel did, on standard error
    bool help = false;
    bool version = false;
    bool configGiven = false; // a file named with --config must be readable
    QString configFile;       // the file beside the program when not given
    QString error;            // set when the arguments can't be understood
};

CommandLine parseCommandLine(const QStringList &arguments);
QString commandLineHelp();
QString versionText();

// Whether a window can be shown at all: a display, or a Qt platform chosen explicitly.
bool displayAvailable();

} // namespace wanlog
