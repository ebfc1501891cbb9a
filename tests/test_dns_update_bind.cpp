// RFC 2136 updates signed with TSIG against a real BIND 9: the record as the server then holds it, the
// answers of a server that refuses the key, and a server that is down or silent, within the time limit and
// the stop flag.
#include "notify/dns/rfc2136.h"
#include "notify/dns/tsig.h"
#include "tests/support/bind_server.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <ldns/ldns.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;
using namespace std::chrono_literals;

namespace {

class Peers {
public:
    void SetUp() {
        ASSERT_TRUE(bind.ok()) << bind.error().toStdString();
        const TsigKeyRead read = readTsigKeyFile(bind.keyFile());
        ASSERT_TRUE(read.key) << read.error.toStdString();
        key = *read.key;
        const TsigKeyRead readOther = readTsigKeyFile(bind.otherKeyFile());
        ASSERT_TRUE(readOther.key) << readOther.error.toStdString();
        otherKey = *readOther.key;
    }
    void TearDown() {}

    test::BindServer bind;
    TsigKey key;
    TsigKey otherKey;
};

test::ForAllTests<Peers> peers;

Rfc2136Options options(const TsigKey &key, const QString &server = {}) {
    Rfc2136Options o;
    o.server = server.isEmpty() ? peers->bind.server() : server;
    o.key = key;
    o.limit = 10s;
    return o;
}

void expectNoSecret(const DnsUpdateOutcome &outcome, const TsigKey &key) {
    for (const QString &text : {outcome.reason, outcome.answer})
        EXPECT_FALSE(text.contains(QString::fromLatin1(key.secret))) << text.toStdString();
}

// A UDP socket bound to the port that reads nothing: datagrams to it vanish without an ICMP answer.
class SilentUdp {
public:
    explicit SilentUdp(quint16 port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~SilentUdp() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// A front to the server on a port of its own: over UDP it answers every query at once with the query sent
// back cut short (the TC bit), as a server whose answer does not fit a datagram; over TCP it passes the
// bytes on to the real server and back. An update through it lands only if the client falls back to TCP.
class TruncatingFront {
public:
    explicit TruncatingFront(quint16 serverPort) : serverPort_(serverPort) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(tcp_, 4) != 0 ||
            ::getsockname(tcp_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TruncatingFront() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : {tcp_, udp_})
            if (fd >= 0)
                ::close(fd);
    }
    quint16 port() const { return port_; }
    int truncated() const { return truncated_.load(); }
    int passedOn() const { return passedOn_.load(); }

private:
    void serve() {
        while (!stopping_) {
            pollfd fds[] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                char buffer[4096];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got =
                    ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
                if (got >= 12) {
                    buffer[2] = char(buffer[2] | 0x80 | 0x02); // QR and TC
                    ::sendto(udp_, buffer, 12, 0, reinterpret_cast<sockaddr *>(&from), length);
                    ++truncated_;
                }
            }
            if (fds[1].revents & POLLIN)
                relay(::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC));
        }
    }
    void relay(int client) {
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            ++passedOn_;
            for (bool open = true; open && !stopping_;) {
                pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(fds, 2, 50) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    char buffer[4096];
                    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                    open = got > 0 && ::write(fds[1 - i].fd, buffer, size_t(got)) == got;
                }
            }
        }
        if (server >= 0)
            ::close(server);
        ::close(client);
    }

    quint16 serverPort_;
    int tcp_ = -1;
    int udp_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> truncated_{0};
    std::atomic<int> passedOn_{0};
    std::thread thread_;
};

// A front to the server over UDP that passes each query on and each answer back without its TSIG record: the
// server's own words, as a forger without the key could send them. With `soaOnly`, only the answer to the
// question for the zone is stripped, and an update that went out anyway would come back signed.
class UnsignedFront {
public:
    explicit UnsignedFront(quint16 serverPort, bool soaOnly = false)
        : serverPort_(serverPort), soaOnly_(soaOnly) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~UnsignedFront() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    quint16 port() const { return port_; }
    int stripped() const { return stripped_.load(); }
    int queries() const { return queries_.load(); }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
            if (got <= 0)
                continue;
            ++queries_;
            const QByteArray answer = forward(QByteArray(buffer, got));
            if (!answer.isEmpty())
                ::sendto(fd_, answer.constData(), size_t(answer.size()), 0,
                         reinterpret_cast<sockaddr *>(&from), length);
        }
    }
    QByteArray forward(const QByteArray &query) {
        const int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(serverPort_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QByteArray answer(4096, '\0');
        pollfd p{server, POLLIN, 0};
        ssize_t got = -1;
        if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::send(server, query.constData(), size_t(query.size()), 0) == query.size() &&
            ::poll(&p, 1, 5000) == 1)
            got = ::recv(server, answer.data(), size_t(answer.size()), 0);
        ::close(server);
        ldns_pkt *packet = nullptr;
        if (got <= 0 || ldns_wire2pkt(&packet, reinterpret_cast<const uint8_t *>(answer.constData()),
                                      size_t(got)) != LDNS_STATUS_OK)
            return {};
        const ldns_rr_list *question = ldns_pkt_question(packet);
        const bool soa = question && ldns_rr_list_rr_count(question) == 1 &&
                         ldns_rr_get_type(ldns_rr_list_rr(question, 0)) == LDNS_RR_TYPE_SOA;
        ldns_rr *tsig = ldns_pkt_tsig(packet);
        if (tsig && (!soaOnly_ || soa)) {
            ldns_rr_free(tsig);
            ldns_pkt_set_tsig(packet, nullptr);
            ++stripped_;
        }
        uint8_t *wire = nullptr;
        size_t size = 0;
        QByteArray result;
        if (ldns_pkt2wire(&wire, packet, &size) == LDNS_STATUS_OK)
            result = QByteArray(reinterpret_cast<const char *>(wire), qsizetype(size));
        ::free(wire);
        ldns_pkt_free(packet);
        return result;
    }

    quint16 serverPort_;
    bool soaOnly_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> stripped_{0};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

} // namespace

