#pragma once

#include "notify/channel.h"
#include "notify/dns/readback_policy.h"
#include "notify/dns/tsig.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace wanlog {

class IniFile;

enum class DnsProtocol { Rfc2136, Dyndns2, Cloudflare };

inline constexpr int kDefaultDnsTtl = 60;
// Cloudflare's word for "automatic": the provider picks the TTL (300 s for a record that is not proxied).
inline constexpr int kCloudflareAutomaticTtl = 1;
// The shortest TTL Cloudflare takes at all (30 s on its Enterprise plans, 60 s on the others) and the
// longest.
inline constexpr int kCloudflareShortestTtl = 30;
inline constexpr int kCloudflareLongestTtl = 86400;
inline constexpr const char *kCloudflareApi = "https://api.cloudflare.com/client/v4";
// A week: longer would keep a stale address in caches for longer than any dynamic line lasts.
inline constexpr int kLongestDnsTtl = 7 * 24 * 3600;

// What [DNS] sets: one server or provider, one or more names kept on the address.
struct DnsUpdateSettings {
    DnsProtocol protocol = DnsProtocol::Rfc2136;
    // rfc2136: host or address with an optional port; dyndns2: the provider's base URL; cloudflare: the API's
    // base URL, kCloudflareApi unless set
    QString server;
    QStringList names; // fully qualified, lower case, without the final dot, each once
    QString keyFile;   // rfc2136
    TsigKey key;       // rfc2136: read from keyFile when the settings were read
    QString user;      // dyndns2
    QString password;  // dyndns2
    QString token;     // cloudflare: an API token with the zone's DNS edit right
    // cloudflare: the zone the names are in, lower case without the final dot; empty: found from each name
    QString zone;
    // rfc2136: seconds; cloudflare: of a record it creates (one it finds keeps its own),
    // kCloudflareAutomaticTtl unless set
    int ttl = kDefaultDnsTtl;
    // The read-back: the name servers asked instead of the zone's own (a hidden primary), each a host or
    // address with an optional port; empty: the zone's NS records through the host's resolver.
    QStringList checkServers;
    std::chrono::seconds checkWait = kDefaultDnsCheckWait;
    std::chrono::seconds checkInterval = kDefaultDnsCheckInterval; // zero: no checks between changes
};

// The section and its keys, for the configuration check.
KnownSection dnsUpdateSection();

// Reads [DNS]. Nothing when the section is missing, every key is empty, or something the channel cannot do
// without is wrong; with `warnings`, each such reason and every value that falls back is named there, as
// `--check` shows them (never the password, the token or the key's secret).
std::optional<DnsUpdateSettings> readDnsUpdateSettings(const IniFile &ini, QStringList *warnings);

// "rfc2136", "dyndns2" or "cloudflare".
QString dnsProtocolName(DnsProtocol protocol);

// The start-up report's line: "DNS: <protocol> <server> <names>", no secret.
QString dnsUpdateReport(const DnsUpdateSettings &settings);

// Whether `name` is `zone` or a name in it ("home.example.net" in "example.net", not in "ample.net").
bool isNameInZone(const QString &name, const QString &zone);

// Whether `name` is a fully qualified DNS name of letters, digits, hyphens and underscores: at least two
// labels of 1 to 63 characters, none starting or ending with a hyphen, 253 characters at most; one final dot
// allowed.
bool isFullyQualifiedName(const QString &name);

// Whether a dyndns2 or cloudflare base URL's host is this machine (localhost, 127.0.0.0/8, ::1): only then
// may the password or the token travel without https.
bool isLoopbackUrl(const QString &url);

// Stands for everything of the settings that decides what an update of one name sends and where: protocol,
// server, key, TTL, user, password, token and zone. A hash, so the state file that keeps it holds no secret
// in clear; a change of any of them makes it differ, and a failure kept under the old one counts no longer.
QByteArray dnsSettingsFingerprint(const DnsUpdateSettings &settings);

} // namespace wanlog
