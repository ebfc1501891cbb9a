#include "core/monitor.h"
#include "notify/launch/program_launch.h"
#include "notify/mqtt/mqtt_channel.h"
#include "notify/mqtt/mqtt_connection.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <filesystem>
#include <memory>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;
using namespace std::chrono_literals;
using wanlog::test::FakeClock;
using wanlog::test::hasPacket;
using wanlog::test::MosquittoBroker;
using wanlog::test::MosquittoEnvironment;
using wanlog::test::MosquittoSubscriber;
using wanlog::test::ScriptedBroker;

namespace {

const test::ForAllTests<MosquittoEnvironment> mosquitto;

constexpr quint8 kConnect = 0x10;
constexpr quint8 kPublish = 0x30;
constexpr quint8 kPingReq = 0xC0;
constexpr quint8 kDisconnect = 0xE0;

// Runs the event loop until the condition holds or the (generous) limit passes.
template <class Pred> bool processUntil(Pred done, int timeoutMs = 10000) {
    return test::waitFor(done, timeoutMs);
}

// Every event posted before this call has been handled when it returns.
void drainPostedEvents() {
    bool reached = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    processUntil([&] { return reached; });
}

QByteArray mqttString(const QByteArray &s) {
    return QByteArray(1, char(s.size() >> 8)) + char(s.size() & 0xFF) + s;
}

QByteArray executablePath() {
    return QByteArray::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string());
}

// ---------------------------------------------------------------------------------------------------------
// Packet bytes

TEST(MqttPackets, RemainingLengthAtEveryByteBoundary) {
    const struct {
        qint64 length;
        QByteArray bytes;
    } cases[] = {
        {0, QByteArray("\x00", 1)},
        {127, "\x7F"},
        {128, "\x80\x01"},
        {16383, "\xFF\x7F"},
        {16384, QByteArray("\x80\x80\x01")},
        {2097151, "\xFF\xFF\x7F"},
        {2097152, "\x80\x80\x80\x01"},
        {268435455, "\xFF\xFF\xFF\x7F"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mqtt::remainingLength(c.length), c.bytes) << c.length;
    EXPECT_THROW(mqtt::remainingLength(268435456), MqttEncodeError);
    EXPECT_THROW(mqtt::lengthPrefixed(QByteArray(65536, 'x')), MqttEncodeError);
    EXPECT_EQ(mqtt::lengthPrefixed(QByteArray(65535, 'x')).left(2), "\xFF\xFF");
}

TEST(MqttPackets, IncomingLengthsOfFiveBytesAreMalformed) {
    const struct {
        QByteArray input;
        mqtt::Take expected;
    } cases[] = {
        {QByteArray("\x20\x02\x00\x00", 4), mqtt::Take::Packet},
        {QByteArray("\x30\xFF\xFF\xFF", 4), mqtt::Take::NeedMore}, // a fourth length byte may follow
        {QByteArray("\x30\x80\x80\x80\x80\x00", 6), mqtt::Take::Malformed},
        {QByteArray("\x30\x80\x80\x80\x80", 5), mqtt::Take::Malformed},
    };
    for (const auto &c : cases) {
        QByteArray input = c.input;
        mqtt::IncomingPacket packet;
        EXPECT_EQ(mqtt::takePacket(input, packet), c.expected) << c.input.toHex().constData();
    }
}

// Every test sets timings of its own; these are the ones a real run gets.
TEST(MqttTimings, TheMonitorUsesTheDesignedDefaults) {
    const MqttTimings timings = MonitorOptions{}.mqttTimings;
    EXPECT_EQ(timings.connectLimit, 1000ms);
    EXPECT_EQ(timings.sendReceiveLimit, 1000ms);
    EXPECT_EQ(timings.keepAliveTick, 8000ms);
    EXPECT_EQ(timings.keepAliveLimit, 32000ms);
}

TEST(MqttPackets, LongPublishCarriesATwoByteLength) {
    const QByteArray payload(200, 'p');
    const QByteArray packet = mqtt::publishPacket("t", payload);
    // 3 topic bytes + 200 payload bytes = 203 = 0xCB 0x01
    EXPECT_EQ(packet.left(6), QByteArray("\x30\xCB\x01\x00\x01t", 6));
    EXPECT_EQ(packet.mid(6), payload);
}

// ---------------------------------------------------------------------------------------------------------
// The connection on its own, against the scripted broker

class Connection : public testing::Test {
protected:
    static MqttTimings fast() {
        MqttTimings t;
        t.keepAliveTick = 100ms;
        t.keepAliveLimit = 400ms;
        return t;
    }
    std::unique_ptr<MqttConnection> make(quint16 port, MqttTimings timings = {}) {
        auto c = std::make_unique<MqttConnection>(QStringLiteral("127.0.0.1"), port, timings);
        c->setClientId("id");
        QObject::connect(c.get(), &MqttConnection::connAck, [this](MqttConnection *sender, int rc) {
            acks.append({sender, rc});
            ackThreads.append(QThread::currentThread());
        });
        QObject::connect(c.get(), &MqttConnection::closed, [this] { ++closedCount; });
        return c;
    }
    QList<QPair<MqttConnection *, int>> acks;
    QList<QThread *> ackThreads;
    int closedCount = 0;
};

TEST_F(Connection, UnreachableBrokerIsAFalseConnect) {
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("no-such-host.invalid")}) {
        MqttConnection c(host, test::pickFreePort());
        EXPECT_THROW(c.connectToBroker(), MqttUnreachable) << host.toStdString();
        EXPECT_FALSE(c.isOpen());
    }
    MqttConnection badPort(QStringLiteral("127.0.0.1"), 0);
    EXPECT_THROW(badPort.connectToBroker(), MqttUnreachable);
}

