#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <vector>

namespace wanlog {

// Asking DNS itself whether a name holds an address: a server's or provider's "done" is a promise, and a
// record may be changed behind the program's back. Both calls block for at most their limit, give up within
// a tenth of a second once the stop flag is set, and never throw; every ending is in the result.

enum class DnsRecordType { A, Aaaa };

// What one name server answered for a name.
struct DnsReadBack {
    // An authoritative answer for the name, its type and class came from the server asked.
    bool answered = false;
    // The name's addresses of the type in that answer, in canonical form ("2001:db8::7"), sorted; empty when
    // it has none (NXDOMAIN, or no record of the type).
    QStringList addresses;
    int rcode = -1; // the answer's code (0 NOERROR, 3 NXDOMAIN …); -1 when no answer was taken
    // Why no answer counts, naming the server, in plain English; empty when answered.
    QString error;
    bool stopped = false;
    QString from; // the address and port whose answer was taken ("192.0.2.1:53"); empty when none
    std::chrono::milliseconds took{0};
};

// One of the zone's name servers: its name as the zone's NS record or the user wrote it, and the addresses
// it is asked at ("192.0.2.1", "[2001:db8::1]:5353"), in the order tried. Without addresses the name itself
// is asked: a host or address with an optional ":port", looked up through the host's resolver.
struct DnsNameServer {
    QString name;
    QStringList addresses;
};

// Asks the server for the name's A or AAAA record directly, without recursion (RD clear), over UDP from a
// socket of its own and over TCP when the answer is cut short. Only an answer from the address and port
// asked, with the query's id and its question (the name, the type, class IN), is taken; any other message
// is dropped and the wait goes on until the limit. An answer without authority (a referral, or a cache's)
// does not count. A server with several addresses is asked at each in turn, the time left shared among
// those not yet tried.
DnsReadBack queryAddresses(const DnsNameServer &server, const QString &name, DnsRecordType type,
                           std::chrono::milliseconds limit, const std::atomic<bool> *stop);
// The same for a server written as a host or address with an optional ":port" ("ns1.example.net",
// "192.0.2.1:5353", "[2001:db8::1]:53").
DnsReadBack queryAddresses(const QString &server, const QString &name, DnsRecordType type,
                           std::chrono::milliseconds limit, const std::atomic<bool> *stop);

// The authoritative name servers of the zone that holds a name.
struct DnsNameServersFound {
    QString zone;                       // "example.net"; empty when none was found
    std::vector<DnsNameServer> servers; // sorted by name; empty when none was found
    QString error;                      // why there are none; empty otherwise
    bool stopped = false;
    std::chrono::milliseconds took{0};
};

// Finds them through the host's resolver (the servers of /etc/resolv.conf, or `resolvers`, each a host or
// address with an optional ":port", when given): the SOA of the name says its zone, the zone's NS records
// its servers, and their A and AAAA records where each is asked. A server whose addresses are not found in
// time is kept without any, so that it is looked up again when asked. Each question goes to the resolvers
// in turn, the time left shared among those not yet tried; the whole call ends at the limit.
DnsNameServersFound authoritativeServers(const QString &name, std::chrono::milliseconds limit,
                                         const std::atomic<bool> *stop, const QStringList &resolvers = {});

} // namespace wanlog
