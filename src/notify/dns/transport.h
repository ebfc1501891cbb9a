#pragma once

#include "common/deadline.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include <sys/socket.h>

namespace wanlog {

// The sockets under every DNS message the program sends (an update, a read-back, a question to the host's
// resolver): its own, so that the time limit and the stop flag hold in every wait, where ldns's resolver
// calls block without a stop. ldns builds and reads the messages; this moves their bytes.

// How often a wait looks at the stop flag.
inline constexpr std::chrono::milliseconds kDnsStopSlice{50};

// The limit of one whole call and its stop flag.
struct DnsCallLimit {
    Deadline deadline = Deadline::never();
    const std::atomic<bool> *stop = nullptr;
    std::chrono::milliseconds limit{0};

    static DnsCallLimit in(std::chrono::milliseconds limit, const std::atomic<bool> *stop) {
        return {Deadline::in(limit), stop, limit};
    }
    bool stopped() const { return stop && stop->load(); }
    MonotonicClock::time_point end() const { return deadline.when(); }
    std::chrono::milliseconds left() const { return deadline.remaining(); }
};

// Why an exchange brought no answer.
enum class DnsNoAnswer { None, Timeout, Stopped, Refused, Broken };

struct DnsExchanged {
    DnsNoAnswer failure = DnsNoAnswer::None;
    QString detail;
    QByteArray answer;
};

// Whether a message that came back is the answer to the query sent; one that is not is dropped and the wait
// goes on.
using DnsAnswerMatch = std::function<bool(const QByteArray &answer)>;

// Whether the answer's first two bytes (the id) are the query's.
bool sameDnsId(const QByteArray &answer, const QByteArray &query);

enum class DnsTcpFallback {
    WhenCutShort,            // only when the UDP answer has the TC bit
    WhenCutShortOrUdpSilent, // also when UDP is refused or brings nothing in the first half of the time left
};

// One query and its answer: over UDP from a socket connected to the server (so the kernel hands on only
// datagrams from its address and port, and an ICMP "port unreachable" as a refusal), the query sent again
// after 1, 2 and 4 seconds; then over TCP as `fallback` says. Only a message that `match` takes is the
// answer. Waits at most until the limit, and a set stop flag ends it within kDnsStopSlice.
DnsExchanged dnsExchange(const sockaddr_storage &server, const QByteArray &query, const DnsAnswerMatch &match,
                         const DnsCallLimit &limit, DnsTcpFallback fallback);

// Every address of a server written as a host or address with an optional port ("ns1.example.net",
// "192.0.2.1:5353", "[2001:db8::1]:53", "2001:db8::1"; port 53 unless given): written addresses at once,
// names through the host's resolver within the limit.
struct DnsServerAddresses {
    std::vector<sockaddr_storage> addresses;
    QString error; // why there are none
    bool stopped = false;
};
DnsServerAddresses resolveDnsServer(const QString &server, const DnsCallLimit &limit);

// "192.0.2.1:53", "[2001:db8::1]:53".
QString dnsPeerText(const sockaddr_storage &address);

// The text of a DNS answer code: "NOERROR", "SERVFAIL", "RCODE 23".
QString dnsRcodeName(int rcode);

} // namespace wanlog