TEST_F(Connection, HostNamesResolve) {
    ScriptedBroker broker;
    MqttConnection c(QStringLiteral("localhost"), broker.port());
    c.setClientId("id");
    ASSERT_NO_THROW(c.connectToBroker());
    const auto conn = broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    EXPECT_TRUE(hasPacket(conn, kConnect));
    // The connection's thread is a worker of its own name, as "top -H" shows it, while the connection lasts.
    const auto threadNames = [] {
        QStringList names;
        for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
            QFile comm(QString::fromStdString((task.path() / "comm").string()));
            if (comm.open(QIODevice::ReadOnly))
                names.append(QString::fromUtf8(comm.readAll().trimmed()));
        }
        return names;
    };
    EXPECT_EQ(threadNames().count(QStringLiteral("wanlog-mqtt")), 1) << threadNames().join(' ').toStdString();
    c.disconnectFromBroker();
    EXPECT_EQ(threadNames().count(QStringLiteral("wanlog-mqtt")), 0) << "the thread ends with the connection";
}

TEST_F(Connection, Ipv6AddressConnects) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    {
        MqttConnection c(QStringLiteral("::1"), ntohs(address.sin6_port));
        c.setClientId("id");
        ASSERT_NO_THROW(c.connectToBroker());
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer, 0);
        char first = 0;
        EXPECT_EQ(::recv(peer, &first, 1, 0), 1);
        EXPECT_EQ(quint8(first), kConnect);
        ::close(peer);
    }
    ::close(fd);
}

