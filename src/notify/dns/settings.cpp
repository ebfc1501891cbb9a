#include "notify/dns/settings.h"

#include "common/ini_file.h"
#include "common/text_util.h"

#include <QCryptographicHash>
#include <QUrl>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace wanlog {

namespace {

const QString kSection = QStringLiteral("DNS");

bool validLabel(const QString &label) {
    if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
        return false;
    return std::all_of(label.begin(), label.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'-' || c == u'_';
    });
}

void off(QStringList *warnings, const QString &why) {
    warn(warnings, QStringLiteral("DNS off: ") + why);
}

// Host and port of an rfc2136 server as written: "ns1.example.net", "192.0.2.1:5353", "[2001:db8::1]:53",
// "2001:db8::1".
bool validDnsServer(const QString &server) {
    QString host = server;
    QString port;
    if (server.startsWith(u'[')) {
        const qsizetype close = server.indexOf(u']');
        if (close < 0)
            return false;
        host = server.mid(1, close - 1);
        const QString rest = server.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return false;
            port = rest.mid(1);
        }
        if (addressFamily(host) != IpFamily::V6)
            return false;
    } else if (server.count(u':') == 1) {
        host = server.section(u':', 0, 0);
        port = server.section(u':', 1);
    } else if (server.count(u':') > 1) {
        return addressFamily(server) == IpFamily::V6;
    }
    if (!port.isNull()) {
        bool ok = false;
        const int number = port.toInt(&ok);
        if (!ok || number < 1 || number > 65535)
            return false;
    }
    if (host.endsWith(u'.'))
        host.chop(1);
    if (host.isEmpty())
        return false;
    if (addressFamily(host) != IpFamily::Any)
        return true;
    const QStringList labels = host.split(u'.');
    return std::all_of(labels.begin(), labels.end(), validLabel);
}

// Seconds from `shortest` to `longest` (or zero when `zeroOff`), else the default and a warning.
std::chrono::seconds readSeconds(const IniFile &ini, const QString &key, std::chrono::seconds fallback,
                                 std::chrono::seconds shortest, std::chrono::seconds longest, bool zeroOff,
                                 QStringList *warnings) {
    const std::optional<QString> written = ini.value(kSection, key);
    if (!written || written->trimmed().isEmpty())
        return fallback;
    const std::optional<qint32> value = parseInt32(written->trimmed());
    if (value && ((*value >= shortest.count() && *value <= longest.count()) || (zeroOff && *value == 0)))
        return std::chrono::seconds(*value);
    warn(warnings, QStringLiteral("[DNS] %1 '%2' is no number of seconds from %3 to %4%5; %6 is used")
                       .arg(key, *written)
                       .arg(shortest.count())
                       .arg(longest.count())
                       .arg(zeroOff ? QStringLiteral(" (or 0 for off)") : QString())
                       .arg(fallback.count()));
    return fallback;
}

void readCheckSettings(const IniFile &ini, DnsUpdateSettings &settings, QStringList *warnings) {
    const QString written = ini.readString(kSection, QStringLiteral("CheckServers"));
    for (const QString &entry : written.split(u',')) {
        const QString server = entry.trimmed();
        if (server.isEmpty())
            continue;
        if (!validDnsServer(server))
            warn(warnings, QStringLiteral("[DNS] CheckServers: '%1' is no host or address with an optional "
                                          ":port; it is not asked")
                               .arg(server));
        else if (settings.checkServers.contains(server, Qt::CaseInsensitive))
            warn(warnings,
                 QStringLiteral("[DNS] CheckServers: %1 stands twice; it is asked once").arg(server));
        else
            settings.checkServers.append(server);
    }
    if (settings.checkServers.isEmpty() && !written.trimmed().isEmpty())
        warn(warnings, QStringLiteral("[DNS] CheckServers names no usable server; the zone's own name "
                                      "servers are asked"));
    settings.checkWait = readSeconds(ini, QStringLiteral("CheckWait"), kDefaultDnsCheckWait,
                                     kShortestDnsCheckWait, kLongestDnsCheckWait, false, warnings);
    settings.checkInterval = readSeconds(ini, QStringLiteral("CheckInterval"), kDefaultDnsCheckInterval,
                                         kShortestDnsCheckInterval, kLongestDnsCheckInterval, true, warnings);
}

} // namespace

