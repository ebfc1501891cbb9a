#include "core/start_up.h"

#include "common/ini_file.h"
#include "core/name_check.h"

#include <QFileInfo>

namespace wanlog {

bool startUp(const QString &iniFileName, const TlsState &tls, MonitorSettings &settings,
             const ChannelList &channels, const std::function<void(const QString &)> &report,
             QStringList *warnings) {
    if (tls.available)
        report(QStringLiteral("SSL: ") + tls.version);
    const bool exists = QFileInfo::exists(iniFileName);
    if (exists) {
        const IniFile ini = IniFile::parse(readConfigurationFile(iniFileName));
        // Names first: a misspelt key is often the reason for a fallback named after it.
        if (warnings)
            *warnings += unknownNameWarnings(ini);
        for (const QString &line : applyConfiguration(ini, settings, channels, warnings))
            report(line);
    }
    const QStringList builtIn = builtInEndpoints(tls.available, settings.ipVersion);
    settings.EndpointList.append(builtIn);
    for (qsizetype i = 0; i < builtIn.size(); ++i)
        settings.endpointNames.append(QStringLiteral("built-in"));
    return exists;
}

} // namespace wanlog