TEST_F(Connection, ConnectGivesUpAtItsLimit) {
    // A listener whose backlog is full drops further handshakes, as a host that never answers would.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    MqttTimings timings;
    timings.connectLimit = 200ms;
    MqttConnection c(QStringLiteral("127.0.0.1"), ntohs(address.sin_port), timings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(c.connectToBroker(), MqttUnreachable);
    // It waited for about its limit (the wait is counted in whole milliseconds), and without a limit of its
    // own the system would retry for minutes.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ::close(filler);
    ::close(fd);
}

TEST_F(Connection, ConnAckArrivesThroughTheOwnersEventQueueOnce) {
    ScriptedBroker broker({.connAck = true, .returnCode = 4});
    auto c = make(broker.port());
    ASSERT_NO_THROW(c->connectToBroker());
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    // A second CONNACK is no second event.
    ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
    // The broker goes away behind them: once the network thread has ended, it has read both and queued
    // whatever it raised.
    broker.hangUp(0);
    ASSERT_TRUE(test::waitWithoutEvents([&] { return !c->isOpen(); }));
    EXPECT_TRUE(acks.isEmpty()) << "raised while the running handler had not returned";
    drainPostedEvents();
    ASSERT_EQ(acks.size(), 1);
    EXPECT_EQ(acks[0].first, c.get());
    EXPECT_EQ(acks[0].second, 4);
    EXPECT_EQ(ackThreads[0], QThread::currentThread());
}

TEST_F(Connection, PublishLeavesBeforeDisconnectAndThreadEnds) {
    ScriptedBroker broker({.connAck = true});
    auto c = make(broker.port());
    ASSERT_NO_THROW(c->connectToBroker());
    ASSERT_TRUE(processUntil([&] { return !acks.isEmpty(); }));
    c->publish("a/b", "x");
    c->disconnectFromBroker();
    EXPECT_FALSE(c->isOpen());
    const auto conn = broker.waitFor(0, [](const auto &c) { return hasPacket(c, kDisconnect); });
    ASSERT_EQ(conn.packets.size(), 3);
    EXPECT_EQ(conn.packets[1].raw, QByteArray("\x30\x06\x00\x03"
                                              "a/bx",
                                              8));
    EXPECT_EQ(conn.packets[2].raw, QByteArray("\xE0\x00", 2));
    drainPostedEvents();
    EXPECT_EQ(closedCount, 1);
    // After the disconnect nothing goes out any more.
    c->publish("a/b", "late");
    c->disconnectFromBroker();
    // Once the broker has seen the connection close, it has every byte the client sent on it.
    const auto closed = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_TRUE(closed.ended);
    EXPECT_EQ(closed.packets.size(), 3);
}

// How a connection ended, as the broker ended it. Only a broker that accepted the login and then dropped
// the connection before it had read everything took it away (another client with the same identifier,
// with mosquitto): the message may be lost. A refusal, a broker gone before its CONNACK and a clean end are
// no such thing.
TEST_F(Connection, TheCloseReasonTellsABrokerThatTookTheConnectionAway) {
    enum class Broker { HangsUpAfterConnAck, HangsUpBeforeConnAck, ResetsOnPublish, ClosesAfterDisconnect };
    const struct {
        const char *name;
        test::BrokerScript script;
        Broker broker;
        MqttCloseReason reason;
    } cases[] = {
        {"accepted, then hung up before the PUBLISH",
         {},
         Broker::HangsUpAfterConnAck,
         MqttCloseReason::TakenAway},
        {"refused, then hung up", {.returnCode = 5}, Broker::HangsUpAfterConnAck, MqttCloseReason::Lost},
        {"hung up before its CONNACK", {}, Broker::HangsUpBeforeConnAck, MqttCloseReason::Lost},
        {"accepted, then reset as the PUBLISH arrived",
         {.connAck = true, .resetOnPublish = true},
         Broker::ResetsOnPublish,
         MqttCloseReason::TakenAway},
        {"accepted, published, disconnected",
         {.connAck = true},
         Broker::ClosesAfterDisconnect,
         MqttCloseReason::Disconnected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBroker broker(c.script);
        acks.clear();
        auto client = make(broker.port());
        ASSERT_NO_THROW(client->connectToBroker());
        broker.waitFor(0, [](const auto &conn) { return hasPacket(conn, kConnect); });
        if (c.broker == Broker::HangsUpAfterConnAck) {
            ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00", 3) + char(c.script.returnCode)));
            broker.hangUp(0);
        } else if (c.broker == Broker::HangsUpBeforeConnAck) {
            broker.hangUp(0);
        } else {
            ASSERT_TRUE(processUntil([&] { return !acks.isEmpty(); }));
            client->publish("a/b", "x");
            client->disconnectFromBroker();
        }
        // Once the network thread has ended, it has read all there was and decided.
        ASSERT_TRUE(test::waitWithoutEvents([&] { return !client->isOpen(); }));
        EXPECT_EQ(int(client->closeReason()), int(c.reason));
    }
}

TEST_F(Connection, ReleaseIsSafeInEveryState) {
    ScriptedBroker broker;
    { auto never = make(broker.port()); }
    EXPECT_TRUE(broker.connections().isEmpty()) << "creating a client makes no traffic";

    {
        auto waiting = make(broker.port());
        ASSERT_NO_THROW(waiting->connectToBroker());
        broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    }
    const auto released = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(released.packets.size(), 2);
    EXPECT_EQ(released.packets[1].raw, QByteArray("\xE0\x00", 2));

    {
        auto lost = make(broker.port());
        ASSERT_NO_THROW(lost->connectToBroker());
        broker.waitFor(1, [](const auto &c) { return hasPacket(c, kConnect); });
        broker.hangUp(1);
        ASSERT_TRUE(processUntil([&] { return closedCount == 1; }));
        EXPECT_FALSE(lost->isOpen());
        lost->publish("t", "p");
        lost->disconnectFromBroker();
    }
    EXPECT_EQ(broker.connections()[1].packets.size(), 1) << "nothing goes out on a lost connection";

    {
        broker.setScript({.connAck = true});
        auto done = make(broker.port());
        ASSERT_NO_THROW(done->connectToBroker());
        ASSERT_TRUE(processUntil([&] { return !acks.isEmpty(); }));
        done->disconnectFromBroker();
        done->disconnectFromBroker();
    }
    const auto disconnected = broker.waitFor(2, [](const auto &c) { return c.ended; });
    ASSERT_EQ(disconnected.packets.size(), 2);
    EXPECT_EQ(disconnected.packets[1].header, kDisconnect);
}

TEST_F(Connection, ReleasedClientsConnAckIsDropped) {
    ScriptedBroker broker;
    auto c = make(broker.port());
    ASSERT_NO_THROW(c->connectToBroker());
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
    broker.hangUp(0);
    // Once the thread has ended it has read, and posted, the CONNACK that came before the end.
    ASSERT_TRUE(test::waitWithoutEvents([&] { return !c->isOpen(); }));
    c.reset();
    drainPostedEvents();
    EXPECT_TRUE(acks.isEmpty());
    EXPECT_EQ(closedCount, 0);
}

TEST_F(Connection, KeepAlivePingsAndGivesUpWithoutAnswer) {
    ScriptedBroker broker;
    auto c = make(broker.port(), fast());
    ASSERT_NO_THROW(c->connectToBroker());
    ASSERT_TRUE(processUntil([&] { return closedCount == 1; }));
    const auto conn = broker.waitFor(0, [](const auto &c) { return hasPacket(c, kDisconnect); });
    ASSERT_GE(conn.packets.size(), 4);
    EXPECT_EQ(conn.packets.first().header, kConnect);
    EXPECT_EQ(conn.packets.last().header, kDisconnect);
    for (int i = 1; i + 1 < conn.packets.size(); ++i)
        EXPECT_EQ(conn.packets[i].raw, QByteArray("\xC0\x00", 2)) << i;
    // Given up only once the limit had passed without a PINGRESP: a ping at every tick before that.
    EXPECT_GE(conn.packets.size() - 2, 3);
    EXPECT_FALSE(c->isOpen());
}

TEST_F(Connection, PingRespKeepsTheConnection) {
    ScriptedBroker broker({.pingResp = true});
    auto c = make(broker.port(), fast());
    ASSERT_NO_THROW(c->connectToBroker());
    const auto conn = broker.waitFor(0, [](const auto &c) {
        int pings = 0;
        for (const auto &p : c.packets)
            pings += p.header == kPingReq;
        return pings >= 8;
    });
    EXPECT_FALSE(hasPacket(conn, kDisconnect)) << "answered pings must keep the connection";
    EXPECT_TRUE(c->isOpen());
    EXPECT_GE(conn.packets.last().at - conn.accepted, 400ms);
}

// ---------------------------------------------------------------------------------------------------------
// The channel in the monitor: a change of the answer opens one connection

const QString kCaption = "15.12.26 10:20:30";
const QString kEndpoint = "http://a.test/ip";

class Channel : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    static QByteArray section(const QString &host, const QString &port, const QString &topic,
                              const QString &user = {}, const QString &password = {}) {
        QByteArray ini = "[MQTT]\nHost=" + host.toUtf8() + "\nTopic=" + topic.toUtf8() + "\n";
        if (!port.isNull())
            ini += "Port=" + port.toUtf8() + "\n";
        if (!user.isEmpty())
            ini += "Username=" + user.toUtf8() + "\n";
        if (!password.isEmpty())
            ini += "Password=" + password.toUtf8() + "\n";
        return ini;
    }
    static QByteArray section(quint16 port, const QString &topic = "wanlog/ip", const QString &user = {},
                              const QString &password = {}) {
        return section("127.0.0.1", QString::number(port), topic, user, password);
    }

    void start(const QByteArray &mqttSection, MqttTimings timings = {}) {
        QFile ini(dir.filePath("wanlog.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[Link]\nA=" + kEndpoint.toUtf8() + "\n" + mqttSection);
        ini.close();
        MonitorOptions options;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        options.mqttTimings = timings;
        options.configurationNamed = named;
        if (verbose)
            // The channel's own account; the poll's endpoint line is told elsewhere.
            options.trace = [this](const QString &text) {
                if (!text.startsWith("Poll: "))
                    traces.append(text);
            };
        monitor = std::make_unique<Monitor>(ini.fileName(), options);
        monitor->setFetcher([this](const HttpRequest &) {
            HttpResult result;
            result.ok = true;
            result.status = 200;
            result.body = answer;
            return result;
        });
        QObject::connect(monitor.get(), &Monitor::activityLine,
                         [this](const QString &l) { lines.append(l); });
        QObject::connect(monitor.get(), &Monitor::channelsIdle, [this] { ++idle; });
        shown = false;
    }

    void poll() {
        monitor->guarded([this] {
            if (std::exchange(shown, true))
                monitor->Timer1Timer();
            else
                monitor->FormShow();
        });
    }

    QStringList mqttLines() const { return lines.filter(QRegularExpression("^MQTT: (?!127\\.0\\.0\\.1:)")); }

    QTemporaryDir dir;
    FakeClock clock;
    std::unique_ptr<Monitor> monitor;
    QByteArray answer = "192.0.2.1";
    QStringList lines;
    int idle = 0;
    bool shown = false;
    bool verbose = false;
    bool named = false; // the file was named with --config
    QStringList traces; // what a verbose run is told
};

struct LoginCase {
    const char *name;
    QString user;
    QString password;
    char flags;
    QByteArray payloadAfterId;
};

void PrintTo(const LoginCase &c, std::ostream *out) {
    *out << c.name;
}

class ConnectBytes : public Channel, public testing::WithParamInterface<LoginCase> {};

TEST_P(ConnectBytes, AsTheBrokerReceivesThem) {
    const LoginCase &c = GetParam();
    ScriptedBroker broker;
    start(section(broker.port(), "wanlog/ip", c.user, c.password));
    poll();
    const auto conn = broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    ASSERT_FALSE(conn.packets.isEmpty());
    const QByteArray body = mqttString("MQIsdp") + '\x03' + c.flags + QByteArray("\x00\x0A", 2) +
                            mqttString(executablePath()) + c.payloadAfterId;
    EXPECT_EQ(conn.packets[0].raw, '\x10' + mqtt::remainingLength(body.size()) + body);
    EXPECT_TRUE(mqttLines().isEmpty()) << lines.join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Logins, ConnectBytes,
    testing::Values(LoginCase{"none", "", "", '\x02', ""},
                    LoginCase{"password_without_user_is_not_sent", "", "geheim", '\x02', ""},
                    LoginCase{"user_only", "anna", "", '\x82', mqttString("anna")},
                    LoginCase{"user_and_password", "anna", "geheim", '\xC2',
                              mqttString("anna") + mqttString("geheim")},
                    LoginCase{"utf8_login", "Jürgen", "pässwört", '\xC2',
                              mqttString("J\xC3\xBCrgen") + mqttString("p\xC3\xA4ssw\xC3\xB6rt")}),
    [](const auto &info) { return std::string(info.param.name); });

// The identifier the broker knows the run by: the program's path for the configuration found by the
// search, one of its own for a file named with --config, and whatever [MQTT] ClientID says.
TEST_F(Channel, TheClientIdentifierTellsTheRunsApart) {
    const QString program = QString::fromUtf8(executablePath());
    const QString file = dir.filePath("wanlog.ini");
    const struct {
        const char *name;
        bool named;
        QByteArray clientIdLine;
        QString expected;
    } cases[] = {
        {"found by the search", false, "", program},
        {"named with --config", true, "", defaultMqttClientId(program, file)},
        {"set", true, "ClientID=wohnzimmer-wanlog\n", "wohnzimmer-wanlog"},
        {"set, found by the search", false, "ClientID = \"b\xC3\xBCro\"\n", "b\xC3\xBCro"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBroker broker({.connAck = true});
        named = c.named;
        idle = 0;
        start(section(broker.port()) + c.clientIdLine);
        poll();
        ASSERT_TRUE(processUntil([&] { return idle == 1; }));
        const auto conn = broker.waitFor(0, [](const auto &conn) { return conn.ended; });
        ASSERT_EQ(conn.packets.size(), 3);
        const QByteArray body = mqttString("MQIsdp") + '\x03' + '\x02' + QByteArray("\x00\x0A", 2) +
                                mqttString(c.expected.toUtf8());
        EXPECT_EQ(conn.packets[0].raw, '\x10' + mqtt::remainingLength(body.size()) + body);
        EXPECT_EQ(conn.packets[1].header, kPublish);
        EXPECT_TRUE(mqttLines().isEmpty()) << lines.join('\n').toStdString();
    }
}

TEST(MqttClientId, OwnForEveryNamedFileAndTheSameAtEveryStart) {
    const QString daemon = "/usr/bin/wanlogd";
    EXPECT_EQ(defaultMqttClientId(daemon, {}), daemon) << "the program's path, as it always was";
    const QString v4 = defaultMqttClientId(daemon, "/run/wanlog-v4/wanlog.ini");
    const QString v6 = defaultMqttClientId(daemon, "/run/wanlog-v6/wanlog.ini");
    const QString plain = defaultMqttClientId(daemon, "/run/wanlog/wanlog.ini");
    EXPECT_TRUE(QRegularExpression("^/usr/bin/wanlogd-[0-9a-f]{6}$").match(v4).hasMatch())
        << v4.toStdString();
    EXPECT_EQ(v4.size(), 23) << "the length every MQTT 3.1 broker accepts for the packaged service";
    EXPECT_NE(v4, v6);
    EXPECT_NE(v4, plain);
    EXPECT_NE(plain, daemon);
    EXPECT_EQ(defaultMqttClientId(daemon, "/run/wanlog-v4/wanlog.ini"), v4) << "the same after a restart";
    EXPECT_NE(defaultMqttClientId("/usr/bin/wanlog", "/run/wanlog-v4/wanlog.ini"), v4);
}

// A broker that accepted the login and then dropped the connection before it had read everything (another
// client with the same identifier took its place) is one activity line per change, naming the identifier;
// a broker that refuses or is away stays as silent as ever.
TEST_F(Channel, ABrokerThatTookTheConnectionAwayIsOneLine) {
    const QString taken =
        "MQTT: Der Broker hat die Verbindung getrennt, bevor die Nachricht sicher zugestellt "
        "war (nutzt ein anderer Client die Kennung " +
        QString::fromUtf8(executablePath()) + "?)";
    enum class Then { HangUpAfterConnAck, ResetOnPublish };
    for (const Then then : {Then::HangUpAfterConnAck, Then::ResetOnPublish}) {
        SCOPED_TRACE(int(then));
        ScriptedBroker broker(then == Then::ResetOnPublish
                                  ? test::BrokerScript{.connAck = true, .resetOnPublish = true}
                                  : test::BrokerScript{});
        lines.clear();
        traces.clear();
        idle = 0;
        verbose = true;
        start(section(broker.port()));
        poll();
        if (then == Then::HangUpAfterConnAck) {
            broker.waitFor(0, [](const auto &conn) { return hasPacket(conn, kConnect); });
            ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
            broker.hangUp(0);
        }
        ASSERT_TRUE(processUntil([&] { return idle == 1; }));
        EXPECT_EQ(mqttLines(), QStringList{taken});
        EXPECT_EQ(traces.last(), "MQTT: the broker closed the connection it had accepted before it had read "
                                 "everything; the message may be lost");
        EXPECT_TRUE(traces.filter("published").isEmpty()) << traces.join('\n').toStdString();
    }
}

struct InactiveCase {
    const char *name;
    QString host;
    QString port; // null: the key is missing
    QString topic;
};

void PrintTo(const InactiveCase &c, std::ostream *out) {
    *out << c.name;
}

class Inactive : public Channel, public testing::WithParamInterface<InactiveCase> {};

TEST_P(Inactive, NothingIsSentAndNothingLogged) {
    const InactiveCase &c = GetParam();
    ScriptedBroker broker;
    QString port = c.port;
    port.replace("BROKER", QString::number(broker.port()));
    start(section(c.host, port, c.topic));
    poll();
    EXPECT_EQ(lines, QStringList{kCaption + ": 192.0.2.1"});
    EXPECT_FALSE(monitor->channelsPending());
    // A connection of the monitor's would have been accepted before this one.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(broker.port());
    ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    broker.waitFor(0, [](const auto &) { return true; });
    EXPECT_EQ(broker.connections().size(), 1);
    ::close(probe);
}

INSTANTIATE_TEST_SUITE_P(Settings, Inactive,
                         testing::Values(InactiveCase{"port_zero", "127.0.0.1", "0", "t"},
                                         InactiveCase{"port_65536", "127.0.0.1", "65536", "t"},
                                         InactiveCase{"port_missing", "127.0.0.1", QString(), "t"},
                                         InactiveCase{"topic_empty", "127.0.0.1", "BROKER", ""},
                                         InactiveCase{"host_empty", "", "BROKER", "t"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Channel, PublishWaitsForTheEventLoopEvenWhenRefused) {
    ScriptedBroker broker({.connAck = true, .returnCode = 5});
    answer = "203.0.113.9\r\nK\xC3\xBC"
             "che<br>Flur\r\n";
    start(section(broker.port(), "wanlog/Stra\xC3\x9F"
                                 "e"));
    poll();
    EXPECT_TRUE(monitor->channelsPending());
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    // The client has taken in the CONNACK the broker sent at once; its event must still wait for the event
    // loop, which does not run before the check.
    EXPECT_TRUE(test::waitWithoutEvents([&] { return test::clientsHaveRead(broker.port()); }))
        << "the CONNACK was not read, or the connection is already gone";
    // A publish made by the network thread itself would follow the CONNACK at once. The wait is for a
    // packet that must not come, so it runs to its limit when all is well.
    const auto early = broker.waitFor(
        0, [](const auto &c) { return c.packets.size() > 1; }, 200);
    EXPECT_EQ(early.packets.size(), 1) << "published inside the poll";

    ASSERT_TRUE(processUntil([&] { return idle == 1; }));
    EXPECT_FALSE(monitor->channelsPending());
    const auto conn = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(conn.packets.size(), 3);
    const QByteArray topic = mqttString("wanlog/Stra\xC3\x9F"
                                        "e");
    const QByteArray payload = "203.0.113.9\r\nK\xC3\xBC"
                               "che\r\nFlur";
    EXPECT_EQ(conn.packets[1].raw,
              '\x30' + mqtt::remainingLength(topic.size() + payload.size()) + topic + payload);
    EXPECT_EQ(conn.packets[2].raw, QByteArray("\xE0\x00", 2));
    EXPECT_TRUE(mqttLines().isEmpty()) << "a refusal is not reported";
}

TEST_F(Channel, LateConnAckPublishesTheAnswerThen) {
    ScriptedBroker broker;
    start(section(broker.port()));
    poll();
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    drainPostedEvents();
    EXPECT_TRUE(monitor->channelsPending());
    ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
    ASSERT_TRUE(processUntil([&] { return idle == 1; }));
    const auto conn = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(conn.packets.size(), 3);
    EXPECT_EQ(conn.packets[1].body, mqttString("wanlog/ip") + "192.0.2.1");
}

// A reload asked for while a publish is under way (the broker has not yet answered the CONNECT) waits for it:
// the old channel publishes the answer, and the reload runs once the connection has ended.
TEST_F(Channel, AReloadWaitsForThePublishUnderWay) {
    ScriptedBroker broker;
    start(section(broker.port()));
    poll();
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    drainPostedEvents();
    ASSERT_TRUE(monitor->channelsPending());
    int reloaded = 0;
    QObject::connect(monitor.get(), &Monitor::reloaded, [&reloaded] { ++reloaded; });
    monitor->guarded([this] { monitor->reload(); });
    EXPECT_EQ(reloaded, 0) << "the reload did not wait for the publish";
    ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
    ASSERT_TRUE(processUntil([&] { return reloaded == 1; })) << "the held reload never ran";
    const auto conn = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(conn.packets.size(), 3);
    EXPECT_EQ(conn.packets[1].body, mqttString("wanlog/ip") + "192.0.2.1");
    EXPECT_EQ(monitor->reloadProblem(), "");
}

TEST_F(Channel, PollReleasesAWaitingClientBeforeAskingTheEndpoints) {
    ScriptedBroker broker;
    start(section(broker.port()));
    poll();
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });

    answer = "192.0.2.2";
    int connectionsWhenAsked = -1;
    monitor->setFetcher([&](const HttpRequest &) {
        const auto first = broker.waitFor(0, [](const auto &c) { return c.ended; });
        connectionsWhenAsked = first.ended ? broker.connections().size() : -1;
        HttpResult result;
        result.ok = true;
        result.status = 200;
        result.body = answer;
        return result;
    });
    poll();
    EXPECT_EQ(connectionsWhenAsked, 1) << "the old connection ends before the endpoints are asked";
    const auto old = broker.connections()[0];
    ASSERT_EQ(old.packets.size(), 2);
    EXPECT_EQ(old.packets[1].header, kDisconnect) << "and publishes nothing";

    broker.waitFor(1, [](const auto &c) { return hasPacket(c, kConnect); });
    ASSERT_TRUE(broker.send(1, QByteArray("\x20\x02\x00\x00", 4)));
    ASSERT_TRUE(processUntil([&] { return idle == 1; }));
    const auto conn = broker.waitFor(1, [](const auto &c) { return c.ended; });
    ASSERT_EQ(conn.packets.size(), 3);
    EXPECT_EQ(conn.packets[1].body, mqttString("wanlog/ip") + "192.0.2.2");
}

TEST_F(Channel, StaleConnAckNeverActsOnTheNewerClient) {
    ScriptedBroker broker;
    start(section(broker.port()));
    poll();
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    // The CONNACK arrives and is queued for the event loop, which does not run before the next poll.
    ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
    broker.hangUp(0);
    ASSERT_TRUE(test::waitWithoutEvents([&] { return !monitor->channelsPending(); }));

    answer = "192.0.2.2";
    poll();
    broker.waitFor(1, [](const auto &c) { return hasPacket(c, kConnect); });
    drainPostedEvents();
    // A publish the old CONNACK set off would reach the broker at once. The wait is for a packet that must
    // not come, so it runs to its limit when all is well.
    const auto newer = broker.waitFor(
        1, [](const auto &c) { return c.packets.size() > 1; }, 200);
    EXPECT_EQ(newer.packets.size(), 1) << "the old CONNACK made the new client publish";
    EXPECT_TRUE(monitor->channelsPending());
    EXPECT_EQ(idle, 0);
}

TEST_F(Channel, NoConnAckPingsThenGivesUp) {
    ScriptedBroker broker;
    MqttTimings timings;
    timings.keepAliveTick = 100ms;
    timings.keepAliveLimit = 400ms;
    start(section(broker.port()), timings);
    poll();
    ASSERT_TRUE(processUntil([&] { return idle == 1; }));
    const auto conn = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_GE(conn.packets.size(), 3);
    EXPECT_EQ(conn.packets.last().header, kDisconnect);
    EXPECT_TRUE(hasPacket(conn, kPingReq));
    EXPECT_FALSE(hasPacket(conn, kPublish));
    EXPECT_TRUE(mqttLines().isEmpty());
}

TEST_F(Channel, UnreachableBrokerIsSilentAndThePollGoesOn) {
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("no-such-host.invalid")}) {
        lines.clear();
        start(section(host, QString::number(test::pickFreePort()), "t"));
        poll();
        EXPECT_EQ(lines.value(1), kCaption + ": 192.0.2.1") << host.toStdString();
        EXPECT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
        EXPECT_FALSE(monitor->channelsPending());
        EXPECT_EQ(monitor->lastFirstLine(), "192.0.2.1");
        EXPECT_TRUE(monitor->lastPollOk());
    }
}

TEST_F(Channel, SetupErrorIsOneLineWithoutThePassword) {
    ScriptedBroker broker;
    start(section(broker.port(), "t", QString(70000, 'u'), "geheim"));
    poll();
    EXPECT_EQ(mqttLines(), QStringList{"MQTT: MQTT string longer than 65535 bytes"});
    EXPECT_FALSE(lines.join('\n').contains("geheim"));
    EXPECT_FALSE(monitor->channelsPending());
    EXPECT_TRUE(monitor->lastPollOk()) << "the poll goes on";
}

TEST_F(Channel, DestroyingTheMonitorReleasesAWaitingClient) {
    ScriptedBroker broker;
    start(section(broker.port()));
    poll();
    broker.waitFor(0, [](const auto &c) { return hasPacket(c, kConnect); });
    monitor.reset();
    const auto conn = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(conn.packets.size(), 2);
    EXPECT_EQ(conn.packets[1].header, kDisconnect);
}

// A verbose monitor is told each step of the connection and how it ended, while the broker sees the very
// packets a quiet one sends.
TEST_F(Channel, VerboseTellsHowTheConnectionWent) {
    enum class Then { Idle, HangUp, Release };
    struct Case {
        const char *name;
        test::BrokerScript script;
        Then then;
        QStringList expected;  // patterns; PORT stands for the broker's port
        QList<quint8> packets; // what the broker received
        MqttTimings timings = {};
    };
    MqttTimings impatient;
    impatient.keepAliveTick = 100ms;
    impatient.keepAliveLimit = 400ms;
    const QString connected = "MQTT: connected to 127\\.0\\.0\\.1:PORT as " +
                              QRegularExpression::escape(executablePath()) + ", waiting for the CONNACK";
    auto refused = [&](int code, const char *meaning) {
        return Case{"refused",
                    {.connAck = true, .returnCode = code},
                    Then::Idle,
                    {connected, QStringLiteral("MQTT: refused by the broker: %1 %2").arg(code).arg(meaning),
                     "MQTT: disconnected"},
                    {kConnect, kPublish, kDisconnect}};
    };
    const Case cases[] = {
        {"accepted",
         {.connAck = true},
         Then::Idle,
         {connected, "MQTT: accepted by the broker: 0 accepted", "MQTT: published 9 bytes to topic wanlog/ip",
          "MQTT: disconnected"},
         {kConnect, kPublish, kDisconnect}},
        refused(1, "unacceptable protocol version"),
        refused(2, "identifier rejected"),
        refused(3, "server unavailable"),
        refused(4, "bad user name or password"),
        refused(5, "not authorised"),
        refused(6, "unknown return code"),
        {"no CONNACK",
         {},
         Then::Idle,
         {connected, "MQTT: the broker did not answer in time; the keep-alive gave up and disconnected"},
         {kConnect, kPingReq, kPingReq, kPingReq, kPingReq, kDisconnect},
         impatient},
        {"broker hangs up",
         {},
         Then::HangUp,
         {connected, "MQTT: the broker closed the connection"},
         {kConnect}},
        {"next poll comes first",
         {},
         Then::Release,
         {connected, "MQTT: closed the connection before the broker answered"},
         {kConnect, kDisconnect}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.script.returnCode));
        ScriptedBroker broker(c.script);
        verbose = true;
        traces.clear();
        idle = 0;
        start(section(broker.port()), c.timings);
        poll();
        if (c.then == Then::HangUp) {
            broker.waitFor(0, [](const auto &conn) { return hasPacket(conn, kConnect); });
            broker.hangUp(0);
        }
        if (c.then == Then::Release) {
            broker.waitFor(0, [](const auto &conn) { return hasPacket(conn, kConnect); });
            monitor.reset();
        } else {
            ASSERT_TRUE(processUntil([&] { return idle == 1; }));
            EXPECT_FALSE(monitor->channelsPending());
        }
        const auto conn = broker.waitFor(0, [](const auto &conn) { return conn.ended; });
        QList<quint8> headers;
        for (const auto &packet : conn.packets)
            headers.append(packet.header);
        // The keep-alive may fit in a ping more or less before it gives up.
        if (c.then == Then::Idle && !c.script.connAck) {
            EXPECT_EQ(headers.first(), kConnect);
            EXPECT_EQ(headers.last(), kDisconnect);
            EXPECT_FALSE(headers.contains(kPublish));
        } else {
            EXPECT_EQ(headers, c.packets);
        }
        ASSERT_EQ(traces.size(), c.expected.size()) << traces.join('\n').toStdString();
        for (qsizetype i = 0; i < traces.size(); ++i) {
            const QString pattern = QString(c.expected[i]).replace("PORT", QString::number(broker.port()));
            EXPECT_TRUE(QRegularExpression("^" + pattern + "$").match(traces[i]).hasMatch())
                << traces[i].toStdString() << " is not " << pattern.toStdString();
        }
        EXPECT_TRUE(mqttLines().isEmpty()) << "the activity log is told nothing more";
    }
}

