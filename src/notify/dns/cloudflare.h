#pragma once

#include "net/http_client.h"
#include "notify/dns/outcome.h"
#include "notify/dns/settings.h"
#include "notify/dns/updater.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>

namespace wanlog {

// The least rest after the API's 429, whatever its Retry-After says, and the most: a broken header must not
// stop a name for days.
inline constexpr std::chrono::seconds kCloudflareShortestRest{60};
inline constexpr std::chrono::seconds kCloudflareLongestRest{3600};

// How long the API asks to be left alone after a 429: its Retry-After in seconds, held to the shortest and
// the longest rest; the shortest when it has none or one that cannot be read.
std::chrono::seconds cloudflareRest(const QByteArray &retryAfter);

struct CloudflareOptions {
    QString server = QString::fromLatin1(kCloudflareApi); // the API's base URL, without a final slash
    QString token;
    QString zone; // the zone of every name; empty: found from each name, the longest suffix first
    int ttl = kCloudflareAutomaticTtl; // of a record it creates
    // The whole call, every request of it: finding the zone may take one request per label of the name.
    std::chrono::milliseconds limit{60000};
    // Time limits of each request (held within the call's), the stop flag, TLS and the trusted roots.
    HttpClientOptions http;
};

// Keeps a name's A or AAAA record at Cloudflare on the address through the API v4: finds the zone
// (GET /zones?name=), then the record (GET /zones/{zone}/dns_records?type=&name=), and changes its content
// alone (PATCH), so that proxied, TTL and comment stay as the user set them; a record that already holds the
// address is confirmed without a write, a missing one is created (POST, not proxied), and a name with
// several records of the type is changed nowhere. The ids found are kept, so a later change of the same name
// is the PATCH alone; a record gone meanwhile is looked up once more. The token goes out only as
// "Authorization: Bearer" and never into a reason or an answer.
class CloudflareUpdater : public DnsUpdater {
public:
    explicit CloudflareUpdater(CloudflareOptions options);
    DnsUpdateOutcome update(const QString &name, const QString &address) override;
    // A memo of an earlier outcome: "<zone>/<zone id>/<type>/<record id>".
    void recall(const QString &name, const QString &memo) override;

private:
    struct Known {
        QString zone;
        QString zoneId;
        QString type;     // of the record below: "A" or "AAAA"
        QString recordId; // empty while none is known
    };
    class Call;

    CloudflareOptions options_;
    QMap<QString, Known> known_;     // by name
    QMap<QString, QString> zoneIds_; // zone name to id, for every name in it
};

} // namespace wanlog
