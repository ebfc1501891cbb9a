#include "notify/dns/readback.h"

#include "notify/dns/transport.h"

#include <QRandomGenerator>

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace wanlog {

namespace {

using std::chrono::milliseconds;

struct PacketFree {
    void operator()(ldns_pkt *p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

struct RdfFree {
    void operator()(ldns_rdf *r) const { ldns_rdf_deep_free(r); }
};
using Dname = std::unique_ptr<ldns_rdf, RdfFree>;

Dname dnameOf(const QString &name) {
    QByteArray text = name.trimmed().toUtf8();
    if (text.isEmpty() || text.contains(' ') || text.contains('\\'))
        return nullptr;
    if (!text.endsWith('.'))
        text += '.';
    return Dname(ldns_dname_new_frm_str(text.constData()));
}

QString dnameText(const ldns_rdf *dname) {
    char *text = ldns_rdf2str(dname);
    QString result = text ? QString::fromUtf8(text).toLower() : QString();
    ::free(text);
    if (result.size() > 1 && result.endsWith(u'.'))
        result.chop(1);
    return result;
}

Packet parse(const QByteArray &wire) {
    ldns_pkt *packet = nullptr;
    if (ldns_wire2pkt(&packet, reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size())) !=
        LDNS_STATUS_OK)
        return nullptr;
    return Packet(packet);
}

// Whether the message answers our query: a response with its id, to a standard query, for the one question
// asked (name, type, class IN). A reply for another name or zone, or with another id, is not one.
bool answersQuery(const QByteArray &wire, uint16_t id, const ldns_rdf *name, ldns_rr_type type) {
    // A reply cut short (the TC bit) may carry the header alone; it only sends the query over TCP, where
    // the answer is checked as any other.
    if (wire.size() >= 12 && (uchar(wire.at(2)) & 0x82) == 0x82 && (uchar(wire.at(2)) & 0x78) == 0 &&
        ((uchar(wire.at(0)) << 8) | uchar(wire.at(1))) == id)
        return true;
    const Packet packet = parse(wire);
    if (!packet || !ldns_pkt_qr(packet.get()) || ldns_pkt_id(packet.get()) != id ||
        ldns_pkt_get_opcode(packet.get()) != LDNS_PACKET_QUERY)
        return false;
    const ldns_rr_list *question = ldns_pkt_question(packet.get());
    if (!question || ldns_rr_list_rr_count(question) != 1)
        return false;
    const ldns_rr *asked = ldns_rr_list_rr(question, 0);
    return ldns_rr_get_type(asked) == type && ldns_rr_get_class(asked) == LDNS_RR_CLASS_IN &&
           ldns_dname_compare(ldns_rr_owner(asked), name) == 0;
}

struct Asked {
    Packet packet; // the answer taken; null when none came
    QString from;
    size_t index = 0; // of the address that answered
    DnsNoAnswer failure = DnsNoAnswer::Timeout;
    QString detail;
};

// One question to one of the addresses, each in turn, until one answers; the time left is shared among the
// addresses not yet tried, so one that never answers leaves time for the next.
Asked ask(const std::vector<sockaddr_storage> &addresses, const ldns_rdf *name, ldns_rr_type type,
          bool recursion, const DnsCallLimit &limit) {
    Asked asked;
    Packet query(ldns_pkt_query_new(ldns_rdf_clone(name), type, LDNS_RR_CLASS_IN, recursion ? LDNS_RD : 0));
    if (!query) {
        asked.failure = DnsNoAnswer::Broken;
        asked.detail = QStringLiteral("the query cannot be put together");
        return asked;
    }
    const auto id = uint16_t(QRandomGenerator::system()->generate() & 0xffff);
    ldns_pkt_set_id(query.get(), id);
    uint8_t *bytes = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&bytes, query.get(), &size) != LDNS_STATUS_OK) {
        asked.failure = DnsNoAnswer::Broken;
        asked.detail = QStringLiteral("the query cannot be put together");
        return asked;
    }
    const QByteArray wire(reinterpret_cast<const char *>(bytes), qsizetype(size));
    ::free(bytes);
    const DnsAnswerMatch match = [id, name, type](const QByteArray &answer) {
        return answersQuery(answer, id, name, type);
    };
    for (size_t i = 0; i < addresses.size(); ++i) {
        const auto share = limit.left() / qsizetype(addresses.size() - i);
        const MonotonicClock::time_point shareEnd = MonotonicClock::now() + share;
        const DnsCallLimit part{Deadline::at(std::min(limit.end(), shareEnd)), limit.stop, limit.limit};
        const DnsExchanged exchanged =
            dnsExchange(addresses[i], wire, match, part, DnsTcpFallback::WhenCutShort);
        asked.from = dnsPeerText(addresses[i]);
        asked.failure = exchanged.failure;
        asked.detail = exchanged.detail;
        if (exchanged.failure == DnsNoAnswer::None) {
            asked.packet = parse(exchanged.answer);
            asked.index = i;
            return asked;
        }
        if (exchanged.failure == DnsNoAnswer::Stopped)
            return asked;
    }
    return asked;
}

QString seconds(milliseconds limit) {
    return QString::number(double(limit.count()) / 1000.0);
}

// Why no answer came, naming the server.
QString noAnswerText(const Asked &asked, const QString &server, milliseconds limit) {
    switch (asked.failure) {
    case DnsNoAnswer::None:
        return {};
    case DnsNoAnswer::Stopped:
        return QStringLiteral("given up at the stop");
    case DnsNoAnswer::Timeout:
        return QStringLiteral("no answer from %1 within the time limit of %2 s").arg(server, seconds(limit));
    case DnsNoAnswer::Refused:
        return QStringLiteral("%1 (%2) refuses: no DNS server listens there").arg(server, asked.from);
    case DnsNoAnswer::Broken:
        return QStringLiteral("%1 (%2): %3").arg(server, asked.from, asked.detail);
    }
    return {};
}

QString addressText(const ldns_rdf *rdf) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_A && ldns_rdf_size(rdf) == 4)
        ::inet_ntop(AF_INET, ldns_rdf_data(rdf), text, sizeof text);
    else if (ldns_rdf_get_type(rdf) == LDNS_RDF_TYPE_AAAA && ldns_rdf_size(rdf) == 16)
        ::inet_ntop(AF_INET6, ldns_rdf_data(rdf), text, sizeof text);
    return QString::fromLatin1(text);
}