TEST(DnsUpdateBind, AnAnswerWithoutTheKeysSignatureConfirmsNothing) {
    const UnsignedFront front(peers->bind.port());
    ASSERT_NE(front.port(), 0);
    const DnsUpdateOutcome outcome =
        Rfc2136Updater(options(peers->key, QStringLiteral("127.0.0.1:%1").arg(front.port())))
            .update("unsigned.example.test", "192.0.2.13");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Passing) << outcome.reason.toStdString();
    EXPECT_TRUE(outcome.reason.contains("not signed")) << outcome.reason.toStdString();
    EXPECT_GE(front.stripped(), 1);
}

// The zone named in an unsigned answer could send the update astray: no update goes out on its word.
TEST(DnsUpdateBind, AnUnsignedAnswerForTheZoneSendsNoUpdate) {
    const UnsignedFront front(peers->bind.port(), true);
    ASSERT_NE(front.port(), 0);
    const DnsUpdateOutcome outcome =
        Rfc2136Updater(options(peers->key, QStringLiteral("127.0.0.1:%1").arg(front.port())))
            .update("unsigned-soa.example.test", "192.0.2.14");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Passing) << outcome.reason.toStdString();
    EXPECT_TRUE(outcome.reason.contains("not signed")) << outcome.reason.toStdString();
    EXPECT_EQ(front.queries(), 1) << "only the question for the zone";
    EXPECT_EQ(peers->bind.lookUp("unsigned-soa.example.test", "A"), "");
}

// A name that ldns cannot read goes nowhere: not even the question for its zone is sent.
TEST(DnsUpdateBind, ANameLdnsCannotReadIsRefusedBeforeAnythingIsSent) {
    const UnsignedFront front(peers->bind.port());
    ASSERT_NE(front.port(), 0);
    const QString tooLong = QString(70, u'x') + ".example.test";
    const DnsUpdateOutcome outcome =
        Rfc2136Updater(options(peers->key, QStringLiteral("127.0.0.1:%1").arg(front.port())))
            .update(tooLong, "192.0.2.15");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Final) << outcome.reason.toStdString();
    EXPECT_TRUE(outcome.reason.contains("is no DNS name")) << outcome.reason.toStdString();
    EXPECT_EQ(front.queries(), 0);
}

TEST(DnsUpdateBind, ACutShortAnswerOverUdpIsAskedAgainOverTcp) {
    const TruncatingFront front(peers->bind.port());
    ASSERT_NE(front.port(), 0);
    const DnsUpdateOutcome outcome =
        Rfc2136Updater(options(peers->key, QStringLiteral("127.0.0.1:%1").arg(front.port())))
            .update("tcp.example.test", "192.0.2.12");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Confirmed) << outcome.reason.toStdString();
    EXPECT_EQ(peers->bind.lookUp("tcp.example.test", "A"), "192.0.2.12");
    // Both the zone's query and the update went the same way.
    EXPECT_EQ(front.truncated(), 2);
    EXPECT_EQ(front.passedOn(), 2);
}