// A launched program that ends while the connection is being closed must not end a verbose single poll
// before the end of the connection has been told.
TEST_F(Channel, VerboseIdleWaitsUntilTheConnectionsEndIsTold) {
    ScriptedBroker broker;
    verbose = true;
    const QString go = dir.filePath("go");
    start(section(broker.port()) + "[Run]\nCmd=/bin/sh\nParam=-c, \"while [ ! -e " + go.toUtf8() +
          " ]; do sleep 0.01; done\"\n");
    QStringList toldAtIdle;
    QObject::connect(monitor.get(), &Monitor::channelsIdle, [&] {
        if (toldAtIdle.isEmpty())
            toldAtIdle = traces;
    });
    poll();
    broker.waitFor(0, [](const auto &conn) { return hasPacket(conn, kConnect); });
    // The CONNACK is queued first, the program's end right behind it: the connection ends while the
    // CONNACK is handled, and its end is queued behind the program's.
    ASSERT_TRUE(broker.send(0, QByteArray("\x20\x02\x00\x00", 4)));
    // The client's thread queues the CONNACK's event as it reads it, long before the program, which looks
    // for its file every 10 ms, can have ended.
    ASSERT_TRUE(test::waitWithoutEvents([&] { return test::clientsHaveRead(broker.port()); }));
    ASSERT_TRUE(test::waitWithoutEvents([] { return childrenWaitedFor() == 1; })) << "the program runs";
    QFile(go).open(QIODevice::WriteOnly);
    // A program is counted until its end has been queued.
    ASSERT_TRUE(test::waitWithoutEvents([] { return childrenWaitedFor() == 0; }));
    ASSERT_TRUE(processUntil([&] { return idle >= 1; }));
    ASSERT_FALSE(toldAtIdle.isEmpty());
    EXPECT_EQ(toldAtIdle.last(), "MQTT: disconnected") << toldAtIdle.join('\n').toStdString();
    EXPECT_EQ(toldAtIdle.filter(QRegularExpression("^Run: process \\d+ exited with status 0$")).size(), 1)
        << toldAtIdle.join('\n').toStdString();
}