// The addresses of the name and type in the answer section, sorted, each once.
QStringList addressesIn(const ldns_pkt *packet, const ldns_rdf *name, ldns_rr_type type) {
    QStringList addresses;
    const ldns_rr_list *answer = ldns_pkt_answer(packet);
    for (size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_get_type(rr) != type || ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN ||
            ldns_dname_compare(ldns_rr_owner(rr), name) != 0 || ldns_rr_rd_count(rr) < 1)
            continue;
        const QString text = addressText(ldns_rr_rdf(rr, 0));
        if (!text.isEmpty() && !addresses.contains(text))
            addresses.append(text);
    }
    addresses.sort();
    return addresses;
}

std::vector<sockaddr_storage> addressesOf(const QStringList &servers, const DnsCallLimit &limit,
                                          QString *error, bool *stopped) {
    std::vector<sockaddr_storage> all;
    for (const QString &server : servers) {
        const DnsServerAddresses resolved = resolveDnsServer(server, limit);
        if (resolved.stopped) {
            *stopped = true;
            return {};
        }
        if (resolved.addresses.empty() && error->isEmpty())
            *error = resolved.error;
        // IPv4 first: a host without an IPv6 route would spend its share on an address it cannot reach.
        for (const sockaddr_storage &address : resolved.addresses)
            if (address.ss_family == AF_INET)
                all.push_back(address);
        for (const sockaddr_storage &address : resolved.addresses)
            if (address.ss_family != AF_INET)
                all.push_back(address);
    }
    return all;
}

QString typeText(ldns_rr_type type) {
    switch (type) {
    case LDNS_RR_TYPE_A:
        return QStringLiteral("A");
    case LDNS_RR_TYPE_AAAA:
        return QStringLiteral("AAAA");
    case LDNS_RR_TYPE_SOA:
        return QStringLiteral("SOA");
    case LDNS_RR_TYPE_NS:
        return QStringLiteral("NS");
    default:
        return QStringLiteral("type %1").arg(int(type));
    }
}

} // namespace

