#pragma once

#include "net/http_client.h"
#include "notify/dns/outcome.h"
#include "notify/dns/updater.h"

#include <QByteArray>
#include <QString>

#include <chrono>

namespace wanlog {

// The rest the protocol asks after 911 and dnserr before the next try.
inline constexpr std::chrono::minutes kDyndns2Rest{30};

// "Wanlog/<version>": providers block agents they cannot tell apart (badagent), so it names the program and
// its version.
QByteArray dyndns2UserAgent();

// GET <base>/nic/update?hostname=<name>&myip=<address> with HTTP Basic login.
HttpRequest dyndns2Request(const QString &base, const QString &user, const QString &password,
                           const QString &name, const QString &address);

// What the provider's answer means. Every return code of the protocol is read: good and nochg confirm;
// badauth, !donator, notfqdn, nohost, numhost, abuse and badagent are final; dnserr and 911 rest 30 minutes;
// no answer, an HTTP 5xx and anything unknown are passing. The reason never holds the password.
DnsUpdateOutcome classifyDyndns2(const HttpResult &result, const QString &name, const QString &password);

struct Dyndns2Options {
    QString server; // the provider's base URL (https://members.example.net)
    QString user;
    QString password;
    // Time limits, the stop flag, TLS and the trusted roots of the one request an update is.
    HttpClientOptions http;
};

// One dyndns2 update over the program's HTTP client; blocks for at most the client's limits.
class Dyndns2Updater : public DnsUpdater {
public:
    explicit Dyndns2Updater(Dyndns2Options options);
    DnsUpdateOutcome update(const QString &name, const QString &address) override;

private:
    Dyndns2Options options_;
};

} // namespace wanlog
