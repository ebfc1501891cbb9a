#pragma once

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

// Reads the configuration as the start-up does. Throws std::runtime_error when the file exists but can't be
// read. `searched` names every place a file was looked for when the file is missing; empty means just
// iniFileName.
ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched = {});

} // namespace wanlog