DnsReadBack queryAddresses(const DnsNameServer &server, const QString &name, DnsRecordType type,
                           milliseconds limit, const std::atomic<bool> *stop) {
    const auto started = MonotonicClock::now();
    const DnsCallLimit deadline = DnsCallLimit::in(limit, stop);
    DnsReadBack result;
    const auto done = [&]() -> DnsReadBack {
        result.took = std::chrono::duration_cast<milliseconds>(MonotonicClock::now() - started);
        return result;
    };
    const Dname owner = dnameOf(name);
    if (!owner) {
        result.error = QStringLiteral("'%1' is no DNS name").arg(name.left(100));
        return done();
    }
    QString lookUpError;
    const std::vector<sockaddr_storage> addresses =
        addressesOf(server.addresses.isEmpty() ? QStringList{server.name} : server.addresses, deadline,
                    &lookUpError, &result.stopped);
    if (result.stopped) {
        result.error = QStringLiteral("given up at the stop");
        return done();
    }
    if (addresses.empty()) {
        result.error = lookUpError;
        return done();
    }
    const ldns_rr_type rrType = type == DnsRecordType::A ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA;
    const Asked asked = ask(addresses, owner.get(), rrType, false, deadline);
    result.stopped = asked.failure == DnsNoAnswer::Stopped;
    if (!asked.packet) {
        result.error =
            asked.failure == DnsNoAnswer::None
                ? QStringLiteral("%1 (%2) sent an answer that is no DNS message").arg(server.name, asked.from)
                : noAnswerText(asked, server.name, limit);
        return done();
    }
    result.from = asked.from;
    result.rcode = int(ldns_pkt_get_rcode(asked.packet.get()));
    if (result.rcode != LDNS_RCODE_NOERROR && result.rcode != LDNS_RCODE_NXDOMAIN) {
        result.error = QStringLiteral("%1 answered %2").arg(server.name, dnsRcodeName(result.rcode));
        return done();
    }
    if (!ldns_pkt_aa(asked.packet.get())) {
        result.error = QStringLiteral("%1 answered for %2 without authority: it does not hold the zone")
                           .arg(server.name, name);
        return done();
    }
    result.answered = true;
    result.addresses = addressesIn(asked.packet.get(), owner.get(), rrType);
    return done();
}

DnsReadBack queryAddresses(const QString &server, const QString &name, DnsRecordType type, milliseconds limit,
                           const std::atomic<bool> *stop) {
    return queryAddresses(DnsNameServer{server, {}}, name, type, limit, stop);
}

