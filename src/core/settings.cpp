#include "core/settings.h"

#include "common/ini_file.h"
#include "common/system_error.h"
#include "common/text_util.h"
#include "common/whole_file.h"
#include "core/channels.h"
#include "net/http_client.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <netinet/in.h>

namespace wanlog {

const QList<KnownSection> &knownConfiguration() {
    static const QList<KnownSection> sections = [] {
        QList<KnownSection> known{{QStringLiteral("Prog"),
                                   {QStringLiteral("Intervall"), QStringLiteral("IPVersion"),
                                    QStringLiteral("NetworkEvents"), QStringLiteral("BuiltIn")}},
                                  {QStringLiteral("Link"), {}, true}};
        for (const auto &channel : makeChannels())
            known.append(channel->section());
        return known;
    }();
    return sections;
}

namespace {

// The family of the address an endpoint's host is written as, or Any for a name: a name may resolve to
// either family, a written address only to its own.
IpFamily addressLiteralFamily(const QString &url) {
    // A URL without a scheme goes out as http; QUrl would take its host for a path.
    const QUrl parsed(urlSchemeEnd(url) > 0 ? url : QStringLiteral("http://") + url);
    return addressFamily(parsed.host());
}

} // namespace

QStringList builtInEndpoints(bool sslAvailable, IpFamily family) {
    const QString scheme = sslAvailable ? QStringLiteral("https://") : QStringLiteral("http://");
    const QString third = family == IpFamily::V6 ? QStringLiteral(WANLOG_HOST_SERVICE3_IPV6)
                                                 : QStringLiteral(WANLOG_HOST_SERVICE3);
    return {scheme + QStringLiteral(WANLOG_HOST_OWN "/wanlog.php"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE1 "/ip"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE2 "/plain"), scheme + third + QStringLiteral("/ip")};
}

QString familyName(IpFamily family) {
    switch (family) {
    case IpFamily::V4:
        return QStringLiteral("IPv4");
    case IpFamily::V6:
        return QStringLiteral("IPv6");
    case IpFamily::Any:
        break;
    }
    return {};
}

namespace {

QString tooLargeReason(qint64 size) {
    return QStringLiteral("it holds %1 bytes, and a configuration file may hold 1 MiB (%2 bytes) at most")
        .arg(size)
        .arg(kMaxConfigurationBytes);
}

} // namespace

QByteArray readConfigurationFile(const QString &path) {
    LimitedRead read = readRegularFile(path, kMaxConfigurationBytes);
    if (read.bytes)
        return std::move(*read.bytes);
    const QString reason = read.tooLarge >= 0 ? tooLargeReason(read.tooLarge) : read.reason;
    throw std::runtime_error(
        QStringLiteral("%1 %2: %3")
            .arg(read.opened ? QStringLiteral("Cannot read") : QStringLiteral("Cannot open"), path, reason)
            .toStdString());
}

QString configurationReadProblem(const QString &path) {
    return readConfigurationBytes(path).problem;
}

ConfigurationBytes readConfigurationBytes(const QString &path) {
    LimitedRead read = readRegularFile(path, kMaxConfigurationBytes);
    if (read.bytes)
        return {std::move(read.bytes), {}};
    return {std::nullopt, read.tooLarge >= 0 ? tooLargeReason(read.tooLarge) : read.reason};
}

QStringList applyConfiguration(const IniFile &ini, MonitorSettings &s, const ChannelList &channels,
                               QStringList *warnings) {
    const qint32 interval = readIntegerSetting(ini, QStringLiteral("Prog"), QStringLiteral("Intervall"),
                                               kDefaultPollInterval, warnings);
    s.PollInterval = std::clamp(interval, kMinPollInterval, kMaxPollInterval);
    if (s.PollInterval != interval)
        warn(warnings, QStringLiteral("[Prog] Intervall %1 is outside %2 to %3; %4 seconds are used")
                           .arg(QString::number(interval), QString::number(kMinPollInterval),
                                QString::number(kMaxPollInterval), QString::number(s.PollInterval)));

    // Any number but 0 keeps it on, as a typo must not silently cost the user the quick reaction.
    s.networkEvents =
        readIntegerSetting(ini, QStringLiteral("Prog"), QStringLiteral("NetworkEvents"), 1, warnings) != 0;

    // Only a 0 leaves them out, as for NetworkEvents: a typo must not leave a poll without its fallbacks.
    s.builtIn = readIntegerSetting(ini, QStringLiteral("Prog"), QStringLiteral("BuiltIn"), 1, warnings) != 0;

    QStringList report;
    const QString ipVersion = ini.readString(QStringLiteral("Prog"), QStringLiteral("IPVersion"));
    if (ipVersion == u'4')
        s.ipVersion = IpFamily::V4;
    else if (ipVersion == u'6')
        s.ipVersion = IpFamily::V6;
    else if (!ipVersion.isEmpty())
        warn(warnings, QStringLiteral("[Prog] IPVersion '%1' is neither 4 nor 6; either family is asked")
                           .arg(ipVersion));
    if (s.ipVersion != IpFamily::Any)
        report.append(QStringLiteral("IP: ") + familyName(s.ipVersion));

    for (const QString &key : ini.keys(QStringLiteral("Link"))) {
        const QString url = ini.readString(QStringLiteral("Link"), key);
        if (!url.isEmpty()) {
            s.EndpointList.append(url);
            s.endpointNames.append(QStringLiteral("[Link] ") + key);
            // A typo in the scheme ("htp://") fails at every poll with a word only in --verbose.
            const QString scheme = urlScheme(url);
            if (!scheme.isEmpty() && !schemeSpoken(scheme, true))
                warn(warnings, QStringLiteral("[Link] %1 has the scheme '%2', which the poll does not speak "
                                              "(only http and https); it can never answer")
                                   .arg(key, scheme));
            const IpFamily literal = addressLiteralFamily(url);
            if (s.ipVersion != IpFamily::Any && literal != IpFamily::Any && literal != s.ipVersion)
                warn(warnings, QStringLiteral("[Link] %1 names an %2 address, which IPVersion %3 never "
                                              "reaches; it can never answer")
                                   .arg(key, familyName(literal), ipVersion));
        } else {
            warn(warnings, QStringLiteral("[Link] %1 is empty and not asked").arg(key));
        }
    }

    if (!s.builtIn && s.EndpointList.isEmpty())
        warn(warnings, QStringLiteral("[Prog] BuiltIn is 0 and [Link] names no endpoint: nothing is asked, "
                                      "and every poll ends without an answer"));

    for (const auto &channel : channels) {
        const QString line = channel->configure(ini, warnings);
        if (!line.isEmpty())
            report.append(line);
    }
    return report;
}

} // namespace wanlog
