#pragma once

#include <QString>
#include <QStringList>

namespace wanlog {

struct CommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    QString configFile; // empty: the file beside the program
    QString error;      // set when the arguments can't be understood
};

CommandLine parseCommandLine(const QStringList &arguments);
QString commandLineHelp();
QString versionText();

// Whether a window can be shown at all: a display, or a Qt platform chosen explicitly.
bool displayAvailable();

} // namespace wanlog
