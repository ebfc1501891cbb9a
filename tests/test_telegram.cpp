// The Telegram channel: the text encoding, the request as a TLS peer receives it, when the channel stays
// silent, and the headless binary sending through a peer it trusts only by SSL_CERT_FILE.
#include "core/monitor.h"
#include "notify/telegram/telegram.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <functional>
#include <memory>

using namespace wanlog;
using test::CertKind;
using test::FakeClock;
using test::ScriptedHttpServer;
using test::TestPki;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kCaption = "15.12.26 10:20:30";
const QByteArray kToken = "123456789:AAH-secret_TokenValue";
// What the Bot API says to a wrong token; the channel must not care.
const QByteArray kRejection = R"({"ok":false,"error_code":401,"description":"Unauthorized"})";

// The peers of this program, each started once: the Bot API stand-in (a certificate from the test CA), two
// peers whose certificates must be refused, a plain endpoint for the poll, and a port that refuses.
class Peers : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
        api = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Trusted));
        api->setDefault(Reply::text(kRejection, 401));
        untrusted = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Untrusted));
        wrongHost = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::WrongHost));
        endpoint = std::make_unique<ScriptedHttpServer>();

        refusingPort = refusing.port();
        ASSERT_NE(refusingPort, 0);
    }

    void TearDown() override {
        api.reset();
        untrusted.reset();
        wrongHost.reset();
        endpoint.reset();
    }

    // The POST requests the API peer got after the first `from` requests.
    QList<QByteArray> postsSince(qsizetype from) const {
        QList<QByteArray> posts;
        const QList<QByteArray> all = api->requests();
        for (qsizetype i = from; i < all.size(); ++i)
            if (all[i].startsWith("POST "))
                posts.append(all[i]);
        return posts;
    }

    TestPki pki;
    std::unique_ptr<ScriptedHttpServer> api;
    std::unique_ptr<ScriptedHttpServer> untrusted;
    std::unique_ptr<ScriptedHttpServer> wrongHost;
    std::unique_ptr<ScriptedHttpServer> endpoint;
    test::RefusingPort refusing;
    quint16 refusingPort = 0;
};

test::ForAllTests<Peers> peers;

QByteArray apiBase() {
    return QByteArray("https://localhost:") + QByteArray::number(peers->api->port());
}

QByteArray expectedHead(const QByteArray &target) {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost:" + QByteArray::number(peers->api->port()) +
           "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\nUser-Agent: curl/7.81.0\r\nAccept: text/html\r\n"
           "Content-Type:multipart/form-data\r\n\r\n";
}

// The bytes that stay as they are, written as the complement of the rule the code follows: letters,
// digits and - . _ ~ ! $ ' ( ) * , and nothing else.
bool staysUnencoded(int byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
           QByteArray("-._~!$'()*,").contains(static_cast<char>(byte));
}

TEST(TelegramText, EveryByteValueByTheRule) {
    int unchanged = 0;
    QByteArray all;
    QByteArray allEncoded;
    for (int byte = 0; byte < 256; ++byte) {
        const QByteArray in(1, static_cast<char>(byte));
        const QByteArray expected =
            staysUnencoded(byte) ? in : "%" + QByteArray::number(byte, 16).toUpper().rightJustified(2, '0');
        EXPECT_EQ(encodeTelegramText(in), expected) << "byte 0x" << std::hex << byte;
        unchanged += staysUnencoded(byte) ? 1 : 0;
        all += in;
        allEncoded += expected;
    }
    EXPECT_EQ(unchanged, 73);
    EXPECT_EQ(encodeTelegramText(all), allEncoded) << "bytes are encoded one by one, also in a row";
}