TEST(DnsUpdateBind, UpdateReplacesTheRecordsOfItsType) {
    Rfc2136Updater updater(options(peers->key));
    // "old" holds two addresses; the update leaves the one.
    const DnsUpdateOutcome outcome = updater.update("old.example.test", "192.0.2.7");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Confirmed) << outcome.reason.toStdString();
    EXPECT_EQ(outcome.answer, "NOERROR");
    EXPECT_EQ(peers->bind.lookUp("old.example.test", "A"), "192.0.2.7");
    EXPECT_EQ(peers->bind.ttlOf("old.example.test", "A"), 60);
    expectNoSecret(outcome, peers->key);

    // A name that did not exist, a TTL of the user's, and the server written as a name.
    Rfc2136Options byName = options(peers->key, QStringLiteral("localhost:%1").arg(peers->bind.port()));
    byName.ttl = 300;
    const DnsUpdateOutcome created = Rfc2136Updater(byName).update("new.example.test", "192.0.2.8");
    EXPECT_EQ(created.result, DnsUpdateResult::Confirmed) << created.reason.toStdString();
    EXPECT_EQ(peers->bind.lookUp("new.example.test", "A"), "192.0.2.8");
    EXPECT_EQ(peers->bind.ttlOf("new.example.test", "A"), 300);
}

TEST(DnsUpdateBind, AnIpv6AddressGoesIntoAaaaAndLeavesTheARecord) {
    Rfc2136Updater updater(options(peers->key));
    ASSERT_EQ(updater.update("dual.example.test", "192.0.2.9").result, DnsUpdateResult::Confirmed);
    const DnsUpdateOutcome outcome = updater.update("dual.example.test", "2001:DB8:0::9");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Confirmed) << outcome.reason.toStdString();
    EXPECT_EQ(peers->bind.lookUp("dual.example.test", "AAAA"), "2001:db8::9");
    EXPECT_EQ(peers->bind.lookUp("dual.example.test", "A"), "192.0.2.9");
}

TEST(DnsUpdateBind, KeysTheServerRefusesAreFinalWithTheirReason) {
    TsigKey wrongSecret = peers->key;
    wrongSecret.secret = QByteArray(32, 'k').toBase64();
    TsigKey unknownName = peers->key;
    unknownName.name = "nobody-key.";
    const struct {
        const char *what;
        TsigKey key;
        const char *name;
        const char *reason; // in the outcome's reason
    } cases[] = {
        {"wrong secret", wrongSecret, "host.example.test", "BADSIG"},
        {"unknown key", unknownName, "host.example.test", "BADKEY"},
        {"key without a grant", peers->otherKey, "host.example.test", "REFUSED"},
        {"name outside every zone", peers->key, "host.elsewhere.test", "refuses"},
    };
    for (const auto &c : cases) {
        const DnsUpdateOutcome outcome = Rfc2136Updater(options(c.key)).update(c.name, "192.0.2.66");
        EXPECT_EQ(outcome.result, DnsUpdateResult::Final) << c.what << ": " << outcome.reason.toStdString();
        EXPECT_TRUE(outcome.reason.contains(c.reason)) << c.what << ": " << outcome.reason.toStdString();
        expectNoSecret(outcome, c.key);
    }
    EXPECT_EQ(peers->bind.lookUp("host.example.test", "A"), "");
}

TEST(DnsUpdateBind, AServerThatIsDownOrSilentIsAPassingFailureWithinTheLimit) {
    const quint16 closed = test::pickFreePort();
    ASSERT_NE(closed, 0);
    const test::SilentPort silentTcp;
    ASSERT_NE(silentTcp.port(), 0);
    const SilentUdp silentUdp(silentTcp.port());
    ASSERT_TRUE(silentUdp.bound());
    const struct {
        const char *what;
        quint16 port;
        const char *reason;
    } cases[] = {
        {"nothing listens", closed, "refuses"},
        {"silent", silentTcp.port(), "no answer"},
    };
    for (const auto &c : cases) {
        Rfc2136Options o = options(peers->key, QStringLiteral("127.0.0.1:%1").arg(c.port));
        o.limit = 2s;
        const auto started = std::chrono::steady_clock::now();
        const DnsUpdateOutcome outcome = Rfc2136Updater(o).update("host.example.test", "192.0.2.10");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.result, DnsUpdateResult::Passing) << c.what;
        EXPECT_TRUE(outcome.reason.contains(c.reason)) << c.what << ": " << outcome.reason.toStdString();
        // The limit holds: generous room for a loaded machine, far below what an unlimited wait would take.
        EXPECT_LT(took, 2s + 8s) << c.what;
    }
}

TEST(DnsUpdateBind, TheStopFlagEndsAWaitingCall) {
    const test::SilentPort silentTcp;
    ASSERT_NE(silentTcp.port(), 0);
    const SilentUdp silentUdp(silentTcp.port());
    ASSERT_TRUE(silentUdp.bound());
    std::atomic<bool> stop{false};
    Rfc2136Options o = options(peers->key, QStringLiteral("127.0.0.1:%1").arg(silentTcp.port()));
    o.limit = 120s;
    o.stop = &stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const DnsUpdateOutcome outcome = Rfc2136Updater(o).update("host.example.test", "192.0.2.11");
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(outcome.result, DnsUpdateResult::Passing);
    EXPECT_TRUE(outcome.reason.contains("stop")) << outcome.reason.toStdString();
    EXPECT_LT(took, 30s);
}