KnownSection dnsUpdateSection() {
    return {kSection,
            {QStringLiteral("Protocol"), QStringLiteral("Server"), QStringLiteral("Names"),
             QStringLiteral("KeyFile"), QStringLiteral("User"), QStringLiteral("Password"),
             QStringLiteral("Token"), QStringLiteral("Zone"), QStringLiteral("TTL"),
             QStringLiteral("CheckServers"), QStringLiteral("CheckWait"), QStringLiteral("CheckInterval")}};
}

QString dnsProtocolName(DnsProtocol protocol) {
    switch (protocol) {
    case DnsProtocol::Dyndns2:
        return QStringLiteral("dyndns2");
    case DnsProtocol::Cloudflare:
        return QStringLiteral("cloudflare");
    case DnsProtocol::Rfc2136:
        break;
    }
    return QStringLiteral("rfc2136");
}

bool isNameInZone(const QString &name, const QString &zone) {
    return !zone.isEmpty() && (name == zone || name.endsWith(u'.' + zone));
}

bool isFullyQualifiedName(const QString &name) {
    QString bare = name;
    if (bare.endsWith(u'.'))
        bare.chop(1);
    if (bare.isEmpty() || bare.size() > 253)
        return false;
    const QStringList labels = bare.split(u'.');
    return labels.size() >= 2 && std::all_of(labels.begin(), labels.end(), validLabel);
}

bool isLoopbackUrl(const QString &url) {
    const QUrl parsed(url);
    const QString host = parsed.host();
    if (sameAsciiName(host, QStringLiteral("localhost")))
        return true;
    QByteArray bytes;
    // QUrl gives an IPv6 host without its brackets.
    switch (addressFamily(host, &bytes)) {
    case IpFamily::V4:
        return bytes.at(0) == 127;
    case IpFamily::V6:
        return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr *>(bytes.constData()));
    default:
        return false;
    }
}