TEST_F(Channel, VerboseTellsWhyNoConnectionWasMade) {
    verbose = true;
    const quint16 port = test::pickFreePort();
    const struct {
        QString host;
        QString expected;
    } cases[] = {
        {"127.0.0.1", QStringLiteral("MQTT: cannot connect to 127.0.0.1:%1: Connection refused$").arg(port)},
        {"no-such-host.invalid",
         QStringLiteral(
             "MQTT: cannot connect to no-such-host.invalid:%1: cannot look up no-such-host.invalid: ")
             .arg(port)},
    };
    for (const auto &c : cases) {
        traces.clear();
        start(section(c.host, QString::number(port), "t"));
        poll();
        ASSERT_EQ(traces.size(), 1) << traces.join('\n').toStdString();
        EXPECT_TRUE(QRegularExpression("^" + c.expected).match(traces[0]).hasMatch())
            << traces[0].toStdString();
        EXPECT_FALSE(monitor->channelsPending());
    }
}

// ---------------------------------------------------------------------------------------------------------
// The real broker

class RealBroker : public Channel {
protected:
    void SetUp() override {
        Channel::SetUp();
        ASSERT_TRUE(broker().ok()) << broker().error().toStdString();
    }
    static MosquittoBroker &broker() { return MosquittoEnvironment::broker(); }

