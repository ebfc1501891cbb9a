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

// Reads the configuration as the start-up does. Throws std::runtime_error when the file exists but can't be
// read.
ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion);

// Empty when the file can be opened and read; otherwise the system's reason ("No such file or directory").
QString configurationFileProblem(const QString &path);

} // namespace wanlog
