#include "core/config_check.h"

#include "core/channels.h"
#include "core/config_location.h"
#include "core/settings.h"
#include "core/start_up.h"

namespace wanlog {

ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched) {
    ConfigurationCheck check;
    MonitorSettings settings;
    ChannelContext context;
    context.tlsAvailable = sslAvailable;
    const ChannelList channels = makeChannels(context);
    const bool read = startUp(
        iniFileName, {sslAvailable, sslVersion}, settings, channels,
        [&check](const QString &line) { check.report.append(line); }, &check.warnings);
    if (!read)
        check.warnings.append(
            missingConfigurationText(searched.isEmpty() ? QStringList{iniFileName} : searched));
    check.endpoints = settings.EndpointList;
    return check;
}

} // namespace wanlog