    // One change published through a fresh monitor; returns once its connection has ended.
    void publishOnce(const QByteArray &mqttSection) {
        lines.clear();
        idle = 0;
        start(mqttSection);
        poll();
        ASSERT_TRUE(processUntil([&] { return idle == 1; }));
        EXPECT_FALSE(monitor->channelsPending());
        monitor.reset();
    }
};

TEST_F(RealBroker, SubscriberGetsTopicAndPayloadByteForByte) {
    MosquittoSubscriber subscriber(broker().anonymousPort());
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();
    answer = "\r\n 203.0.113.9\r\nK\xC3\xBC"
             "che<br>Flur \r\n\r\n";
    publishOnce(section(broker().anonymousPort(), "wanlog/Zuhause/Adresse-\xC3\xBC"));
    const auto messages = subscriber.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1) << broker().log().toStdString();
    EXPECT_EQ(messages[0].topic, "wanlog/Zuhause/Adresse-\xC3\xBC");
    EXPECT_EQ(messages[0].payload, "203.0.113.9\r\nK\xC3\xBC"
                                   "che\r\nFlur");
    EXPECT_TRUE(mqttLines().isEmpty());
}

// Two runs with the same identifier on mosquitto: the second connection makes the broker close the first,
// which had its login accepted but had not published yet. That run says so, naming the identifier; the
// message it lost never reaches the subscriber, the other run's does.
TEST_F(RealBroker, TheRunWhoseConnectionWasTakenSaysSo) {
    MosquittoSubscriber subscriber(broker().anonymousPort());
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();
    const QByteArray shared = section(broker().anonymousPort(), "wan/shared") + "ClientID=wanlog-shared\n";
    start(shared);
    poll();
    // Its CONNACK has been taken in by its network thread; the event that publishes waits for the loop.
    ASSERT_TRUE(test::waitWithoutEvents([] { return test::clientsHaveRead(broker().anonymousPort()); }));

    QTemporaryDir otherDir;
    ASSERT_TRUE(otherDir.isValid());
    QFile ini(otherDir.filePath("other.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Link]\nA=" + kEndpoint.toUtf8() + "\n" + shared);
    ini.close();
    MonitorOptions options;
    options.clock = &clock;
    options.dailyLogFolder = otherDir.path();
    Monitor other(ini.fileName(), options);
    other.setFetcher([](const HttpRequest &) {
        HttpResult result;
        result.ok = true;
        result.status = 200;
        result.body = "192.0.2.2";
        return result;
    });
    QStringList otherLines;
    int otherIdle = 0;
    QObject::connect(&other, &Monitor::activityLine, [&](const QString &l) { otherLines.append(l); });
    QObject::connect(&other, &Monitor::channelsIdle, [&] { ++otherIdle; });
    other.guarded([&] { other.FormShow(); });
    // The broker closes the first connection as the second one logs in with the same identifier.
    ASSERT_TRUE(test::waitWithoutEvents([&] { return !monitor->channelsPending(); }))
        << broker().log().toStdString();
    ASSERT_TRUE(processUntil([&] { return idle == 1 && otherIdle == 1; }));

    EXPECT_EQ(mqttLines(), QStringList{"MQTT: Der Broker hat die Verbindung getrennt, bevor die Nachricht "
                                       "sicher zugestellt war (nutzt ein anderer Client die Kennung "
                                       "wanlog-shared?)"});
    EXPECT_TRUE(otherLines.filter(QRegularExpression("^MQTT: (?!127)")).isEmpty())
        << otherLines.join('\n').toStdString();
    ASSERT_TRUE(subscriber.sync());
    const auto messages = subscriber.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1) << broker().log().toStdString();
    EXPECT_EQ(messages[0].payload, "192.0.2.2");
    EXPECT_TRUE(broker().log().contains("wanlog-shared")) << broker().log().toStdString();
}

