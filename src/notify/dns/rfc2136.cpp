#include "notify/dns/rfc2136.h"

#include "net/http_client.h"
#include "notify/dns/transport.h"

#include <QRandomGenerator>
#include <QScopeGuard>

#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace wanlog {

namespace {

// TSIG's allowed clock difference, as nsupdate and BIND use it.
constexpr uint16_t kFudgeSeconds = 300;
constexpr int kLdnsBadSig = 16;
constexpr int kLdnsBadKey = 17;
constexpr int kLdnsBadTime = 18;

struct PacketFree {
    void operator()(ldns_pkt *p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

QString answerText(const DnsAnswerCode &code) {
    QString text = dnsRcodeName(code.rcode);
    if (code.tsigError == kLdnsBadSig)
        text += QStringLiteral(" BADSIG");
    else if (code.tsigError == kLdnsBadKey)
        text += QStringLiteral(" BADKEY");
    else if (code.tsigError == kLdnsBadTime)
        text += QStringLiteral(" BADTIME");
    else if (code.tsigError != 0)
        text += QStringLiteral(" TSIG error %1").arg(code.tsigError);
    return text;
}

DnsUpdateOutcome outcome(DnsUpdateResult result, QString reason, QString answer = {}) {
    return {result, std::move(reason), std::move(answer), std::chrono::seconds(0)};
}

QString keyText(const QByteArray &keyName) {
    QString name = QString::fromUtf8(keyName);
    if (name.endsWith(u'.'))
        name.chop(1);
    return name;
}

// The query or update, signed; its wire form and the signature the answer's must build on.
struct Signed {
    QByteArray wire;
    QByteArray mac; // the request's MAC record data, as ldns keeps it
    QString error;
};

Signed sign(ldns_pkt *packet, const TsigKey &key) {
    ldns_pkt_set_id(packet, uint16_t(QRandomGenerator::system()->generate() & 0xffff));
    if (ldns_pkt_tsig_sign(packet, key.name.constData(), key.secret.constData(), kFudgeSeconds,
                           key.algorithm.constData(), nullptr) != LDNS_STATUS_OK)
        return {{}, {}, QStringLiteral("the key cannot sign (its algorithm or secret is not usable)")};
    uint8_t *wire = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&wire, packet, &size) != LDNS_STATUS_OK)
        return {{}, {}, QStringLiteral("the request cannot be put together")};
    Signed result;
    result.wire = QByteArray(reinterpret_cast<const char *>(wire), qsizetype(size));
    ::free(wire);
    const ldns_rdf *mac = ldns_rr_rdf(ldns_pkt_tsig(packet), 3);
    result.mac =
        QByteArray(reinterpret_cast<const char *>(ldns_rdf_data(mac)), qsizetype(ldns_rdf_size(mac)));
    return result;
}

struct Answered {
    Packet packet;
    DnsAnswerCode code;
    std::optional<DnsUpdateOutcome> failed; // no usable answer
};

// Sends the signed request to each of the server's addresses in turn until one answers, and checks the
// answer's signature.
Answered ask(const std::vector<sockaddr_storage> &servers, const Signed &request, const TsigKey &key,
             const DnsCallLimit &deadline, const QString &server) {
    DnsExchanged exchanged{DnsNoAnswer::Timeout, {}, {}};
    QString tried;
    for (const sockaddr_storage &address : servers) {
        exchanged = dnsExchange(
            address, request.wire,
            [&request](const QByteArray &answer) { return sameDnsId(answer, request.wire); }, deadline,
            DnsTcpFallback::WhenCutShortOrUdpSilent);
        tried = dnsPeerText(address);
        if (exchanged.failure == DnsNoAnswer::None || exchanged.failure == DnsNoAnswer::Stopped ||
            exchanged.failure == DnsNoAnswer::Timeout)
            break;
    }
    switch (exchanged.failure) {
    case DnsNoAnswer::None:
        break;
    case DnsNoAnswer::Stopped:
        return {nullptr, {}, outcome(DnsUpdateResult::Passing, QStringLiteral("given up at the stop"))};
    case DnsNoAnswer::Timeout:
        return {nullptr,
                {},
                outcome(DnsUpdateResult::Passing,
                        QStringLiteral("no answer from %1 within the time limit of %2 s")
                            .arg(server)
                            .arg(double(deadline.limit.count()) / 1000.0))};
    case DnsNoAnswer::Refused:
        return {nullptr,
                {},
                outcome(DnsUpdateResult::Passing,
                        QStringLiteral("%1 refuses the connection: no DNS server listens there").arg(tried))};
    case DnsNoAnswer::Broken:
        return {nullptr,
                {},
                outcome(DnsUpdateResult::Passing, QStringLiteral("%1: %2").arg(tried, exchanged.detail))};
    }
    ldns_pkt *parsed = nullptr;
    if (ldns_wire2pkt(&parsed, reinterpret_cast<const uint8_t *>(exchanged.answer.constData()),
                      size_t(exchanged.answer.size())) != LDNS_STATUS_OK)
        return {nullptr,
                {},
                outcome(DnsUpdateResult::Passing,
                        QStringLiteral("%1 sent an answer that is no DNS message").arg(tried))};
    Packet packet(parsed);
    Answered answered{std::move(packet), {}, std::nullopt};
    answered.code.rcode = int(ldns_pkt_get_rcode(answered.packet.get()));
    if (const ldns_rr *tsig = ldns_pkt_tsig(answered.packet.get())) {
        if (const ldns_rdf *error = ldns_rr_rdf(tsig, 5))
            answered.code.tsigError = ldns_rdf2native_int16(error);
        ldns_rdf *mac = ldns_rdf_new_frm_data(LDNS_RDF_TYPE_INT16_DATA, size_t(request.mac.size()),
                                              request.mac.constData());
        answered.code.signedByKey =
            answered.code.tsigError == 0 &&
            ldns_pkt_tsig_verify(
                answered.packet.get(), reinterpret_cast<const uint8_t *>(exchanged.answer.constData()),
                size_t(exchanged.answer.size()), key.name.constData(), key.secret.constData(), mac);
        ldns_rdf_deep_free(mac);
    }
    return answered;
}

} // namespace

