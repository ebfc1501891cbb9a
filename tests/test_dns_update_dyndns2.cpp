// dyndns2 updates against a loopback stand-in of a provider: the request as the provider receives it, and
// every answer code read into what it means for the name.
#include "common/version.h"
#include "notify/dns/dyndns2.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace wanlog;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kUser = QStringLiteral("wanlog-user");
const QString kPassword = QStringLiteral("pa ss:wörd%&");

class Peers {
public:
    void SetUp() {
        provider = std::make_unique<ScriptedHttpServer>();
        ASSERT_NE(silent.port(), 0);
        ASSERT_NE(dripping.port(), 0);
    }
    void TearDown() { provider.reset(); }

    std::unique_ptr<ScriptedHttpServer> provider;
    test::SilentPort silent;
    test::DrippingPort dripping{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ngood", 300};
};

test::ForAllTests<Peers> peers;

Dyndns2Options options(const QString &server) {
    Dyndns2Options o;
    o.server = server;
    o.user = kUser;
    o.password = kPassword;
    o.http.connectTimeoutSeconds = 3;
    o.http.receiveTimeoutSeconds = 2;
    o.http.totalTimeoutSeconds = 3;
    return o;
}

QString base() {
    QString url = peers->provider->url();
    url.chop(1); // the trailing slash
    return url;
}

void expectNoPassword(const DnsUpdateOutcome &outcome) {
    for (const QString &text : {outcome.reason, outcome.answer})
        EXPECT_FALSE(text.contains(kPassword)) << text.toStdString();
}

} // namespace

TEST(DnsUpdateDyndns2, TheRequestCarriesNameAddressLoginAndAgent) {
    peers->provider->forgetRequests();
    peers->provider->setDefault(Reply::text("good 192.0.2.7"));
    const DnsUpdateOutcome outcome = Dyndns2Updater(options(base())).update("host.example.net", "192.0.2.7");
    EXPECT_EQ(outcome.result, DnsUpdateResult::Confirmed) << outcome.reason.toStdString();
    ASSERT_EQ(peers->provider->requestCount(), 1);
    const QByteArray head = peers->provider->requests().first();
    EXPECT_TRUE(head.startsWith("GET /nic/update?hostname=host.example.net&myip=192.0.2.7 HTTP/1.1\r\n"))
        << head.toStdString();
    const QByteArray login = (kUser + u':' + kPassword).toUtf8().toBase64();
    EXPECT_TRUE(head.contains("\r\nAuthorization: Basic " + login + "\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Wanlog/" + QByteArray(kVersion) + "\r\n"))
        << head.toStdString();
    EXPECT_FALSE(QByteArray(kVersion).isEmpty());

    // An IPv6 address travels as written, its colons percent-encoded.
    peers->provider->setDefault(Reply::text("good 2001:db8::7"));
    Dyndns2Updater(options(base())).update("host.example.net", "2001:db8::7");
    EXPECT_TRUE(peers->provider->requests().last().startsWith(
        "GET /nic/update?hostname=host.example.net&myip=2001%3Adb8%3A%3A7 HTTP/1.1\r\n"));
}

TEST(DnsUpdateDyndns2, EveryAnswerCodeIsReadForWhatItMeans) {
    using R = DnsUpdateResult;
    const struct {
        QByteArray body;
        int status;
        R result;
        std::chrono::seconds rest;
        const char *reason; // in the outcome's reason
    } cases[] = {
        {"good 192.0.2.7", 200, R::Confirmed, 0s, "good"},
        {"nochg 192.0.2.7\n", 200, R::Confirmed, 0s, "nochg"},
        {"911", 200, R::Passing, 30min, "911"},
        {"dnserr", 200, R::Passing, 30min, "dnserr"},
        {"badauth", 200, R::Final, 0s, "user name and password"},
        {"badauth", 401, R::Final, 0s, "user name and password"},
        {"", 401, R::Final, 0s, "HTTP 401"},
        {"!donator", 200, R::Final, 0s, "!donator"},
        {"notfqdn", 200, R::Final, 0s, "notfqdn"},
        {"nohost", 200, R::Final, 0s, "host.example.net"},
        {"numhost", 200, R::Final, 0s, "numhost"},
        {"abuse", 200, R::Final, 0s, "abuse"},
        {"badagent", 200, R::Final, 0s, "badagent"},
        {"<html>Service Unavailable</html>", 503, R::Passing, 0s, "HTTP 503"},
        {"whatever", 200, R::Passing, 0s, "not known"},
        // A confirmation needs the code itself, not a word that starts like it.
        {"goodbye", 200, R::Passing, 0s, "not known"},
    };
    for (const auto &c : cases) {
        peers->provider->setDefault(Reply::text(c.body, c.status));
        const DnsUpdateOutcome outcome =
            Dyndns2Updater(options(base())).update("host.example.net", "192.0.2.7");
        EXPECT_EQ(outcome.result, c.result)
            << c.body.toStdString() << " " << c.status << ": " << outcome.reason.toStdString();
        EXPECT_EQ(outcome.rest, c.rest) << c.body.toStdString();
        EXPECT_TRUE(outcome.reason.contains(c.reason))
            << c.body.toStdString() << ": " << outcome.reason.toStdString();
        expectNoPassword(outcome);
    }
}

TEST(DnsUpdateDyndns2, APeerThatNeverFinishesIsPassingWithinTheLimit) {
    const struct {
        const char *what;
        quint16 port;
    } cases[] = {{"silent", peers->silent.port()}, {"drip", peers->dripping.port()}};
    for (const auto &c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const DnsUpdateOutcome outcome =
            Dyndns2Updater(options(QStringLiteral("http://127.0.0.1:%1").arg(c.port)))
                .update("host.example.net", "192.0.2.7");
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.result, DnsUpdateResult::Passing) << c.what << ": " << outcome.reason.toStdString();
        EXPECT_EQ(outcome.rest, 0s) << c.what;
        EXPECT_LT(took, 3s + 8s) << c.what;
        expectNoPassword(outcome);
    }
}

TEST(DnsUpdateDyndns2, TheStopFlagEndsAWaitingRequest) {
    std::atomic<bool> stop{false};
    Dyndns2Options o = options(QStringLiteral("http://127.0.0.1:%1").arg(peers->silent.port()));
    o.http.receiveTimeoutSeconds = 120;
    o.http.totalTimeoutSeconds = 120;
    o.http.cancel = &stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const DnsUpdateOutcome outcome = Dyndns2Updater(o).update("host.example.net", "192.0.2.7");
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(outcome.result, DnsUpdateResult::Passing);
    EXPECT_TRUE(outcome.reason.contains("stop")) << outcome.reason.toStdString();
    EXPECT_LT(took, 30s);
}
