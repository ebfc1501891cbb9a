#include "notify/dns/transport.h"

#include "common/system_error.h"
#include "net/name_lookup.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace wanlog {

namespace {

using std::chrono::milliseconds;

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

// Waits for `events` on fd within the limit and `until`, a slice at a time so a stop is seen soon. 1 ready,
// 0 time up, -1 stopped, -2 poll failed.
int waitFor(int fd, short events, const DnsCallLimit &limit, MonotonicClock::time_point until) {
    for (;;) {
        if (limit.stopped())
            return -1;
        const auto now = MonotonicClock::now();
        const auto end = std::min(until, limit.end());
        if (now >= end)
            return 0;
        const auto slice = std::min(kDnsStopSlice, std::chrono::ceil<milliseconds>(end - now));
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

socklen_t lengthOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One UDP exchange, the query sent again after 1, 2 and 4 seconds; until `until` at the latest.
DnsExchanged overUdp(const sockaddr_storage &server, const QByteArray &query, const DnsAnswerMatch &match,
                     const DnsCallLimit &limit, MonotonicClock::time_point until) {
    Fd fd(::socket(server.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return {DnsNoAnswer::Broken, QStringLiteral("no UDP socket: ") + systemErrorText(errno), {}};
    // Connected, so the kernel hands back an ICMP "port unreachable" as ECONNREFUSED, and no datagram from
    // another address or port.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&server), lengthOf(server)) != 0)
        return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
    milliseconds resend{1000};
    for (;;) {
        if (::send(fd.get(), query.constData(), size_t(query.size()), 0) < 0 && errno != ECONNREFUSED)
            return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
        const auto next = std::min(until, MonotonicClock::now() + resend);
        resend *= 2;
        for (;;) {
            const int ready = waitFor(fd.get(), POLLIN, limit, next);
            if (ready == -1)
                return {DnsNoAnswer::Stopped, {}, {}};
            if (ready < 0)
                return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
            if (ready == 0)
                break;
            QByteArray answer(65535, Qt::Uninitialized);
            const ssize_t got = ::recv(fd.get(), answer.data(), size_t(answer.size()), 0);
            if (got < 0) {
                if (errno == ECONNREFUSED)
                    return {DnsNoAnswer::Refused, QStringLiteral("nothing listens on UDP"), {}};
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
            }
            answer.truncate(got);
            if (match(answer))
                return {DnsNoAnswer::None, {}, answer};
        }
        if (MonotonicClock::now() >= std::min(until, limit.end()))
            return {limit.stopped() ? DnsNoAnswer::Stopped : DnsNoAnswer::Timeout, {}, {}};
    }
}

// One TCP exchange: the query and its answer, each after its two-byte length. Messages that `match` does
// not take are read past.
DnsExchanged overTcp(const sockaddr_storage &server, const QByteArray &query, const DnsAnswerMatch &match,
                     const DnsCallLimit &limit) {
    Fd fd(::socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return {DnsNoAnswer::Broken, QStringLiteral("no TCP socket: ") + systemErrorText(errno), {}};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&server), lengthOf(server)) != 0 &&
        errno != EINPROGRESS)
        return {
            errno == ECONNREFUSED ? DnsNoAnswer::Refused : DnsNoAnswer::Broken, systemErrorText(errno), {}};
    const auto failed = [&](int ready) -> DnsExchanged {
        if (ready == -1)
            return {DnsNoAnswer::Stopped, {}, {}};
        if (ready == 0)
            return {DnsNoAnswer::Timeout, {}, {}};
        return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
    };
    int ready = waitFor(fd.get(), POLLOUT, limit, limit.end());
    if (ready != 1)
        return failed(ready);
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0)
        return {
            error == ECONNREFUSED ? DnsNoAnswer::Refused : DnsNoAnswer::Broken, systemErrorText(error), {}};

    QByteArray out;
    out.append(char(query.size() >> 8)).append(char(query.size() & 0xff)).append(query);
    for (qsizetype done = 0; done < out.size();) {
        ready = waitFor(fd.get(), POLLOUT, limit, limit.end());
        if (ready != 1)
            return failed(ready);
        const ssize_t sent =
            ::send(fd.get(), out.constData() + done, size_t(out.size() - done), MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
        done += std::max<ssize_t>(sent, 0);
    }
    for (;;) {
        QByteArray in;
        qsizetype wanted = 2;
        while (in.size() < wanted) {
            ready = waitFor(fd.get(), POLLIN, limit, limit.end());
            if (ready != 1)
                return failed(ready);
            char buffer[4096];
            const ssize_t got =
                ::recv(fd.get(), buffer, size_t(std::min<qsizetype>(sizeof buffer, wanted - in.size())), 0);
            if (got == 0)
                return {DnsNoAnswer::Broken, QStringLiteral("the server closed the connection"), {}};
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                return {DnsNoAnswer::Broken, systemErrorText(errno), {}};
            }
            in.append(buffer, got);
            if (wanted == 2 && in.size() == 2) {
                wanted = 2 + ((uchar(in.at(0)) << 8) | uchar(in.at(1)));
                if (wanted < 2 + 12)
                    return {DnsNoAnswer::Broken, QStringLiteral("the answer is too short"), {}};
            }
        }
        const QByteArray answer = in.mid(2);
        if (match(answer))
            return {DnsNoAnswer::None, {}, answer};
    }
}

} // namespace

bool sameDnsId(const QByteArray &answer, const QByteArray &query) {
    return answer.size() >= 12 && query.size() >= 2 && answer.left(2) == query.left(2);
}

DnsExchanged dnsExchange(const sockaddr_storage &server, const QByteArray &query, const DnsAnswerMatch &match,
                         const DnsCallLimit &limit, DnsTcpFallback fallback) {
    // A firewall may pass only one of UDP and TCP: an update then still gets through over the other.
    const bool tcpWhenSilent = fallback == DnsTcpFallback::WhenCutShortOrUdpSilent;
    const auto udpUntil = tcpWhenSilent ? MonotonicClock::now() + limit.left() / 2 : limit.end();
    DnsExchanged udp = overUdp(server, query, match, limit, udpUntil);
    if (udp.failure == DnsNoAnswer::None) {
        // The header's TC bit: the answer did not fit.
        if (!(uchar(udp.answer.at(2)) & 0x02))
            return udp;
    } else if (udp.failure == DnsNoAnswer::Stopped || udp.failure == DnsNoAnswer::Broken || !tcpWhenSilent) {
        return udp;
    }
    return overTcp(server, query, match, limit);
}

DnsServerAddresses resolveDnsServer(const QString &server, const DnsCallLimit &limit) {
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
    const NameLookupResult found = lookUpName({host, port, AF_UNSPEC, SOCK_DGRAM}, limit.deadline,
                                              limit.limit, [&limit] { return limit.stopped(); });
    DnsServerAddresses resolved;
    resolved.error = found.error;
    resolved.stopped = found.stopped;
    for (const LookedUpAddress &address : found.addresses) {
        sockaddr_storage copy{};
        std::memcpy(&copy, &address.address, address.length);
        resolved.addresses.push_back(copy);
    }
    return resolved;
}

QString dnsPeerText(const sockaddr_storage &address) {
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    ::getnameinfo(reinterpret_cast<const sockaddr *>(&address), sizeof address, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    return address.ss_family == AF_INET6
               ? QStringLiteral("[%1]:%2").arg(QLatin1String(host), QLatin1String(port))
               : QStringLiteral("%1:%2").arg(QLatin1String(host), QLatin1String(port));
}

QString dnsRcodeName(int rcode) {
    static const char *const kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                         "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
    if (rcode >= 0 && rcode < int(std::size(kNames)))
        return QLatin1String(kNames[rcode]);
    return QStringLiteral("RCODE %1").arg(rcode);
}

} // namespace wanlog