DnsUpdateOutcome classifyDnsAnswer(const DnsAnswerCode &code, const QString &name,
                                   const QByteArray &keyName) {
    const QString answer = answerText(code);
    const QString key = keyText(keyName);
    if (code.tsigError == kLdnsBadKey)
        return outcome(
            DnsUpdateResult::Final,
            QStringLiteral("the server does not know the key %1 (BADKEY): the key file must hold a "
                           "key of the same name and algorithm as the server's")
                .arg(key),
            answer);
    if (code.tsigError == kLdnsBadSig)
        return outcome(
            DnsUpdateResult::Final,
            QStringLiteral("the server finds the signature wrong (BADSIG): the secret of the key %1 "
                           "differs from the server's")
                .arg(key),
            answer);
    if (code.tsigError == kLdnsBadTime)
        return outcome(
            DnsUpdateResult::Passing,
            QStringLiteral("the clocks of this machine and the server differ by more than 5 minutes "
                           "(BADTIME)"),
            answer);
    switch (code.rcode) {
    case LDNS_RCODE_NOERROR:
        if (!code.signedByKey)
            return outcome(
                DnsUpdateResult::Passing,
                QStringLiteral("the answer is not signed with the key %1, so it may not come from the "
                               "server")
                    .arg(key),
                answer);
        return outcome(DnsUpdateResult::Confirmed, QStringLiteral("the server took the update"), answer);
    case LDNS_RCODE_SERVFAIL:
        return outcome(DnsUpdateResult::Passing,
                       QStringLiteral("the server could not carry out the update (SERVFAIL)"), answer);
    case LDNS_RCODE_REFUSED:
        return outcome(
            DnsUpdateResult::Final,
            QStringLiteral("the server refuses the update (REFUSED): its update policy does not let "
                           "the key %1 change %2")
                .arg(key, name),
            answer);
    case LDNS_RCODE_NOTAUTH:
        return outcome(
            DnsUpdateResult::Final,
            QStringLiteral("the server is not authoritative for the zone of %1 (NOTAUTH)").arg(name), answer);
    case LDNS_RCODE_NOTZONE:
        return outcome(DnsUpdateResult::Final,
                       QStringLiteral("%1 is not within the zone the server holds (NOTZONE)").arg(name),
                       answer);
    case LDNS_RCODE_FORMERR:
        return outcome(DnsUpdateResult::Final, QStringLiteral("the server cannot read the update (FORMERR)"),
                       answer);
    case LDNS_RCODE_NOTIMPL:
        return outcome(DnsUpdateResult::Final,
                       QStringLiteral("the server does not take dynamic updates (NOTIMP)"), answer);
    default:
        return outcome(DnsUpdateResult::Passing, QStringLiteral("the server answered %1").arg(answer),
                       answer);
    }
}

Rfc2136Updater::Rfc2136Updater(Rfc2136Options options) : options_(std::move(options)) {}