std::optional<DnsUpdateSettings> readDnsUpdateSettings(const IniFile &ini, QStringList *warnings) {
    const KnownSection known = dnsUpdateSection();
    const bool anySet = std::any_of(known.keys.begin(), known.keys.end(), [&](const QString &key) {
        return !ini.readString(kSection, key).isEmpty();
    });
    if (!anySet)
        return std::nullopt;

    DnsUpdateSettings settings;
    bool usable = true;
    const QString protocol = ini.readString(kSection, QStringLiteral("Protocol")).trimmed();
    if (sameAsciiName(protocol, QStringLiteral("rfc2136"))) {
        settings.protocol = DnsProtocol::Rfc2136;
    } else if (sameAsciiName(protocol, QStringLiteral("dyndns2"))) {
        settings.protocol = DnsProtocol::Dyndns2;
    } else if (sameAsciiName(protocol, QStringLiteral("cloudflare"))) {
        settings.protocol = DnsProtocol::Cloudflare;
    } else {
        off(warnings,
            protocol.isEmpty()
                ? QStringLiteral("[DNS] Protocol is empty (rfc2136, dyndns2 or cloudflare)")
                : QStringLiteral("[DNS] Protocol '%1' is not known (rfc2136, dyndns2 or cloudflare)")
                      .arg(protocol));
        usable = false;
    }
    const bool rfc2136 = usable && settings.protocol == DnsProtocol::Rfc2136;
    const bool dyndns2 = usable && settings.protocol == DnsProtocol::Dyndns2;
    const bool cloudflare = usable && settings.protocol == DnsProtocol::Cloudflare;
    // Both reach their server over HTTP and send a secret with every request.
    const bool overHttp = dyndns2 || cloudflare;

    settings.server = ini.readString(kSection, QStringLiteral("Server")).trimmed();
    if (cloudflare && settings.server.isEmpty())
        settings.server = QString::fromLatin1(kCloudflareApi);
    if (settings.server.isEmpty()) {
        off(warnings, QStringLiteral("[DNS] Server is empty"));
        usable = false;
    } else if (rfc2136 && !validDnsServer(settings.server)) {
        off(warnings, QStringLiteral("[DNS] Server '%1' is no host or address with an optional :port")
                          .arg(settings.server));
        usable = false;
    } else if (overHttp) {
        while (settings.server.endsWith(u'/'))
            settings.server.chop(1);
        const QUrl url(settings.server);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != u"https" && scheme != u"http")) {
            off(warnings, QStringLiteral("[DNS] Server '%1' is no https:// address with a host")
                              .arg(maskUrlPassword(settings.server)));
            usable = false;
        } else if (scheme == u"http" && !isLoopbackUrl(settings.server)) {
            off(warnings, QStringLiteral("[DNS] Server '%1' is not https: the %2 would cross the "
                                         "network in clear")
                              .arg(maskUrlPassword(settings.server),
                                   cloudflare ? QStringLiteral("token") : QStringLiteral("password")));
            usable = false;
        }
    }

    for (const QString &written : ini.readString(kSection, QStringLiteral("Names")).split(u',')) {
        QString name = written.trimmed().toLower();
        if (name.isEmpty())
            continue;
        if (!isFullyQualifiedName(name)) {
            off(warnings, QStringLiteral("[DNS] Names: '%1' is no fully qualified name (host.example.net)")
                              .arg(written.trimmed()));
            usable = false;
            continue;
        }
        if (name.endsWith(u'.'))
            name.chop(1);
        if (settings.names.contains(name))
            warn(warnings, QStringLiteral("[DNS] Names: %1 stands twice; it is updated once").arg(name));
        else
            settings.names.append(name);
    }
    if (settings.names.isEmpty() && usable) {
        off(warnings, QStringLiteral("[DNS] Names is empty"));
        usable = false;
    }

    settings.keyFile = ini.readString(kSection, QStringLiteral("KeyFile")).trimmed();
    settings.user = ini.readString(kSection, QStringLiteral("User"));
    settings.password = ini.readString(kSection, QStringLiteral("Password"));
    settings.token = ini.readString(kSection, QStringLiteral("Token")).trimmed();
    const QString zone = ini.readString(kSection, QStringLiteral("Zone")).trimmed();
    const std::optional<QString> ttl = ini.value(kSection, QStringLiteral("TTL"));
    if (!cloudflare && usable && (!settings.token.isEmpty() || !zone.isEmpty()))
        warn(warnings, QStringLiteral("[DNS] Token and Zone are for cloudflare; %1 does not use them")
                           .arg(dnsProtocolName(settings.protocol)));
    if (rfc2136) {
        if (settings.keyFile.isEmpty()) {
            off(warnings, QStringLiteral("[DNS] KeyFile is empty (a key file as tsig-keygen writes it)"));
            usable = false;
        } else {
            const TsigKeyRead read = readTsigKeyFile(settings.keyFile);
            if (read.key) {
                settings.key = *read.key;
            } else {
                off(warnings, QStringLiteral("[DNS] KeyFile: ") + read.error);
                usable = false;
            }
        }
        if (ttl && !ttl->trimmed().isEmpty()) {
            const std::optional<qint32> seconds = parseInt32(ttl->trimmed());
            if (seconds && *seconds >= 1 && *seconds <= kLongestDnsTtl)
                settings.ttl = *seconds;
            else
                warn(warnings,
                     QStringLiteral("[DNS] TTL '%1' is no number of seconds from 1 to %2; %3 is used")
                         .arg(*ttl)
                         .arg(kLongestDnsTtl)
                         .arg(kDefaultDnsTtl));
        }
        if (!settings.user.isEmpty() || !settings.password.isEmpty())
            warn(warnings,
                 QStringLiteral("[DNS] User and Password are for dyndns2; rfc2136 signs with the key"));
    }
    if (dyndns2) {
        if (settings.user.isEmpty()) {
            off(warnings, QStringLiteral("[DNS] User is empty"));
            usable = false;
        }
        if (settings.password.isEmpty()) {
            off(warnings, QStringLiteral("[DNS] Password is empty"));
            usable = false;
        }
        if (!settings.keyFile.isEmpty())
            warn(warnings,
                 QStringLiteral("[DNS] KeyFile is for rfc2136; dyndns2 logs in with User and Password"));
        if (ttl && !ttl->trimmed().isEmpty())
            warn(warnings, QStringLiteral("[DNS] TTL is for rfc2136; the provider sets the TTL for dyndns2"));
    }
    if (cloudflare) {
        if (settings.token.isEmpty()) {
            off(warnings,
                QStringLiteral("[DNS] Token is empty (an API token with the zone's DNS edit right)"));
            usable = false;
        } else if (!std::all_of(settings.token.begin(), settings.token.end(),
                                [](QChar c) { return c > u' ' && c < QChar(0x7f); })) {
            // It travels in a header line: a blank or a line break would break the line or add one.
            off(warnings, QStringLiteral("[DNS] Token holds a blank or a character that no API token has"));
            usable = false;
        }
        if (!zone.isEmpty()) {
            QString bare = zone.toLower();
            if (bare.endsWith(u'.'))
                bare.chop(1);
            if (!isFullyQualifiedName(bare)) {
                off(warnings, QStringLiteral("[DNS] Zone '%1' is no domain name (example.net)").arg(zone));
                usable = false;
            } else {
                settings.zone = bare;
                for (const QString &name : settings.names) {
                    if (!isNameInZone(name, bare)) {
                        off(warnings,
                            QStringLiteral("[DNS] Names: %1 is not in the zone %2").arg(name, bare));
                        usable = false;
                    }
                }
            }
        }
        settings.ttl = kCloudflareAutomaticTtl;
        if (ttl && !ttl->trimmed().isEmpty()) {
            const std::optional<qint32> seconds = parseInt32(ttl->trimmed());
            if (seconds && (*seconds == kCloudflareAutomaticTtl ||
                            (*seconds >= kCloudflareShortestTtl && *seconds <= kCloudflareLongestTtl)))
                settings.ttl = *seconds;
            else
                warn(warnings,
                     QStringLiteral("[DNS] TTL '%1' is no number of seconds from %2 to %3 (or 1 for "
                                    "automatic); automatic is used")
                         .arg(*ttl)
                         .arg(kCloudflareShortestTtl)
                         .arg(kCloudflareLongestTtl));
        }
        if (!settings.user.isEmpty() || !settings.password.isEmpty())
            warn(warnings, QStringLiteral(
                               "[DNS] User and Password are for dyndns2; cloudflare logs in with the Token"));
        if (!settings.keyFile.isEmpty())
            warn(warnings, QStringLiteral("[DNS] KeyFile is for rfc2136; cloudflare logs in with the Token"));
    }
    readCheckSettings(ini, settings, warnings);
    if (!usable)
        return std::nullopt;
    return settings;
}