TEST_F(RealBroker, PasswordListenerAdmitsOnlyTheRightLogin) {
    const QString user = MosquittoBroker::kUser;
    const QString password = QString::fromUtf8(MosquittoBroker::kPassword);
    MosquittoSubscriber subscriber(broker().passwordPort(), user, password);
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();

    for (const auto &[name, pass] :
         {std::pair{"wrong_password", QString("falsch")}, std::pair{"no_password", QString()}}) {
        answer = QByteArray("192.0.2.") + name;
        publishOnce(section(broker().passwordPort(), "wanlog/ip", user, pass));
        EXPECT_TRUE(mqttLines().isEmpty()) << name;
        EXPECT_FALSE(lines.join('\n').contains("falsch")) << name;
    }
    ASSERT_TRUE(subscriber.sync());
    EXPECT_TRUE(subscriber.waitForMessages(1, 0).isEmpty()) << "a refused login published";

    answer = "192.0.2.77";
    publishOnce(section(broker().passwordPort(), "wanlog/ip", user, password));
    const auto messages = subscriber.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1) << broker().log().toStdString();
    EXPECT_EQ(messages[0].topic, "wanlog/ip");
    EXPECT_EQ(messages[0].payload, "192.0.2.77");
    EXPECT_FALSE(lines.join('\n').contains(password));
}

} // namespace
