#include "notify/dns/rfc2136.h"

#include "common/deadline.h"
#include "common/system_error.h"
#include "net/name_lookup.h"

#include <QRandomGenerator>
#include <QScopeGuard>

#include <ldns/ldns.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

namespace {

using std::chrono::milliseconds;

// How often a wait looks at the stop flag.
constexpr milliseconds kStopSlice{50};
// TSIG's allowed clock difference, as nsupdate and BIND use it.
constexpr uint16_t kFudgeSeconds = 300;
constexpr int kLdnsBadSig = 16;
constexpr int kLdnsBadKey = 17;
constexpr int kLdnsBadTime = 18;

struct PacketFree {
    void operator()(ldns_pkt *p) const { ldns_pkt_free(p); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct CallLimit {
    MonotonicClock::time_point end;
    const std::atomic<bool> *stop;
    milliseconds limit;

    bool stopped() const { return stop && stop->load(); }
    milliseconds left() const {
        return std::max(milliseconds(0),
                        std::chrono::duration_cast<milliseconds>(end - MonotonicClock::now()));
    }
};

// Why an exchange brought no answer.
enum class NoAnswer { None, Timeout, Stopped, Refused, Broken };

struct Exchanged {
    NoAnswer failure = NoAnswer::None;
    QString detail;
    QByteArray answer;
};

// Waits for `events` on fd within the deadline, a slice at a time so a stop is seen soon. 1 ready, 0 time
// up, -1 stopped, -2 poll failed.
int waitFor(int fd, short events, const CallLimit &deadline, MonotonicClock::time_point until) {
    for (;;) {
        if (deadline.stopped())
            return -1;
        const auto now = MonotonicClock::now();
        const auto end = std::min(until, deadline.end);
        if (now >= end)
            return 0;
        const auto slice = std::min(kStopSlice, std::chrono::ceil<milliseconds>(end - now));
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, int(slice.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -2;
        if (rc > 0)
            return 1;
    }
}

QString where(const sockaddr_storage &address) {
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    ::getnameinfo(reinterpret_cast<const sockaddr *>(&address), sizeof address, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return address.ss_family == AF_INET6
               ? QStringLiteral("[%1]:%2").arg(QLatin1String(host), QLatin1String(port))
               : QStringLiteral("%1:%2").arg(QLatin1String(host), QLatin1String(port));
}

socklen_t lengthOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool sameId(const QByteArray &answer, const QByteArray &query) {
    return answer.size() >= 12 && answer.left(2) == query.left(2);
}

// One UDP exchange, the query sent again after 1, 2 and 4 seconds; until `until` at the latest.
Exchanged overUdp(const sockaddr_storage &server, const QByteArray &query, const CallLimit &deadline,
                  MonotonicClock::time_point until) {
    Fd fd(::socket(server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return {NoAnswer::Broken, QStringLiteral("no UDP socket: ") + systemErrorText(errno), {}};
    // Connected, so the kernel hands back an ICMP "port unreachable" as ECONNREFUSED.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&server), lengthOf(server)) != 0)
        return {NoAnswer::Broken, systemErrorText(errno), {}};
    milliseconds resend{1000};
    for (;;) {
        if (::send(fd.get(), query.constData(), size_t(query.size()), 0) < 0 && errno != ECONNREFUSED)
            return {NoAnswer::Broken, systemErrorText(errno), {}};
        const auto next = std::min(until, MonotonicClock::now() + resend);
        resend *= 2;
        for (;;) {
            const int ready = waitFor(fd.get(), POLLIN, deadline, next);
            if (ready == -1)
                return {NoAnswer::Stopped, {}, {}};
            if (ready < 0)
                return {NoAnswer::Broken, systemErrorText(errno), {}};
            if (ready == 0)
                break;
            QByteArray answer(65535, Qt::Uninitialized);
            const ssize_t got = ::recv(fd.get(), answer.data(), size_t(answer.size()), 0);
            if (got < 0) {
                if (errno == ECONNREFUSED)
                    return {NoAnswer::Refused, QStringLiteral("nothing listens on UDP"), {}};
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return {NoAnswer::Broken, systemErrorText(errno), {}};
            }
            answer.truncate(got);
            if (sameId(answer, query))
                return {NoAnswer::None, {}, answer};
        }
        if (MonotonicClock::now() >= until)
            return {deadline.stopped() ? NoAnswer::Stopped : NoAnswer::Timeout, {}, {}};
    }
}

// One TCP exchange: the query and its answer, each after its two-byte length.
Exchanged overTcp(const sockaddr_storage &server, const QByteArray &query, const CallLimit &deadline) {
    Fd fd(::socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return {NoAnswer::Broken, QStringLiteral("no TCP socket: ") + systemErrorText(errno), {}};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&server), lengthOf(server)) != 0 &&
        errno != EINPROGRESS)
        return {errno == ECONNREFUSED ? NoAnswer::Refused : NoAnswer::Broken, systemErrorText(errno), {}};
    const auto failed = [&](int ready) -> Exchanged {
        if (ready == -1)
            return {NoAnswer::Stopped, {}, {}};
        if (ready == 0)
            return {NoAnswer::Timeout, {}, {}};
        return {NoAnswer::Broken, systemErrorText(errno), {}};
    };
    int ready = waitFor(fd.get(), POLLOUT, deadline, deadline.end);
    if (ready != 1)
        return failed(ready);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
        return {error == ECONNREFUSED ? NoAnswer::Refused : NoAnswer::Broken, systemErrorText(error), {}};

    QByteArray out;
    out.append(char(query.size() >> 8)).append(char(query.size() & 0xff)).append(query);
    for (qsizetype done = 0; done < out.size();) {
        ready = waitFor(fd.get(), POLLOUT, deadline, deadline.end);
        if (ready != 1)
            return failed(ready);
        const ssize_t sent =
            ::send(fd.get(), out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return {NoAnswer::Broken, systemErrorText(errno), {}};
        done += std::max<ssize_t>(sent, 0);
    }
    QByteArray in;
    qsizetype wanted = 2;
    while (in.size() < wanted) {
        ready = waitFor(fd.get(), POLLIN, deadline, deadline.end);
        if (ready != 1)
            return failed(ready);
        char buffer[4096];
        const ssize_t got =
            ::recv(fd.get(), buffer, size_t(std::min<qsizetype>(sizeof buffer, wanted - in.size())), 0);
        if (got == 0)
            return {NoAnswer::Broken, QStringLiteral("the server closed the connection"), {}};
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return {NoAnswer::Broken, systemErrorText(errno), {}};
        }
        in.append(buffer, got);
        if (wanted == 2 && in.size() == 2) {
            wanted = 2 + ((uchar(in.at(0)) << 8) | uchar(in.at(1)));
            if (wanted < 2 + 12)
                return {NoAnswer::Broken, QStringLiteral("the answer is too short"), {}};
        }
    }
    return {NoAnswer::None, {}, in.mid(2)};
}

// UDP first, TCP when the answer was cut short, nothing listens on UDP, or UDP brought nothing in the first
// half of the time left (a firewall may pass only one of them).
Exchanged exchange(const sockaddr_storage &server, const QByteArray &query, const CallLimit &deadline) {
    const auto udpUntil = MonotonicClock::now() + deadline.left() / 2;
    Exchanged udp = overUdp(server, query, deadline, udpUntil);
    if (udp.failure == NoAnswer::None) {
        // The header's TC bit: the answer did not fit.
        if (!(uchar(udp.answer.at(2)) & 0x02))
            return udp;
    } else if (udp.failure == NoAnswer::Stopped || udp.failure == NoAnswer::Broken) {
        return udp;
    }
    return overTcp(server, query, deadline);
}

// Every address of the server: written addresses at once, names through the resolver within the deadline.
struct Resolved {
    std::vector<sockaddr_storage> addresses;
    QString error;
    bool stopped = false;
};

Resolved resolve(const QString &server, const CallLimit &deadline) {
    QString host = server;
    QString port = QStringLiteral("53");
    if (server.startsWith(u'[')) {
        const qsizetype close = server.indexOf(u']');
        host = server.mid(1, close - 1);
        if (server.mid(close + 1).startsWith(u':'))
            port = server.mid(close + 2);
    } else if (server.count(u':') == 1) {
        host = server.section(u':', 0, 0);
        port = server.section(u':', 1);
    }
    // A name's lookup may wait on servers of its own: it ends with the call's limit and at its stop.
    const NameLookupResult found = lookUpName({host, port, AF_UNSPEC, SOCK_DGRAM}, Deadline::at(deadline.end),
                                              deadline.limit, [&deadline] { return deadline.stopped(); });
    Resolved resolved;
    resolved.error = found.error;
    resolved.stopped = found.stopped;
    for (const LookedUpAddress &address : found.addresses) {
        sockaddr_storage copy{};
        std::memcpy(&copy, &address.address, address.length);
        resolved.addresses.push_back(copy);
    }
    return resolved;
}

QString rcodeName(int rcode) {
    static const char *const kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                         "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
    if (rcode >= 0 && rcode < int(std::size(kNames)))
        return QLatin1String(kNames[rcode]);
    return QStringLiteral("RCODE %1").arg(rcode);
}

QString answerText(const DnsAnswerCode &code) {
    QString text = rcodeName(code.rcode);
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
             const CallLimit &deadline, const QString &server) {
    Exchanged exchanged{NoAnswer::Timeout, {}, {}};
    QString tried;
    for (const sockaddr_storage &address : servers) {
        exchanged = exchange(address, request.wire, deadline);
        tried = where(address);
        if (exchanged.failure == NoAnswer::None || exchanged.failure == NoAnswer::Stopped ||
            exchanged.failure == NoAnswer::Timeout)
            break;
    }
    switch (exchanged.failure) {
    case NoAnswer::None:
        break;
    case NoAnswer::Stopped:
        return {nullptr, {}, outcome(DnsUpdateResult::Passing, QStringLiteral("given up at the stop"))};
    case NoAnswer::Timeout:
        return {nullptr,
                {},
                outcome(DnsUpdateResult::Passing,
                        QStringLiteral("no answer from %1 within the time limit of %2 s")
                            .arg(server)
                            .arg(double(deadline.limit.count()) / 1000.0))};
    case NoAnswer::Refused:
        return {nullptr,
                {},
                outcome(DnsUpdateResult::Passing,
                        QStringLiteral("%1 refuses the connection: no DNS server listens there").arg(tried))};
    case NoAnswer::Broken:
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
    const CallLimit deadline{MonotonicClock::now() + options_.limit, options_.stop, options_.limit};
    const QByteArray written = address.trimmed().toLatin1();
    unsigned char bytes[sizeof(in6_addr)] = {};
    const bool v4 = ::inet_pton(AF_INET, written.constData(), bytes) == 1;
    const bool v6 = !v4 && ::inet_pton(AF_INET6, written.constData(), bytes) == 1;
    char canonical[INET6_ADDRSTRLEN] = {};
    if (!v4 && !v6)
        return outcome(DnsUpdateResult::Passing,
                       QStringLiteral("'%1' is no IPv4 or IPv6 address").arg(address.trimmed().left(100)));
    ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes, canonical, sizeof canonical);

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

    const Resolved resolved = resolve(options_.server, deadline);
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
            QStringLiteral("SOA ") + rcodeName(soa.code.rcode));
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
                       QStringLiteral("SOA ") + rcodeName(soa.code.rcode));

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