QString dnsUpdateReport(const DnsUpdateSettings &settings) {
    const QString server =
        settings.protocol == DnsProtocol::Rfc2136 ? settings.server : maskUrlPassword(settings.server);
    return QStringLiteral("DNS: %1 %2 %3")
        .arg(dnsProtocolName(settings.protocol), server, settings.names.join(QStringLiteral(", ")));
}

QByteArray dnsSettingsFingerprint(const DnsUpdateSettings &settings) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each part with its length, so no two different settings run together into the same bytes.
    const auto add = [&hash](const QByteArray &part) {
        hash.addData(QByteArray::number(part.size()) + ':');
        hash.addData(part);
    };
    add(dnsProtocolName(settings.protocol).toUtf8());
    add(settings.server.toUtf8());
    if (settings.protocol == DnsProtocol::Rfc2136) {
        add(settings.key.name);
        add(settings.key.algorithm);
        add(settings.key.secret);
        add(QByteArray::number(settings.ttl));
    } else if (settings.protocol == DnsProtocol::Cloudflare) {
        add(settings.token.toUtf8());
        add(settings.zone.toUtf8());
        add(QByteArray::number(settings.ttl));
    } else {
        add(settings.user.toUtf8());
        add(settings.password.toUtf8());
    }
    return hash.result().toHex().left(32);
}

} // namespace wanlog
