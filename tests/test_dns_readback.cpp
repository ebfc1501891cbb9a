// Reading a record back from the zone's own name servers: a real BIND 9 as the primary that takes the
// updates and a real Knot DNS as its secondary, both on loopback. An update read back from both, the
// answers for names with and without records, a record changed with nsupdate behind the program's back,
// the zone's servers found through a resolver, a server that never answers, the stop flag, and replies
// that are not the answer (another name, zone, type or id, or from another port) left aside.
#include "notify/dns/readback.h"
#include "notify/dns/readback_policy.h"
#include "notify/dns/rfc2136.h"
#include "notify/dns/tsig.h"
#include "tests/support/bind_server.h"
#include "tests/support/dns_tools.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/knot_server.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <ldns/ldns.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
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
        ASSERT_TRUE(knot.ok()) << knot.error().toStdString();
        const TsigKeyRead read = readTsigKeyFile(bind.keyFile());
        ASSERT_TRUE(read.key) << read.error.toStdString();
        key = *read.key;
    }
    void TearDown() {}

    // The secondary's port is known before the primary starts, so that the primary can notify it.
    quint16 knotPort = test::pickFreePort();
    test::BindServer bind{knotPort};
    test::KnotServer knot{bind.port(), knotPort};
    TsigKey key;
};

test::ForAllTests<Peers> peers;

DnsUpdateOutcome update(const QString &name, const QString &address) {
    Rfc2136Options options;
    options.server = peers->bind.server();
    options.key = peers->key;
    options.limit = 10s;
    return Rfc2136Updater(options).update(name, address);
}

QStringList bothServers() {
    return {peers->bind.server(), peers->knot.server()};
}

DnsRecordType typeOf(const QString &address) {
    return address.contains(u':') ? DnsRecordType::Aaaa : DnsRecordType::A;
}

// Runs the policy's rounds with real questions to the servers, on the time `now` gives, until it has
// something to say; `advance` moves that time to the next wake-up (sleeping, or setting a test clock).
QList<DnsReadBackEvent> checkUntilSaid(DnsReadBackPolicy &policy,
                                       const std::function<void(MonotonicClock::time_point)> &advance) {
    for (int rounds = 0; rounds < 50; ++rounds) {
        QList<DnsReadBackEvent> events = policy.takeEvents();
        if (!events.isEmpty())
            return events;
        const auto wake = policy.nextWakeUp();
        if (!wake)
            return {};
        advance(*wake);
        for (const DnsReadBackPolicy::Round &round : policy.due()) {
            QList<DnsServerReadBack> answers;
            for (const QString &server : round.servers)
                answers.append({server, queryAddresses(server, round.name, round.type, 5s, nullptr)});
            policy.answered(round, answers);
        }
    }
    return {};
}

// Monotonic time that a test sets.
class TestTime final : public MonotonicSource {
public:
    MonotonicClock::time_point now() const override { return at; }
    MonotonicClock::time_point at = MonotonicClock::now();
};

void sleepUntil(MonotonicClock::time_point when) {
    std::this_thread::sleep_until(when);
}

// A UDP socket bound to a port of its own that answers nothing: queries to it vanish without an ICMP
// answer. It counts the questions it was sent (a query sent again is the same question).
class SilentUdp {
public:
    SilentUdp() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
            thread_ = std::thread([this] { listen(); });
        }
    }
    ~SilentUdp() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    quint16 port() const { return port_; }
    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    int questions() const {
        std::lock_guard lock(mutex_);
        return int(ids_.size());
    }

private:
    void listen() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            unsigned char buffer[4096];
            if (::recv(fd_, buffer, sizeof buffer, 0) >= 2) {
                std::lock_guard lock(mutex_);
                ids_.insert((buffer[0] << 8) | buffer[1]);
            }
        }
    }

    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::set<int> ids_;
    std::thread thread_;
};

