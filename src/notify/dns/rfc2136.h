#pragma once

#include "notify/dns/outcome.h"
#include "notify/dns/settings.h"
#include "notify/dns/tsig.h"
#include "notify/dns/updater.h"

#include <QString>

#include <atomic>
#include <chrono>

namespace wanlog {

struct Rfc2136Options {
    QString server; // host or address with an optional port: "ns1.example.net", "192.0.2.1:5353", "[::1]:53"
    TsigKey key;
    int ttl = kDefaultDnsTtl;
    // The whole call: looking up the server, asking for the name's zone, the update and its answer, over
    // UDP and then TCP. A server that never answers costs this and no more.
    std::chrono::milliseconds limit{10000};
    // When set, the call gives up within a tenth of a second (a passing failure).
    const std::atomic<bool> *stop = nullptr;
};

// Answer codes of a DNS server and of its TSIG check, as the server sends them.
struct DnsAnswerCode {
    int rcode = 0;     // the header's (NOERROR 0, SERVFAIL 2, REFUSED 5, NOTAUTH 9, NOTZONE 10 …)
    int tsigError = 0; // the TSIG record's error field (BADSIG 16, BADKEY 17, BADTIME 18), 0 without one
    bool signedByKey = false; // the answer carries a TSIG signature that our key verifies
};

// What an answer to an update means for the name, with the reason a user can act on.
DnsUpdateOutcome classifyDnsAnswer(const DnsAnswerCode &code, const QString &name, const QByteArray &keyName);

// An RFC 2136 dynamic update signed with TSIG, through ldns: asks the server for the zone that holds the
// name (its SOA), then replaces the name's A record (AAAA for an IPv6 address) with the one address and the
// TTL. Over UDP, and over TCP when the answer is cut short or UDP brings none in the first half of the limit.
// Blocks for at most the limit; failures are outcomes, never exceptions.
class Rfc2136Updater : public DnsUpdater {
public:
    explicit Rfc2136Updater(Rfc2136Options options);
    DnsUpdateOutcome update(const QString &name, const QString &address) override;

private:
    Rfc2136Options options_;
};

} // namespace wanlog
