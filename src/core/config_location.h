#pragma once

#include <QString>
#include <QStringList>

namespace wanlog {

// Where the configuration file is looked for, and what a start says when there is none.

// "/opt/wanlog/wanlog" -> "/opt/wanlog/wanlog.ini"; "C:/Tools/monitor.exe" -> "C:/Tools/monitor.ini".
QString iniPathForProgram(const QString &programPath);

// The user's own configuration: $XDG_CONFIG_HOME/wanlog/wanlog.ini, where XDG_CONFIG_HOME counts only when it
// is an absolute path; otherwise ~/.config/wanlog/wanlog.ini.
QString userConfigurationPath();

// Where a start without --config looks, in this order: beside the program (so an unpacked copy keeps its own
// file), then the user's configuration folder (for the installed program, whose folder is no user's).
QStringList configurationSearchPath(const QString &programPath);

// The first of `candidates` that exists, or nothing.
QString firstExisting(const QStringList &candidates);

// Which configuration file a start reads.
struct ConfigurationChoice {
    QString path;         // the file to read; the one beside the program when none was found
    QStringList searched; // every place looked at, when no file was found in any of them
    bool found = false;   // the file was found by the search, not named with --config
    bool named = false;   // the file was named with --config
};

// A file named with --config is taken as it is (made absolute); otherwise the first existing file of
// configurationSearchPath().
ConfigurationChoice chooseConfiguration(bool configGiven, const QString &configFile,
                                        const QString &programPath);

// The window's activity line for a start without any configuration file.
QString missingConfigurationLine(const QStringList &searched);

// The line that names the file read ("INI: /etc/wanlog.ini"): first in a check's report, and after the
// start-up report of a run that searched for its file.
QString configurationReadLine(const QString &path);

// The warning for a run without any configuration file, naming every place it was looked for.
QString missingConfigurationText(const QStringList &searched);

// Empty when the file can be opened and read whole; otherwise the reason ("No such file or directory", "it is
// a FIFO, not a regular file"), as configurationReadProblem() gives it.
QString configurationFileProblem(const QString &path);

} // namespace wanlog
