/*
 * Previews a start-up by parsing and applying the configuration as a real run does, then collects
 * the outcome without sending a request. A missing file is only a warning, but one that exists and
 * can't be read makes the check throw. The second function finds that reason beforehand.
 */
#include "app/config_check.h"

#include "app/ini_file.h"
#include "app/settings.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace wanlog {

ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion) {
    ConfigurationCheck check;
    if (sslAvailable)
        check.report.append(QStringLiteral("SSL: ") + sslVersion);
    MonitorSettings settings;
    DbConnectionSettings db;
    if (QFileInfo::exists(iniFileName)) {
        const IniFile ini = IniFile::parse(readConfigurationFile(iniFileName));
        check.report += applyConfiguration(ini, sslAvailable, settings, db, &check.warnings);
    } else {
        check.warnings.append(QStringLiteral("no configuration file '%1'; a run polls every 15 seconds, asks "
                                             "only the built-in endpoints and passes nothing on")
                                  .arg(iniFileName));
    }
    // Configured endpoints come first; the order matters because a search stops at the first text
    // beginning with a digit.
    check.endpoints = settings.EndpointList + builtInEndpoints(sslAvailable);
    return check;
}

QString configurationFileProblem(const QString &path) {
    // Qt's own wording for a folder differs from every other reason given here, which are the system's.
    if (QFileInfo(path).isDir())
        return QString::fromLocal8Bit(std::strerror(EISDIR));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    // Opening doesn't prove that reading works, so one byte is tried. An empty file gives 0, not a
    // negative count, and passes.
    char byte = 0;
    if (file.read(&byte, 1) < 0)
        return file.errorString();
    return {};
}

} // namespace wanlog