TEST(TelegramText, AnswerTexts) {
    const struct {
        QString text;
        QByteArray encoded;
    } cases[] = {
        {"a\r\nb", "a%0D%0Ab"},
        {"1+1=2 & #3", "1%2B1%3D2%20%26%20%233"},
        {"Küche ✓", "K%C3%BCche%20%E2%9C%93"},
        {"http://x/?a=b;c@d", "http%3A%2F%2Fx%2F%3Fa%3Db%3Bc%40d"},
        {"\"%<>[]\\^`{}|", "%22%25%3C%3E%5B%5D%5C%5E%60%7B%7D%7C"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encodeTelegramText(c.text.toUtf8()), c.encoded) << c.text.toStdString();
}

TEST(api, OnlyAnHttpsBaseAddressIsUsed) {
    const struct {
        QString configured;
        QString base; // empty: the channel stays off
    } cases[] = {
        {"https://api.telegram.org", "https://api.telegram.org"},
        {"HTTPS://bots.example:8443/", "HTTPS://bots.example:8443"},
        {"https://bots.example/tg//", "https://bots.example/tg"},
        {"http://localhost:8081", ""},
        {"bots.example", ""},
        {"https://", ""},
        {"https:///", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(telegramApiBase(c.configured), c.base) << c.configured.toStdString();
}

// A monitor whose only endpoint is the plain peer, on a fixed clock.
class TelegramChannel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        route = "/ip/" + QByteArray(testing::UnitTest::GetInstance()->current_test_info()->name());
        apiRequestsBefore = peers->api->requestCount();
        apiConnectionsBefore = peers->api->connectionCount();
    }

    void answer(const QByteArray &body) { peers->endpoint->setRoute(route, Reply::text(body)); }

    void start(const QByteArray &iniTail, bool sslAvailable = true, const QString &caFile = {}) {
        QFile ini(dir.filePath("w.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Prog]\nIntervall=3600\n[Link]\nA=" + peers->endpoint->url(route).toUtf8() + "\n" +
                  iniTail);
        ini.close();
        MonitorOptions options;
        options.sslAvailable = sslAvailable;
        options.sslVersion = "OpenSSL 3 (test)";
        options.caFile = caFile.isNull() ? peers->pki.caFile() : caFile;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        monitor = std::make_unique<Monitor>(ini.fileName(), options);
        QObject::connect(monitor.get(), &Monitor::activityLine,
                         [this](const QString &l) { lines.append(l); });
        monitor->guarded([this] { monitor->FormShow(); });
    }

    void pollAgain() {
        monitor->guarded([this] { monitor->Timer1Timer(); });
    }

    QList<QByteArray> posts() const { return peers->postsSince(apiRequestsBefore); }

    QTemporaryDir dir;
    FakeClock clock;
    QByteArray route;
    qsizetype apiRequestsBefore = 0;
    int apiConnectionsBefore = 0;
    std::unique_ptr<Monitor> monitor;
    QStringList lines;
};

TEST_F(TelegramChannel, RequestHeadByteForByte) {
    const struct {
        const char *name;
        QByteArray telegram; // the [Telegram] keys; API stands for the peer's base address
        QByteArray body;     // what the endpoint answers
        QByteArray target;   // the request target the peer must see
    } cases[] = {
        {"public channel, two lines with blanks, query characters and non-ASCII text",
         "Token=" + kToken + "\nChatID=@channel\nApi=API\n",
         "203.0.113.7 a+b&c=d#e\r\nRouter K\xC3\xBC"
         "che \xE2\x9C\x93\r\n",
         "/bot" + kToken +
             "/sendMessage?chat_id=@channel&text=203.0.113.7%20a%2Bb%26c%3Dd%23e%0D%0ARouter%20K%C3%BCche%20"
             "%E2%9C%93"},
        {"negative chat id, a line break written as a tag",
         "Token=" + kToken + "\nChatID=-1001234\nApi=API\n", "198.51.100.9<br>b",
         "/bot" + kToken + "/sendMessage?chat_id=-1001234&text=198.51.100.9%0D%0Ab"},
        {"base address with a path and a trailing slash", "Token=42:x\nChatID=7\nApi=API/tg/\n",
         "198.51.100.1", "/tg/bot42:x/sendMessage?chat_id=7&text=198.51.100.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = peers->api->requestCount();
        answer(c.body);
        lines.clear();
        start("[Telegram]\n" + QByteArray(c.telegram).replace("API", apiBase()));
        ASSERT_TRUE(lines.contains("Telegram: aktiv.")) << lines.join('|').toStdString();
        const QList<QByteArray> sent = peers->postsSince(before);
        ASSERT_EQ(sent.size(), 1) << lines.join('|').toStdString();
        EXPECT_EQ(sent[0], expectedHead(c.target));
        EXPECT_EQ(peers->api->serverNames().last(), "localhost") << "the host name went out as SNI";
    }
}

TEST_F(TelegramChannel, OneMessagePerChangeOfTheAnswer) {
    answer("192.0.2.1\r\n");
    start("[Telegram]\nToken=" + kToken + "\nChatID=5\nApi=" + apiBase() + "\n");
    ASSERT_EQ(posts().size(), 1);
    pollAgain();
    EXPECT_EQ(posts().size(), 1) << "the same answer again sends nothing";
    answer("192.0.2.1\r\nsecond line\r\n");
    pollAgain();
    answer("192.0.2.2\r\n");
    pollAgain();
    pollAgain();
    const QList<QByteArray> sent = posts();
    ASSERT_EQ(sent.size(), 3);
    const QByteArray prefix = "POST /bot" + kToken + "/sendMessage?chat_id=5&text=";
    EXPECT_TRUE(sent[0].startsWith(prefix + "192.0.2.1 HTTP/1.1\r\n")) << sent[0].toStdString();
    EXPECT_TRUE(sent[1].startsWith(prefix + "192.0.2.1%0D%0Asecond%20line HTTP/1.1\r\n"))
        << sent[1].toStdString();
    EXPECT_TRUE(sent[2].startsWith(prefix + "192.0.2.2 HTTP/1.1\r\n")) << sent[2].toStdString();
    EXPECT_EQ(lines.filter("Telegram").size(), 1) << "only the start-up report mentions the channel";
}

TEST_F(TelegramChannel, InactiveMakesNoConnection) {
    const QByteArray api = "Api=" + apiBase() + "\n";
    const struct {
        const char *name;
        QByteArray telegram;
        bool sslAvailable;
    } cases[] = {
        {"no token", "Token=\nChatID=5\n" + api, true},
        {"no chat id", "Token=" + kToken + "\n" + api, true},
        {"no TLS at start", "Token=" + kToken + "\nChatID=5\n" + api, false},
        {"API address without TLS",
         "Token=" + kToken + "\nChatID=5\nApi=" + apiBase().replace("https", "http") + "\n", true},
        {"API address without a host", "Token=" + kToken + "\nChatID=5\nApi=https://\n", true},
    };
    int answerNumber = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray address = "192.0.2." + QByteArray::number(++answerNumber);
        answer(address);
        lines.clear();
        start("[Telegram]\n" + c.telegram, c.sslAvailable);
        EXPECT_EQ(monitor->lastAnswer(), address) << "the poll itself went through";
        EXPECT_FALSE(lines.contains("Telegram: aktiv."));
    }
    EXPECT_EQ(peers->api->connectionCount(), apiConnectionsBefore);
}

TEST_F(TelegramChannel, FailedSendLeavesNoTraceAndThePollGoesOn) {
    auto base = [](const ScriptedHttpServer &peer) {
        return QByteArray("https://localhost:") + QByteArray::number(peer.port());
    };
    const struct {
        const char *name;
        QByteArray api;
        QString caFile;           // null: the test CA
        ScriptedHttpServer *peer; // the peer that must see a connection but no request
    } cases[] = {
        {"refused connection", "https://127.0.0.1:" + QByteArray::number(peers->refusingPort), {}, nullptr},
        {"self-signed certificate", base(*peers->untrusted), {}, peers->untrusted.get()},
        {"certificate for another host", base(*peers->wrongHost), {}, peers->wrongHost.get()},
        {"peer not in the system's roots", apiBase(), QStringLiteral(""), peers->api.get()},
        {"the API rejects the token", apiBase(), {}, nullptr},
    };
    // Writes its first argument, then renames, so the test never reads half a file.
    QFile script(dir.filePath("hook.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);

    int answerNumber = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray address = "198.51.100." + QByteArray::number(++answerNumber);
        const QString marker = dir.filePath(QStringLiteral("launched%1").arg(answerNumber));
        const int connectionsBefore = c.peer ? c.peer->connectionCount() : 0;
        const int requestsBefore = c.peer ? c.peer->requestCount() : 0;
        answer(address + "\r\n");
        lines.clear();
        start("[Run]\nCmd=" + script.fileName().toUtf8() + "\nParam=$IP$ " + marker.toUtf8() +
                  "\n[Telegram]\nToken=" + kToken + "\nChatID=5\nApi=" + c.api + "\n",
              true, c.caFile);

        EXPECT_EQ(lines,
                  (QStringList{"SSL: OpenSSL 3 (test)", "Run: " + script.fileName() + " $IP$ " + marker,
                               "Telegram: aktiv.", kCaption + ": " + address}));
        EXPECT_TRUE(monitor->lastPollOk());
        if (c.peer) {
            EXPECT_EQ(c.peer->connectionCount(), connectionsBefore + 1) << "the send was tried";
            EXPECT_EQ(c.peer->requestCount(), requestsBefore) << "but nothing crossed the refused TLS";
        }
        QDeadlineTimer deadline(10000);
        while (!QFile::exists(marker) && !deadline.hasExpired())
            QThread::msleep(20);
        QFile launched(marker);
        ASSERT_TRUE(launched.open(QIODevice::ReadOnly)) << "the program launch came after the failed send";
        EXPECT_EQ(launched.readAll(), address);
    }
    QFile daily(dir.filePath("261215_Log.txt"));
    ASSERT_TRUE(daily.open(QIODevice::ReadOnly));
    EXPECT_EQ(daily.readAll().count("\r\n"), 5) << "every poll wrote its daily line";
    EXPECT_EQ(peers->postsSince(apiRequestsBefore).size(), 1) << "only the rejected one reached the API";
}

// The built program, headless, with the peer trusted only through SSL_CERT_FILE.
class TelegramHeadless : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.valid()); }

    bool start(const QByteArray &ini) {
        if (!program.writeFile("w.ini", ini))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SSL_CERT_FILE", peers->pki.caFile());
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        return program.start({"--headless", "--config", program.path("w.ini")}, env);
    }

    void stop() {
        ASSERT_TRUE(program.stop());
        EXPECT_EQ(program.exitCode(), 0) << program.errors().toStdString();
    }

    test::HeadlessProgram program;
};