// How a responder's first reply differs from the answer.
enum class Wrong {
    Nothing,     // no wrong reply
    OtherName,   // the question (and answer) for another name of the zone
    OtherZone,   // for a name of another zone
    OtherType,   // for the AAAA record
    OtherId,     // the query's id plus one
    NoResponse,  // the QR bit clear: a query, not an answer
    Elsewhere,   // from another port of the same address
    NoAuthority, // the right answer without the AA bit, as a cache would give it
    CutShort,    // over UDP the answer's header alone with the TC bit; the answer over TCP
    Foreign,     // the right answer with a record of another name beside it
};

// A name server of the test's own on a loopback port: to each query it sends the wrong reply first
// (holding 203.0.113.66) and then, when told to, the right one (192.0.2.50, authoritative). Over TCP on
// the same port it sends the right one only.
class ScriptedResponder {
public:
    ScriptedResponder(Wrong wrong, bool thenRight) : wrong_(wrong), thenRight_(thenRight) {
        tcp_ = bound(SOCK_STREAM, &port_);
        fd_ = bound(SOCK_DGRAM, &port_);
        other_ = bound(SOCK_DGRAM, nullptr);
        if (fd_ >= 0 && other_ >= 0 && tcp_ >= 0 && ::listen(tcp_, 4) == 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedResponder() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : {fd_, other_, tcp_})
            if (fd >= 0)
                ::close(fd);
    }
    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    int queries() const { return queries_.load(); }
    int overTcp() const { return overTcp_.load(); }
    // Whether any query it was sent asked for recursion (the RD bit).
    bool recursionAsked() const { return recursionAsked_.load(); }

private:
    // A socket of the type on 127.0.0.1 at *port, or at a free port that *port then holds.
    static int bound(int type, quint16 *port) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port ? *port : 0);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return -1;
        if (port)
            *port = ntohs(address.sin_port);
        return fd;
    }

    // One query over TCP and the right answer, each after its length.
    void answerOverTcp(int client) {
        unsigned char buffer[4096];
        pollfd p{client, POLLIN, 0};
        ssize_t got = 0;
        while (got < 2 && ::poll(&p, 1, 2000) == 1) {
            const ssize_t more = ::recv(client, buffer + got, sizeof buffer - size_t(got), 0);
            if (more <= 0)
                break;
            got += more;
            if (got >= 2 && got < 2 + ((buffer[0] << 8) | buffer[1]))
                continue;
        }
        ldns_pkt *query = nullptr;
        if (got > 2 && ldns_wire2pkt(&query, buffer + 2, size_t(got - 2)) == LDNS_STATUS_OK) {
            ++overTcp_;
            const QByteArray right = reply(query, nullptr, LDNS_RR_TYPE_A, 0, true, true, "192.0.2.50");
            QByteArray framed;
            framed.append(char(right.size() >> 8)).append(char(right.size() & 0xff)).append(right);
            (void)::send(client, framed.constData(), size_t(framed.size()), MSG_NOSIGNAL);
            ldns_pkt_free(query);
        }
        ::close(client);
    }

    // A reply to the query: its id and question unless told otherwise, with one A record.
    static QByteArray reply(const ldns_pkt *query, const char *name, ldns_rr_type type, int idDelta, bool qr,
                            bool aa, const char *address) {
        ldns_pkt *packet = ldns_pkt_new();
        ldns_pkt_set_id(packet, uint16_t(ldns_pkt_id(query) + idDelta));
        ldns_pkt_set_qr(packet, qr);
        ldns_pkt_set_aa(packet, aa);
        ldns_pkt_set_opcode(packet, LDNS_PACKET_QUERY);
        const ldns_rr *asked = ldns_rr_list_rr(ldns_pkt_question(query), 0);
        ldns_rr *question = ldns_rr_new();
        ldns_rr_set_question(question, true);
        ldns_rr_set_owner(question,
                          name ? ldns_dname_new_frm_str(name) : ldns_rdf_clone(ldns_rr_owner(asked)));
        ldns_rr_set_type(question, type);
        ldns_rr_set_class(question, LDNS_RR_CLASS_IN);
        ldns_pkt_push_rr(packet, LDNS_SECTION_QUESTION, question);
        char *owner = ldns_rdf2str(ldns_rr_owner(question));
        ldns_rr *record = nullptr;
        const QByteArray text = QByteArray(owner) + " 60 IN A " + address;
        ::free(owner);
        if (ldns_rr_new_frm_str(&record, text.constData(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
            ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, record);
        uint8_t *wire = nullptr;
        size_t size = 0;
        QByteArray result;
        if (ldns_pkt2wire(&wire, packet, &size) == LDNS_STATUS_OK)
            result = QByteArray(reinterpret_cast<const char *>(wire), qsizetype(size));
        ::free(wire);
        ldns_pkt_free(packet);
        return result;
    }

    void serve() {
        while (!stopping_) {
            pollfd fds[] = {{fd_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (::poll(fds, 2, 50) <= 0)
                continue;
            if (fds[1].revents & POLLIN) {
                const int client = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0)
                    answerOverTcp(client);
            }
            if (!(fds[0].revents & POLLIN))
                continue;
            char buffer[4096];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
            ldns_pkt *query = nullptr;
            if (got <= 0 || ldns_wire2pkt(&query, reinterpret_cast<const uint8_t *>(buffer), size_t(got)) !=
                                LDNS_STATUS_OK)
                continue;
            ++queries_;
            if (ldns_pkt_rd(query))
                recursionAsked_ = true;
            const char *forged = "203.0.113.66";
            QByteArray first;
            int via = fd_;
            switch (wrong_) {
            case Wrong::Nothing:
                break;
            case Wrong::OtherName:
                first = reply(query, "other.example.test.", LDNS_RR_TYPE_A, 0, true, true, forged);
                break;
            case Wrong::OtherZone:
                first = reply(query, "home.elsewhere.test.", LDNS_RR_TYPE_A, 0, true, true, forged);
                break;
            case Wrong::OtherType:
                first = reply(query, nullptr, LDNS_RR_TYPE_AAAA, 0, true, true, forged);
                break;
            case Wrong::OtherId:
                first = reply(query, nullptr, LDNS_RR_TYPE_A, 1, true, true, forged);
                break;
            case Wrong::NoResponse:
                first = reply(query, nullptr, LDNS_RR_TYPE_A, 0, false, true, forged);
                break;
            case Wrong::Elsewhere:
                first = reply(query, nullptr, LDNS_RR_TYPE_A, 0, true, true, forged);
                via = other_;
                break;
            case Wrong::NoAuthority:
                first = reply(query, nullptr, LDNS_RR_TYPE_A, 0, true, false, forged);
                break;
            case Wrong::Foreign: {
                first = reply(query, nullptr, LDNS_RR_TYPE_A, 0, true, true, "192.0.2.50");
                ldns_pkt *both = nullptr;
                ldns_rr *record = nullptr;
                if (ldns_wire2pkt(&both, reinterpret_cast<const uint8_t *>(first.constData()),
                                  size_t(first.size())) == LDNS_STATUS_OK &&
                    ldns_rr_new_frm_str(&record, "other.example.test. 60 IN A 203.0.113.66", 0, nullptr,
                                        nullptr) == LDNS_STATUS_OK) {
                    ldns_pkt_push_rr(both, LDNS_SECTION_ANSWER, record);
                    uint8_t *wire = nullptr;
                    size_t size = 0;
                    if (ldns_pkt2wire(&wire, both, &size) == LDNS_STATUS_OK)
                        first = QByteArray(reinterpret_cast<const char *>(wire), qsizetype(size));
                    ::free(wire);
                }
                ldns_pkt_free(both);
                break;
            }
            case Wrong::CutShort:
                first = reply(query, nullptr, LDNS_RR_TYPE_A, 0, true, true, forged);
                first.truncate(12);
                first[2] = char(first[2] | 0x02);
                break;
            }
            if (!first.isEmpty())
                ::sendto(via, first.constData(), size_t(first.size()), 0, reinterpret_cast<sockaddr *>(&from),
                         length);
            if (thenRight_) {
                const QByteArray right = reply(query, nullptr, LDNS_RR_TYPE_A, 0, true, true, "192.0.2.50");
                ::sendto(fd_, right.constData(), size_t(right.size()), 0, reinterpret_cast<sockaddr *>(&from),
                         length);
            }
            ldns_pkt_free(query);
        }
    }

    Wrong wrong_;
    bool thenRight_;
    int fd_ = -1;
    int other_ = -1;
    int tcp_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queries_{0};
    std::atomic<int> overTcp_{0};
    std::atomic<bool> recursionAsked_{false};
    std::thread thread_;
};

// A resolver of the test's own on a loopback port: to each query it sends what `answer` makes of it, in
// zone file lines of the answer and authority sections, with the query's id and question.
class ScriptedResolver {
public:
    struct Reply {
        QList<QByteArray> answer;
        QList<QByteArray> authority;
    };
    explicit ScriptedResolver(std::function<Reply(ldns_rr_type)> answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~ScriptedResolver() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    QString server() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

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
            ldns_pkt *query = nullptr;
            if (got <= 0 || ldns_wire2pkt(&query, reinterpret_cast<const uint8_t *>(buffer), size_t(got)) !=
                                LDNS_STATUS_OK)
                continue;
            const ldns_rr *asked = ldns_rr_list_rr(ldns_pkt_question(query), 0);
            const Reply reply = answer_(ldns_rr_get_type(asked));
            ldns_pkt *packet = ldns_pkt_new();
            ldns_pkt_set_id(packet, ldns_pkt_id(query));
            ldns_pkt_set_qr(packet, true);
            ldns_pkt_set_rd(packet, ldns_pkt_rd(query));
            ldns_pkt_set_ra(packet, true);
            ldns_pkt_push_rr(packet, LDNS_SECTION_QUESTION, ldns_rr_clone(asked));
            const auto push = [packet](ldns_pkt_section section, const QList<QByteArray> &lines) {
                for (const QByteArray &line : lines) {
                    ldns_rr *record = nullptr;
                    if (ldns_rr_new_frm_str(&record, line.constData(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
                        ldns_pkt_push_rr(packet, section, record);
                }
            };
            push(LDNS_SECTION_ANSWER, reply.answer);
            push(LDNS_SECTION_AUTHORITY, reply.authority);
            uint8_t *wire = nullptr;
            size_t size = 0;
            if (ldns_pkt2wire(&wire, packet, &size) == LDNS_STATUS_OK)
                ::sendto(fd_, wire, size, 0, reinterpret_cast<sockaddr *>(&from), length);
            ::free(wire);
            ldns_pkt_free(packet);
            ldns_pkt_free(query);
        }
    }

    std::function<Reply(ldns_rr_type)> answer_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace

TEST(DnsReadBack, AnUpdateIsConfirmedByBothNameServers) {
    for (const QString &address : {QStringLiteral("192.0.2.48"), QStringLiteral("2001:db8::48")}) {
        const DnsUpdateOutcome outcome = update("home.example.test", address);
        ASSERT_EQ(outcome.result, DnsUpdateResult::Confirmed) << outcome.reason.toStdString();
        // The primary holds it at once.
        const DnsReadBack primary =
            queryAddresses(peers->bind.server(), "home.example.test", typeOf(address), 5s, nullptr);
        EXPECT_TRUE(primary.answered) << primary.error.toStdString();
        EXPECT_EQ(primary.addresses, QStringList{address});
        EXPECT_EQ(primary.rcode, 0);
        EXPECT_EQ(primary.from, peers->bind.server());
        // Both, once the secondary has the change: the policy's rounds on the real clock.
        DnsReadBackPolicy policy({60s, 3600s, 2});
        policy.updated("home.example.test", address, bothServers());
        const QList<DnsReadBackEvent> events = checkUntilSaid(policy, sleepUntil);
        ASSERT_EQ(events.size(), 1) << address.toStdString();
        EXPECT_EQ(events[0].kind, DnsReadBackEvent::Kind::Confirmed)
            << address.toStdString() << ": "
            << (events[0].answers.isEmpty() ? ""
                                            : dnsReadBackText(events[0].answers[0].answer).toStdString());
        EXPECT_EQ(events[0].servers, 2);
        EXPECT_EQ(peers->knot.lookUp("home.example.test", address.contains(':') ? "AAAA" : "A"), address);
    }
}

TEST(DnsReadBack, WhatEachServerAnswersForNamesWithAndWithoutRecords) {
    ASSERT_EQ(update("listed.example.test", "192.0.2.49").result, DnsUpdateResult::Confirmed);
    ASSERT_TRUE(test::waitWithoutEvents(
        [] { return peers->knot.lookUp("listed.example.test", "A") == "192.0.2.49"; }, 20000));
    const struct {
        const char *name;
        DnsRecordType type;
        bool answered;
        QStringList addresses;
        int rcode;
        const char *error; // in the error, with the server's name
    } cases[] = {
        {"listed.example.test", DnsRecordType::A, true, {"192.0.2.49"}, 0, ""},
        // DNS names do not care for case.
        {"Listed.EXAMPLE.test.", DnsRecordType::A, true, {"192.0.2.49"}, 0, ""},
        {"old.example.test", DnsRecordType::A, true, {"198.51.100.1", "198.51.100.2"}, 0, ""},
        {"ns2.example.test", DnsRecordType::Aaaa, true, {"::1"}, 0, ""},
        {"listed.example.test", DnsRecordType::Aaaa, true, {}, 0, ""},
        {"missing.example.test", DnsRecordType::A, true, {}, 3, ""},
        // Neither holds a zone for it.
        {"host.elsewhere.test", DnsRecordType::A, false, {}, 5, "answered REFUSED"},
        {"bad..example.test", DnsRecordType::A, false, {}, -1, "is no DNS name"},
    };
    for (const QString &server : bothServers()) {
        for (const auto &c : cases) {
            const DnsReadBack answer = queryAddresses(server, c.name, c.type, 5s, nullptr);
            const std::string what = server.toStdString() + " " + c.name;
            EXPECT_EQ(answer.answered, c.answered) << what << ": " << answer.error.toStdString();
            EXPECT_EQ(answer.addresses, c.addresses) << what;
            EXPECT_EQ(answer.rcode, c.rcode) << what;
            if (*c.error == '\0') {
                EXPECT_TRUE(answer.error.isEmpty()) << what << ": " << answer.error.toStdString();
            } else {
                EXPECT_TRUE(answer.error.contains(c.error)) << what << ": " << answer.error.toStdString();
                if (c.rcode >= 0) {
                    EXPECT_TRUE(answer.error.contains(server)) << what << ": " << answer.error.toStdString();
                }
            }
        }
    }
}

TEST(DnsReadBack, ARecordChangedBehindTheProgramsBackIsFoundAndMended) {
    const QString name = QStringLiteral("drift.example.test");
    ASSERT_EQ(update(name, "198.51.100.7").result, DnsUpdateResult::Confirmed);
    ASSERT_TRUE(
        test::waitWithoutEvents([&] { return peers->knot.lookUp(name, "A") == "198.51.100.7"; }, 20000));
    // The policy on a test clock: an hour passes at once.
    TestTime time;
    MonotonicClock::time_point &now = time.at;
    const auto setClock = [&now](MonotonicClock::time_point when) { now = std::max(now, when); };
    DnsReadBackPolicy policy({10s, 3600s, 2}, time);
    policy.updated(name, "198.51.100.7", bothServers());
    QList<DnsReadBackEvent> events = checkUntilSaid(policy, setClock);
    ASSERT_EQ(events.size(), 1);
    ASSERT_EQ(events[0].kind, DnsReadBackEvent::Kind::Confirmed);
    const auto confirmed = now;

    // Someone else changes the record.
    ASSERT_TRUE(test::runNsupdate(peers->bind.port(), peers->bind.keyFile(),
                                  "update delete drift.example.test A\n"
                                  "update add drift.example.test 60 A 203.0.113.4"));
    ASSERT_TRUE(
        test::waitWithoutEvents([&] { return peers->knot.lookUp(name, "A") == "203.0.113.4"; }, 20000));
    // Within one interval the check finds it and says so.
    events = checkUntilSaid(policy, setClock);
    EXPECT_LE(now - confirmed, 3600s);
    ASSERT_EQ(events.size(), 1);
    const DnsReadBackEvent &drift = events[0];
    ASSERT_EQ(drift.kind, DnsReadBackEvent::Kind::Drifted);
    ASSERT_TRUE(drift.updateAgain);
    ASSERT_EQ(drift.answers.size(), 1);
    EXPECT_EQ(QStringLiteral("DNS: %1 answered %2 instead of %3; updated again")
                  .arg(drift.name, dnsReadBackText(drift.answers[0].answer), drift.address),
              "DNS: drift.example.test answered 203.0.113.4 instead of 198.51.100.7; updated again");

    // Mended as the channel would: updated again, and confirmed again by both.
    ASSERT_EQ(update(drift.name, drift.address).result, DnsUpdateResult::Confirmed);
    ASSERT_TRUE(
        test::waitWithoutEvents([&] { return peers->knot.lookUp(name, "A") == "198.51.100.7"; }, 20000));
    policy.updated(drift.name, drift.address, bothServers());
    events = checkUntilSaid(policy, setClock);
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, DnsReadBackEvent::Kind::Confirmed);
    EXPECT_EQ(peers->bind.lookUp(name, "A"), "198.51.100.7");
}

TEST(DnsReadBack, AnUpdateThatNoServerShowsIsSentAgainAndThenReported) {
    // The server said yes, but the record holds another address: as a provider that answers "good" and
    // changes nothing.
    const QString name = QStringLiteral("liar.example.test");
    ASSERT_TRUE(test::runNsupdate(peers->bind.port(), peers->bind.keyFile(),
                                  "update add liar.example.test 60 A 203.0.113.9"));
    TestTime time;
    MonotonicClock::time_point &now = time.at;
    const auto setClock = [&now](MonotonicClock::time_point when) { now = std::max(now, when); };
    DnsReadBackPolicy policy({10s, 3600s, 2}, time);
    std::vector<DnsReadBackEvent::Kind> kinds;
    for (int sent = 0; sent < 5; ++sent) {
        policy.updated(name, "198.51.100.9", {peers->bind.server()});
        const QList<DnsReadBackEvent> events = checkUntilSaid(policy, setClock);
        ASSERT_EQ(events.size(), 1);
        kinds.push_back(events[0].kind);
        ASSERT_EQ(events[0].answers.size(), 1);
        EXPECT_EQ(events[0].answers[0].server, peers->bind.server());
        EXPECT_EQ(dnsReadBackText(events[0].answers[0].answer), "203.0.113.9");
        if (!events[0].updateAgain)
            break;
    }
    EXPECT_EQ(kinds, std::vector<DnsReadBackEvent::Kind>({DnsReadBackEvent::Kind::Disagrees,
                                                          DnsReadBackEvent::Kind::Disagrees,
                                                          DnsReadBackEvent::Kind::NotTaken}));
}

TEST(DnsReadBack, TheZonesNameServersAreFoundThroughTheResolver) {
    const std::vector<std::pair<QString, QStringList>> expected{
        {"ns.example.test", {"127.0.0.1"}},
        {"ns2.example.test", {"127.0.0.1", "[::1]"}},
    };
    for (const QString &resolver : bothServers()) {
        for (const char *name : {"home.example.test", "example.test", "Deep.Below.Example.Test."}) {
            const DnsNameServersFound found = authoritativeServers(name, 10s, nullptr, {resolver});
            const std::string what = resolver.toStdString() + " " + name;
            EXPECT_TRUE(found.error.isEmpty()) << what << ": " << found.error.toStdString();
            EXPECT_EQ(found.zone, "example.test") << what;
            ASSERT_EQ(found.servers.size(), expected.size()) << what;
            for (size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(found.servers[i].name, expected[i].first) << what;
                EXPECT_EQ(found.servers[i].addresses, expected[i].second) << what;
            }
        }
        const DnsNameServersFound none =
            authoritativeServers("host.elsewhere.test", 10s, nullptr, {resolver});
        EXPECT_TRUE(none.servers.empty());
        EXPECT_TRUE(none.error.contains("REFUSED")) << none.error.toStdString();
    }
    // A resolver's answer is taken for what it says about the name asked only: the SOA of a zone that does
    // not hold the name (after a CNAME, say) names no zone of it, and NS records of another name no server.
    const QByteArray soa =
        "elsewhere.test. 60 IN SOA ns.elsewhere.test. admin.elsewhere.test. 1 3600 600 86400 60";
    const ScriptedResolver otherZone([&](ldns_rr_type) {
        return ScriptedResolver::Reply{{"home.example.test. 60 IN CNAME home.elsewhere.test."}, {soa}};
    });
    const DnsNameServersFound noZone =
        authoritativeServers("home.example.test", 5s, nullptr, {otherZone.server()});
    EXPECT_TRUE(noZone.error.contains("knows no zone that holds home.example.test"))
        << noZone.error.toStdString();
    const ScriptedResolver otherServers([&](ldns_rr_type type) {
        if (type == LDNS_RR_TYPE_SOA)
            return ScriptedResolver::Reply{
                {}, {"example.test. 60 IN SOA ns.example.test. a.example.test. 1 2 3 4 5"}};
        return ScriptedResolver::Reply{{"sub.example.test. 60 IN NS ns.elsewhere.test."}, {}};
    });
    const DnsNameServersFound noServers =
        authoritativeServers("home.example.test", 5s, nullptr, {otherServers.server()});
    EXPECT_TRUE(noServers.error.contains("knows no name server of example.test"))
        << noServers.error.toStdString();

    // A resolver that never answers costs its share of the time once; the next one is then asked first.
    const SilentUdp silent;
    ASSERT_NE(silent.port(), 0);
    const DnsNameServersFound found =
        authoritativeServers("home.example.test", 8s, nullptr, {silent.server(), peers->bind.server()});
    EXPECT_TRUE(found.error.isEmpty()) << found.error.toStdString();
    EXPECT_EQ(found.servers.size(), 2u);
    EXPECT_EQ(found.servers.back().addresses, expected.back().second);
    EXPECT_GE(found.took, 3500ms);
    EXPECT_EQ(silent.questions(), 1);

    // A name server is asked at each of its addresses in turn; the first never answers.
    const DnsNameServer server{"ns.example.test", {silent.server(), peers->bind.server()}};
    const DnsReadBack answer = queryAddresses(server, "old.example.test", DnsRecordType::A, 4s, nullptr);
    EXPECT_TRUE(answer.answered) << answer.error.toStdString();
    EXPECT_EQ(answer.from, peers->bind.server());
    EXPECT_EQ(answer.addresses, QStringList({"198.51.100.1", "198.51.100.2"}));
}

TEST(DnsReadBack, AServerOrResolverThatNeverAnswersEndsAtTheLimitAndAtTheStop) {
    const SilentUdp silent;
    ASSERT_NE(silent.port(), 0);
    const QString where = silent.server();
    const struct {
        const char *what;
        std::function<std::pair<QString, std::chrono::milliseconds>(const std::atomic<bool> *,
                                                                    std::chrono::milliseconds)>
            call; // the error and the time taken
    } cases[] = {
        {"query",
         [&](const std::atomic<bool> *stop, std::chrono::milliseconds limit) {
             const DnsReadBack answer =
                 queryAddresses(where, "home.example.test", DnsRecordType::A, limit, stop);
             EXPECT_FALSE(answer.answered);
             EXPECT_EQ(answer.stopped, stop != nullptr);
             return std::pair{answer.error, answer.took};
         }},
        {"finding the servers",
         [&](const std::atomic<bool> *stop, std::chrono::milliseconds limit) {
             const DnsNameServersFound found =
                 authoritativeServers("home.example.test", limit, stop, {where});
             EXPECT_TRUE(found.servers.empty());
             EXPECT_EQ(found.stopped, stop != nullptr);
             return std::pair{found.error, found.took};
         }},
    };
    for (const auto &c : cases) {
        // At the limit, and not before it: the server is asked again meanwhile, and nothing else ends it.
        const auto started = MonotonicClock::now();
        const auto [error, took] = c.call(nullptr, 1500ms);
        const auto elapsed = MonotonicClock::now() - started;
        EXPECT_TRUE(error.contains("no answer from")) << c.what << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(where)) << c.what << ": " << error.toStdString();
        EXPECT_TRUE(error.contains("1.5 s")) << c.what << ": " << error.toStdString();
        EXPECT_GE(took, 1400ms) << c.what;
        EXPECT_LT(elapsed, 1500ms + 8s) << c.what;

        // A stop ends a long wait.
        std::atomic<bool> stop{false};
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(300ms);
            stop = true;
        });
        const auto stopStarted = MonotonicClock::now();
        const auto [stopError, stopTook] = c.call(&stop, 120s);
        const auto stopElapsed = MonotonicClock::now() - stopStarted;
        stopper.join();
        EXPECT_TRUE(stopError.contains("stop")) << c.what << ": " << stopError.toStdString();
        EXPECT_LT(stopElapsed, 30s) << c.what;
    }
}

TEST(DnsReadBack, OnlyTheAnswerToTheQuestionAskedFromTheServerAskedIsTaken) {
    const struct {
        const char *what;
        Wrong wrong;
    } cases[] = {
        {"another name", Wrong::OtherName}, {"another zone", Wrong::OtherZone},
        {"another type", Wrong::OtherType}, {"another id", Wrong::OtherId},
        {"no response", Wrong::NoResponse}, {"another port", Wrong::Elsewhere},
    };
    for (const auto &c : cases) {
        // The wrong reply first, then the answer: the answer is taken.
        {
            const ScriptedResponder responder(c.wrong, true);
            const DnsReadBack answer =
                queryAddresses(responder.server(), "home.example.test", DnsRecordType::A, 5s, nullptr);
            EXPECT_TRUE(answer.answered) << c.what << ": " << answer.error.toStdString();
            EXPECT_EQ(answer.addresses, QStringList{"192.0.2.50"}) << c.what;
            // Asked directly: a name server is not to ask others on the program's behalf.
            EXPECT_FALSE(responder.recursionAsked()) << c.what;
            EXPECT_EQ(responder.overTcp(), 0) << c.what;
        }
        // Only the wrong reply: nothing is taken, and the wait goes on to the limit.
        {
            const ScriptedResponder responder(c.wrong, false);
            const DnsReadBack answer =
                queryAddresses(responder.server(), "home.example.test", DnsRecordType::A, 1500ms, nullptr);
            EXPECT_FALSE(answer.answered) << c.what;
            EXPECT_TRUE(answer.addresses.isEmpty()) << c.what;
            EXPECT_TRUE(answer.error.contains("no answer from"))
                << c.what << ": " << answer.error.toStdString();
            EXPECT_GE(answer.took, 1400ms) << c.what;
            EXPECT_GE(responder.queries(), 1) << c.what;
        }
    }
    // A record of another name in the answer is no address of the name.
    const ScriptedResponder foreign(Wrong::Foreign, false);
    const DnsReadBack own =
        queryAddresses(foreign.server(), "home.example.test", DnsRecordType::A, 5s, nullptr);
    EXPECT_TRUE(own.answered) << own.error.toStdString();
    EXPECT_EQ(own.addresses, QStringList{"192.0.2.50"});

    // An answer cut short over UDP is asked again over TCP, and what comes there is taken.
    const ScriptedResponder cutShort(Wrong::CutShort, false);
    const DnsReadBack whole =
        queryAddresses(cutShort.server(), "home.example.test", DnsRecordType::A, 5s, nullptr);
    EXPECT_TRUE(whole.answered) << whole.error.toStdString();
    EXPECT_EQ(whole.addresses, QStringList{"192.0.2.50"});
    EXPECT_EQ(cutShort.overTcp(), 1);

    // The right question answered without authority (a cache, or a server that does not hold the zone) is
    // an answer, but no read-back.
    const ScriptedResponder cache(Wrong::NoAuthority, false);
    const DnsReadBack answer =
        queryAddresses(cache.server(), "home.example.test", DnsRecordType::A, 5s, nullptr);
    EXPECT_FALSE(answer.answered);
    EXPECT_TRUE(answer.addresses.isEmpty());
    EXPECT_TRUE(answer.error.contains("without authority")) << answer.error.toStdString();
}