DnsNameServersFound authoritativeServers(const QString &name, milliseconds limit,
                                         const std::atomic<bool> *stop, const QStringList &resolvers) {
    const auto started = MonotonicClock::now();
    const DnsCallLimit deadline = DnsCallLimit::in(limit, stop);
    DnsNameServersFound found;
    const auto done = [&]() -> DnsNameServersFound {
        found.took = std::chrono::duration_cast<milliseconds>(MonotonicClock::now() - started);
        return found;
    };
    const auto failed = [&](QString error) -> DnsNameServersFound {
        found.zone.clear();
        found.servers.clear();
        found.error = std::move(error);
        return done();
    };
    const Dname owner = dnameOf(name);
    if (!owner)
        return failed(QStringLiteral("'%1' is no DNS name").arg(name.left(100)));

    QStringList servers = resolvers;
    if (servers.isEmpty()) {
        ldns_resolver *host = nullptr;
        if (ldns_resolver_new_frm_file(&host, nullptr) != LDNS_STATUS_OK || !host)
            return failed(QStringLiteral("the host's resolver settings (/etc/resolv.conf) cannot be read"));
        const uint16_t port = ldns_resolver_port(host);
        ldns_rdf **list = ldns_resolver_nameservers(host);
        for (size_t i = 0; i < ldns_resolver_nameserver_count(host); ++i) {
            const QString address = addressText(list[i]);
            if (address.isEmpty())
                continue;
            const bool v6 = address.contains(u':');
            servers.append(
                port == 53
                    ? address
                    : (v6 ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(address).arg(port));
        }
        ldns_resolver_deep_free(host);
        if (servers.isEmpty())
            return failed(QStringLiteral("the host's resolver settings (/etc/resolv.conf) name no server"));
    }
    const QString resolverText = servers.join(QStringLiteral(", "));
    QString lookUpError;
    std::vector<sockaddr_storage> addresses = addressesOf(servers, deadline, &lookUpError, &found.stopped);
    if (found.stopped)
        return failed(QStringLiteral("given up at the stop"));
    if (addresses.empty())
        return failed(lookUpError);

    // One question to the resolvers: the answer, or why none counts.
    QString error;
    const auto resolve = [&](const ldns_rdf *asked, ldns_rr_type type) -> Packet {
        Asked answer = ask(addresses, asked, type, true, deadline);
        found.stopped = answer.failure == DnsNoAnswer::Stopped;
        // The resolver that answered is asked first from now on, so one that does not answer costs its share
        // of the time once, not for every question.
        if (answer.packet && answer.index > 0)
            std::rotate(addresses.begin(), addresses.begin() + qsizetype(answer.index),
                        addresses.begin() + qsizetype(answer.index) + 1);
        if (!answer.packet) {
            error =
                answer.failure == DnsNoAnswer::None
                    ? QStringLiteral("the resolver %1 sent an answer that is no DNS message").arg(answer.from)
                    : noAnswerText(answer, QStringLiteral("the resolver ") + resolverText, limit);
            return nullptr;
        }
        const auto rcode = ldns_pkt_get_rcode(answer.packet.get());
        if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN) {
            error = QStringLiteral("the resolver %1 answered %2 for the %3 of %4")
                        .arg(answer.from, dnsRcodeName(rcode), typeText(type), dnameText(asked));
            return nullptr;
        }
        return std::move(answer.packet);
    };

    // The zone: the owner of the SOA in the answer, or in the authority section for a name below its top.
    const Packet soa = resolve(owner.get(), LDNS_RR_TYPE_SOA);
    if (!soa)
        return failed(error);
    Dname zone;
    for (const ldns_rr_list *section : {ldns_pkt_answer(soa.get()), ldns_pkt_authority(soa.get())}) {
        for (size_t i = 0; section && i < ldns_rr_list_rr_count(section) && !zone; ++i) {
            const ldns_rr *rr = ldns_rr_list_rr(section, i);
            const ldns_rdf *top = ldns_rr_owner(rr);
            // Only a zone the name lies in: an answer may carry another zone's SOA after a CNAME.
            // Nor the root's: a name that DNS knows nowhere below it has no zone to ask.
            if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA && ldns_dname_label_count(top) > 0 &&
                (ldns_dname_compare(top, owner.get()) == 0 || ldns_dname_is_subdomain(owner.get(), top)))
                zone.reset(ldns_rdf_clone(top));
        }
    }
    if (!zone)
        return failed(QStringLiteral("the resolver %1 knows no zone that holds %2").arg(resolverText, name));
    found.zone = dnameText(zone.get());

    const Packet ns = resolve(zone.get(), LDNS_RR_TYPE_NS);
    if (!ns)
        return failed(error);
    QStringList names;
    const ldns_rr_list *answer = ldns_pkt_answer(ns.get());
    for (size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
        const ldns_rr *rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS || ldns_dname_compare(ldns_rr_owner(rr), zone.get()) != 0)
            continue;
        if (const ldns_rdf *target = ldns_rr_ns_nsdname(rr)) {
            const QString text = dnameText(target);
            if (!text.isEmpty() && !names.contains(text))
                names.append(text);
        }
    }
    names.sort();
    if (names.isEmpty())
        return failed(
            QStringLiteral("the resolver %1 knows no name server of %2").arg(resolverText, found.zone));

    for (const QString &server : names) {
        DnsNameServer entry{server, {}};
        const Dname host = dnameOf(server);
        for (const ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
            // Out of time: the server is kept without addresses and looked up again when it is asked.
            if (!host || deadline.left().count() == 0 || found.stopped)
                break;
            if (const Packet addressAnswer = resolve(host.get(), type)) {
                for (const QString &address : addressesIn(addressAnswer.get(), host.get(), type))
                    entry.addresses.append(type == LDNS_RR_TYPE_AAAA ? u'[' + address + u']' : address);
            }
        }
        found.servers.push_back(entry);
    }
    if (found.stopped)
        return failed(QStringLiteral("given up at the stop"));
    return done();
}

} // namespace wanlog
