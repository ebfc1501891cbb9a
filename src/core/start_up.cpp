#include "core/start_up.h"

#include "common/ini_file.h"
#include "core/name_check.h"

#include <QFileInfo>

#include <optional>
#include <stdexcept>

namespace wanlog {

namespace {

void reportTls(const TlsState &tls, const std::function<void(const QString &)> &report) {
    if (tls.available)
        report(QStringLiteral("SSL: ") + tls.version);
}

void applyFile(const IniFile *ini, const TlsState &tls, MonitorSettings &settings,
               const ChannelList &channels, const std::function<void(const QString &)> &report,
               QStringList *warnings) {
    if (ini) {
        // Names first: a misspelt key is often the reason for a fallback named after it.
        if (warnings)
            *warnings += unknownNameWarnings(*ini);
        for (const QString &line : applyConfiguration(*ini, settings, channels, warnings))
            report(line);
    }
    if (!settings.builtIn)
        return;
    const QStringList builtIn = builtInEndpoints(tls.available, settings.ipVersion);
    settings.EndpointList.append(builtIn);
    for (qsizetype i = 0; i < builtIn.size(); ++i)
        settings.endpointNames.append(QStringLiteral("built-in"));
}

} // namespace

bool startUp(const QString &iniFileName, const TlsState &tls, MonitorSettings &settings,
             const ChannelList &channels, const std::function<void(const QString &)> &report,
             QStringList *warnings) {
    reportTls(tls, report);
    std::optional<IniFile> ini;
    if (QFileInfo::exists(iniFileName))
        ini = IniFile::parse(readConfigurationFile(iniFileName));
    applyFile(ini ? &*ini : nullptr, tls, settings, channels, report, warnings);
    return ini.has_value();
}

void startUpFrom(const IniFile *ini, const TlsState &tls, MonitorSettings &settings,
                 const ChannelList &channels, const std::function<void(const QString &)> &report,
                 QStringList *warnings) {
    reportTls(tls, report);
    applyFile(ini, tls, settings, channels, report, warnings);
}

IniFile readFileToReload(const QString &iniFileName) {
    return configurationToReload(iniFileName, readConfigurationFile(iniFileName));
}

IniFile configurationToReload(const QString &iniFileName, const QByteArray &bytes) {
    IniFile ini = IniFile::parse(bytes);
    if (ini.sectionNames().isEmpty())
        throw std::runtime_error(QStringLiteral("%1 holds no section, so it is no configuration file")
                                     .arg(iniFileName)
                                     .toStdString());
    return ini;
}

} // namespace wanlog
