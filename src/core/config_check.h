#pragma once

#include "common/ini_file.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace wanlog {

// What a run would start with, found without asking any endpoint.
struct ConfigurationCheck {
    QString file;          // the configuration file that was read; empty when there was none
    QStringList report;    // the start-up report lines, in order
    QStringList endpoints; // in the order a poll asks them
    QStringList warnings;  // fallbacks, clamped values and channels left off, one each
};

// The configuration file as the check takes it, read once: its lines as written, which one warning looks at,
// and the settings they give.
struct CheckedFile {
    QByteArray bytes;
    IniFile ini;
};

// Checks the file `iniFileName` as the start-up reads it, from `file` alone (null when there is none), so
// that everything it says comes from one reading. `searched` names every place a file was looked for when
// the file is missing; empty means just iniFileName.
ConfigurationCheck checkConfiguration(const QString &iniFileName, const CheckedFile *file, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched = {});
// Reads the file once, when it exists, and checks that. Throws std::runtime_error when the file exists but
// can't be read.
ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched = {});

} // namespace wanlog