TEST_F(TelegramHeadless, OneMessagePerChangeNoneForTheSameAnswer) {
    // The poll asks the same TLS peer, so SSL_CERT_FILE must count for both kinds of request.
    const QByteArray route = "/ip/headless";
    peers->api->setRoute(route, Reply::text("203.0.113.50\r\n"));
    const qsizetype before = peers->api->requestCount();
    auto gets = [&] {
        int n = 0;
        const QList<QByteArray> all = peers->api->requests();
        for (qsizetype i = before; i < all.size(); ++i)
            n += all[i].startsWith("GET " + route + " ") ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(start("[Prog]\nIntervall=10\n[Link]\nA=" + apiBase() + route +
                      "\n[Telegram]\nToken=" + kToken + "\nChatID=@wanlog\nApi=" + apiBase() + "\n"));
    const QByteArray &out = program.output();
    const QByteArray &err = program.errors();

    ASSERT_TRUE(program.waitFor([&] { return peers->postsSince(before).size() == 1; }))
        << out.toStdString() << err.toStdString();
    // The second poll gets the same answer; only once it has its reply does the answer change.
    ASSERT_TRUE(program.waitFor([&] { return gets() == 2; })) << out.toStdString();
    peers->api->setRoute(route, Reply::text("203.0.113.51\r\n"));
    ASSERT_TRUE(program.waitFor([&] { return peers->postsSince(before).size() >= 2; })) << out.toStdString();
    stop();

    const QList<QByteArray> sent = peers->postsSince(before);
    ASSERT_EQ(sent.size(), 2);
    const QByteArray target = "/bot" + kToken + "/sendMessage?chat_id=@wanlog&text=";
    EXPECT_EQ(sent[0], expectedHead(target + "203.0.113.50"));
    EXPECT_EQ(sent[1], expectedHead(target + "203.0.113.51")) << "no message for the unchanged second answer";
    EXPECT_GE(gets(), 3);
    EXPECT_TRUE(out.contains("\nTelegram: aktiv.\n")) << out.toStdString();
    EXPECT_FALSE(out.contains("E: ")) << out.toStdString();
    EXPECT_FALSE(out.contains(kToken));
}

TEST_F(TelegramHeadless, TokenNeverShowsWhenSendingFails) {
    const QByteArray route = "/ip/secret";
    peers->endpoint->setRoute(route, Reply::text("203.0.113.60\r\n"));
    const struct {
        const char *name;
        QByteArray api;
    } cases[] = {
        {"refused", "https://127.0.0.1:" + QByteArray::number(peers->refusingPort)},
        {"untrusted", "https://localhost:" + QByteArray::number(peers->untrusted->port())},
    };
    const QByteArray &out = program.output();
    const QByteArray &err = program.errors();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString marker = program.path(QString::fromUtf8(c.name));
        // The launch follows the send within the same poll, so once it has run the send is over.
        ASSERT_TRUE(start("[Link]\nA=" + peers->endpoint->url(route).toUtf8() +
                          "\n[Run]\nCmd=/usr/bin/touch\nParam=" + marker.toUtf8() +
                          "\n[Telegram]\nToken=" + kToken + "\nChatID=5\nApi=" + c.api + "\n"));
        ASSERT_TRUE(program.waitFor([&] { return QFile::exists(marker); }))
            << out.toStdString() << err.toStdString();
        stop();
        EXPECT_TRUE(out.contains("\nTelegram: aktiv.\n")) << out.toStdString();
        EXPECT_TRUE(out.contains(": 203.0.113.60\n")) << out.toStdString();
        EXPECT_FALSE(out.contains("E: ")) << out.toStdString();
        EXPECT_FALSE(out.contains(kToken)) << out.toStdString();
        EXPECT_FALSE(err.contains(kToken)) << err.toStdString();
        EXPECT_FALSE(out.contains("123456789")) << "not even the bot's number";
    }
}

} // namespace
