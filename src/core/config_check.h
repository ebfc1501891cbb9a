#pragma once

#include <QString>
#include <QStringList>

namespace wanlog {

// What a run would start with, found without asking any endpoint.
struct ConfigurationCheck {
    QStringList report;    // the start-up report lines, in order
    QStringList endpoints; // in the order a poll asks them
    QStringList warnings;  // fallbacks, clamped values and channels left off, one each
};

class IniFile;

// Which configuration file a start reads.
struct ConfigurationChoice {
    QString path;         // the file to read; the one beside the program when none was found
    QStringList searched; // every place looked at, when no file was found in any of them
};

// A file named with --config is taken as it is (made absolute); otherwise the first existing file of
// configurationSearchPath().
ConfigurationChoice chooseConfiguration(bool configGiven, const QString &configFile,
                                        const QString &programPath);

// Reads the configuration as the start-up does. Throws std::runtime_error when the file exists but can't be
// read. `searched` names every place a file was looked for when the file is missing; empty means just
// iniFileName.
ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched = {});

// What a run passes over without a word: unknown sections and keys (with the nearest known name when one is
// close), a key that stands again after its first line, and lines that are no key line of a section. Names
// and line numbers only, never a value.
QStringList unknownNameWarnings(const IniFile &ini);

// The known name closest to `name`, compared without regard to ASCII case, or empty when none is close: one
// typing slip in a short name, two in a longer one, or one name cut short of the other.
QString nearestName(const QString &name, const QStringList &known);

// The window's activity line for a start without any configuration file.
QString missingConfigurationLine(const QStringList &searched);

// The warning for a run without any configuration file, naming every place it was looked for.
QString missingConfigurationText(const QStringList &searched);

// Empty when the file can be opened and read; otherwise the system's reason ("No such file or directory").
QString configurationFileProblem(const QString &path);

} // namespace wanlog