DnsUpdateOutcome Rfc2136Updater::update(const QString &name, const QString &address) {
    const DnsCallLimit deadline = DnsCallLimit::in(options_.limit, options_.stop);
    const IpFamily family = addressFamily(address.trimmed());
    if (family == IpFamily::Any)
        return outcome(DnsUpdateResult::Passing,
                       QStringLiteral("'%1' is no IPv4 or IPv6 address").arg(address.trimmed().left(100)));
    const bool v4 = family == IpFamily::V4;
    const QByteArray canonical = canonicalAddress(address.trimmed()).toLatin1();

    const QByteArray owner = name.toUtf8() + '.';
    // A name ldns cannot read would go out as a query with an empty question: refused before anything is
    // sent.
    ldns_rdf *questionName = ldns_dname_new_frm_str(owner.constData());
    ldns_rdf *removedOwner = ldns_dname_new_frm_str(owner.constData());
    if (!questionName || !removedOwner) {
        if (questionName)
            ldns_rdf_deep_free(questionName);
        if (removedOwner)
            ldns_rdf_deep_free(removedOwner);
        return outcome(DnsUpdateResult::Final, QStringLiteral("'%1' is no DNS name").arg(name.left(300)));
    }
    const auto names = qScopeGuard([&] {
        if (questionName)
            ldns_rdf_deep_free(questionName);
        if (removedOwner)
            ldns_rdf_deep_free(removedOwner);
    });

    const DnsServerAddresses resolved = resolveDnsServer(options_.server, deadline);
    if (resolved.stopped)
        return outcome(DnsUpdateResult::Passing, QStringLiteral("given up at the stop"));
    if (resolved.addresses.empty())
        return outcome(DnsUpdateResult::Passing, resolved.error);

    // The zone that holds the name: the owner of the SOA in the answer, or in the authority section when
    // the name is below the zone's top.
    Packet query(
        ldns_pkt_query_new(std::exchange(questionName, nullptr), LDNS_RR_TYPE_SOA, LDNS_RR_CLASS_IN, 0));
    if (!query)
        return outcome(DnsUpdateResult::Final, QStringLiteral("'%1' is no DNS name").arg(name));
    const Signed soaQuery = sign(query.get(), options_.key);
    if (!soaQuery.error.isEmpty())
        return outcome(DnsUpdateResult::Final, soaQuery.error);
    Answered soa = ask(resolved.addresses, soaQuery, options_.key, deadline, options_.server);
    if (soa.failed)
        return *soa.failed;
    if (soa.code.tsigError == 0 && soa.code.rcode == LDNS_RCODE_REFUSED)
        return outcome(
            DnsUpdateResult::Final,
            QStringLiteral("the server refuses to answer for %1 (REFUSED): it holds no zone for it, "
                           "or does not let this machine ask")
                .arg(name),
            QStringLiteral("SOA REFUSED"));
    if (soa.code.tsigError != 0 ||
        (soa.code.rcode != LDNS_RCODE_NOERROR && soa.code.rcode != LDNS_RCODE_NXDOMAIN)) {
        DnsUpdateOutcome asked = classifyDnsAnswer(soa.code, name, options_.key.name);
        asked.answer = QStringLiteral("SOA ") + asked.answer;
        return asked;
    }
    // The zone named in an answer nobody signed could send the update astray.
    if (!soa.code.signedByKey)
        return outcome(
            DnsUpdateResult::Passing,
            QStringLiteral("the answer is not signed with the key %1, so it may not come from the server")
                .arg(keyText(options_.key.name)),
            QStringLiteral("SOA ") + dnsRcodeName(soa.code.rcode));
    ldns_rdf *zone = nullptr;
    for (ldns_rr_list *section : {ldns_pkt_answer(soa.packet.get()), ldns_pkt_authority(soa.packet.get())}) {
        for (size_t i = 0; section && i < ldns_rr_list_rr_count(section) && !zone; ++i) {
            const ldns_rr *rr = ldns_rr_list_rr(section, i);
            if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_SOA)
                zone = ldns_rdf_clone(ldns_rr_owner(rr));
        }
    }
    if (!zone)
        return outcome(DnsUpdateResult::Final,
                       QStringLiteral("the server holds no zone for %1 (no SOA in its answer)").arg(name),
                       QStringLiteral("SOA ") + dnsRcodeName(soa.code.rcode));

    // Every record of the name's type goes, and the one address comes: one message, so the name is never
    // left without an address in between.
    ldns_rr_list *changes = ldns_rr_list_new();
    ldns_rr *remove = ldns_rr_new();
    ldns_rr_set_owner(remove, std::exchange(removedOwner, nullptr));
    ldns_rr_set_ttl(remove, 0);
    ldns_rr_set_type(remove, v4 ? LDNS_RR_TYPE_A : LDNS_RR_TYPE_AAAA);
    ldns_rr_set_class(remove, LDNS_RR_CLASS_ANY);
    ldns_rr_list_push_rr(changes, remove);
    ldns_rr *add = nullptr;
    const QByteArray record = owner + ' ' + QByteArray::number(options_.ttl) + (v4 ? " IN A " : " IN AAAA ") +
                              QByteArray(canonical);
    if (ldns_rr_new_frm_str(&add, record.constData(), 0, nullptr, nullptr) != LDNS_STATUS_OK) {
        ldns_rr_list_deep_free(changes);
        ldns_rdf_deep_free(zone);
        return outcome(DnsUpdateResult::Final, QStringLiteral("'%1' is no DNS name").arg(name));
    }
    ldns_rr_list_push_rr(changes, add);
    Packet updatePacket(ldns_update_pkt_new(zone, LDNS_RR_CLASS_IN, nullptr, changes, nullptr));
    ldns_rr_list_deep_free(changes);
    if (!updatePacket)
        return outcome(DnsUpdateResult::Final, QStringLiteral("the update cannot be put together"));
    const Signed request = sign(updatePacket.get(), options_.key);
    if (!request.error.isEmpty())
        return outcome(DnsUpdateResult::Final, request.error);
    Answered answered = ask(resolved.addresses, request, options_.key, deadline, options_.server);
    if (answered.failed)
        return *answered.failed;
    return classifyDnsAnswer(answered.code, name, options_.key.name);
}

} // namespace wanlog
