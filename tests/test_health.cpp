// The health ping: after every answered poll a GET to [Health] Url, after a poll without an answer one to
// FailUrl, on a thread of its own, against loopback peers that answer, fail, refuse TLS or never answer; a
// failing streak is one activity line each way; the check's identifier never shows, in the monitor in this
// process or in the built daemon's output.
#include "core/config_check.h"
#include "core/monitor.h"
#include "notify/health/health_channel.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"
#include "tests/support/tls_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

using namespace wanlog;
using test::CertKind;
using test::ScriptedHttpServer;
using test::TestPki;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kDaemon = QStringLiteral(WANLOGD_BINARY);
// The check's identifier, which a monitoring service takes as the password of the check.
const QByteArray kSecret = "hc-Secr3t-5a7e";
const QByteArray kMiddle = "Secr3t";

// The peers, each started once: a monitoring service that takes every ping (plain and over TLS with a
// certificate of the test CA), one that fails them with 500, two that take the connection and never
// answer, one whose certificate is self-signed, and the address endpoint of the daemon's runs.
class Peers : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
        service = std::make_unique<ScriptedHttpServer>();
        service->setDefault(Reply::text("OK"));
        tlsService = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Trusted));
        tlsService->setDefault(Reply::text("OK"));
        untrusted = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Untrusted));
        untrusted->setDefault(Reply::text("OK"));
        failing = std::make_unique<ScriptedHttpServer>();
        failing->setDefault(Reply::text("error " + kSecret, 500));
        // One connection at a time each: the daemon's ping must not wait behind the one left by a test
        // before.
        Reply never;
        never.delayMs = 120000; // past any wait of this program; the server's end cuts it short
        silent = std::make_unique<ScriptedHttpServer>();
        silent->setDefault(never);
        silentForStop = std::make_unique<ScriptedHttpServer>();
        silentForStop->setDefault(never);
        endpoint = std::make_unique<ScriptedHttpServer>();
        endpoint->setDefault(Reply::text("192.0.2.44\r\n"));
        // A status line that says 200 and then headers that come a byte at a time, past the ping's limit.
        Reply drip;
        drip.raw = "HTTP/1.1 200 OK\r\nX-Wait: " + QByteArray(200, 'w') + "\r\nContent-Length: 2\r\n\r\nOK";
        drip.dripMs = 100;
        dripping = std::make_unique<ScriptedHttpServer>();
        dripping->setDefault(drip);
        // 200 and a body of 1 GiB, far past the 64 KiB a ping's answer may have.
        Reply huge;
        huge.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n";
        huge.stream = QByteArray(64 * 1024, 'x');
        huge.streamTimes = 16384;
        huge200 = std::make_unique<ScriptedHttpServer>();
        huge200->setDefault(huge);
        // 200 and a body cut short: the connection ends after 2 of the 10 bytes it announced.
        brokenOff = std::make_unique<ScriptedHttpServer>();
        brokenOff->setDefault(Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK"});
        // One that takes each ping as soon as the test lets it (within a minute at most).
        held = std::make_unique<ScriptedHttpServer>();
        held->setHandler([this](const ScriptedHttpServer::Request &) -> std::optional<Reply> {
            std::unique_lock lock(gateMutex);
            ++heldPings;
            gateChanged.wait_for(lock, std::chrono::minutes(1), [this] { return gateOpen; });
            return Reply::text("OK");
        });
    }
    void setGate(bool open) {
        {
            const std::lock_guard lock(gateMutex);
            gateOpen = open;
        }
        gateChanged.notify_all();
    }
    void TearDown() override {
        setGate(true);
        held.reset();
        service.reset();
        tlsService.reset();
        untrusted.reset();
        failing.reset();
        silent.reset();
        silentForStop.reset();
        endpoint.reset();
        dripping.reset();
        huge200.reset();
        brokenOff.reset();
    }

    TestPki pki;
    std::unique_ptr<ScriptedHttpServer> service;
    std::unique_ptr<ScriptedHttpServer> tlsService;
    std::unique_ptr<ScriptedHttpServer> untrusted;
    std::unique_ptr<ScriptedHttpServer> failing;
    std::unique_ptr<ScriptedHttpServer> silent;
    std::unique_ptr<ScriptedHttpServer> silentForStop;
    std::unique_ptr<ScriptedHttpServer> endpoint;
    std::unique_ptr<ScriptedHttpServer> dripping;
    std::unique_ptr<ScriptedHttpServer> huge200;
    std::unique_ptr<ScriptedHttpServer> brokenOff;
    std::unique_ptr<ScriptedHttpServer> held;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = true;
    int heldPings = 0; // arrived at `held`, whether let go yet or not
    int heldPingsSoFar() {
        const std::lock_guard lock(gateMutex);
        return heldPings;
    }
};

test::ForAllTests<Peers> peers;

// The request line's target ("GET /x HTTP/1.1" gives "/x").
QByteArray targetOf(const QByteArray &head) {
    const QByteArray line = head.left(head.indexOf("\r\n"));
    return line.mid(4, line.lastIndexOf(' ') - 4);
}

QList<QByteArray> targetsSince(const ScriptedHttpServer &server, qsizetype before) {
    QList<QByteArray> targets;
    const QList<QByteArray> heads = server.requests();
    for (qsizetype i = before; i < heads.size(); ++i)
        targets.append(targetOf(heads[i]));
    return targets;
}

// Every form in which the identifier could show.
QStringList leaksIn(const QByteArray &text) {
    QStringList found;
    for (const QByteArray &form : {kSecret, QUrl::toPercentEncoding(kSecret), kMiddle.toLower()}) {
        if (text.toLower().contains(form.toLower()))
            found << QString::fromUtf8(form);
    }
    return found;
}

TEST(HealthUrl, AddressOfThePingAndAsItIsShown) {
    const struct {
        QString configured;
        QString firstLine;
        QString pinged;
        QString shown;
    } cases[] = {
        {"https://hc-ping.com/3f1e-aa", "192.0.2.1", "https://hc-ping.com/3f1e-aa",
         "https://hc-ping.com/*****"},
        {"http://kuma:3001/api/push/Tok?status=up&msg=$IP$", "2001:db8::7", //
         "http://kuma:3001/api/push/Tok?status=up&msg=2001%3Adb8%3A%3A7", "http://kuma:3001/*****"},
        {"http://h/p?a=$IP$&b=$IP$", "1.2.3.4 a&b=c/d#e\xC3\xA4", //
         "http://h/p?a=1.2.3.4%20a%26b%3Dc%2Fd%23e%C3%A4&b=1.2.3.4%20a%26b%3Dc%2Fd%23e%C3%A4",
         "http://h/*****"},
        {"https://anna:pw@h:8443/x", "", "https://anna:pw@h:8443/x", "https://anna:*****@h:8443/*****"},
        {"http://h?secret", "", "http://h?secret", "http://h/*****"},
        {"http://h/", "", "http://h/", "http://h/"},
        {"http://h", "", "http://h", "http://h"},
        {"h/id?u=http://x/", "", "h/id?u=http://x/", "h/*****"},
        // Forms that are no address to ping, but that the check names in its warning.
        {"3f1e-aa", "", "3f1e-aa", "*****"},
        {"http:3f1e-aa", "", "http:3f1e-aa", "http:*****"},
        {"http:3f1e-aa/x", "", "http:3f1e-aa/x", "http:*****"},
        {"http:/3f1e-aa", "", "http:/3f1e-aa", "http:*****"},
        {"hc-ping.com:3f1e-aa", "", "hc-ping.com:3f1e-aa", "hc-ping.com:*****"},
        {"anna:pw@h/x", "", "anna:pw@h/x", "anna:*****"},
        {"https://hc-ping.com\\3f1e-aa", "", "https://hc-ping.com\\3f1e-aa", "https://hc-ping.com/*****"},
        {"https://h\\", "", "https://h\\", "https://h\\"},
        {"h\\3f1e-aa", "", "h\\3f1e-aa", "h/*****"},
        {"\\\\3f1e-aa", "", "\\\\3f1e-aa", "/*****"},
        {"http:\\\\h\\3f1e-aa", "", "http:\\\\h\\3f1e-aa", "http:*****"},
        {"//3f1e-aa", "", "//3f1e-aa", "/*****"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.configured.toStdString());
        EXPECT_EQ(healthPingUrl(c.configured, c.firstLine), c.pinged);
        EXPECT_EQ(maskHealthUrl(c.configured), c.shown);
    }
}

// The section through the configuration check: its report line, its warnings (addresses masked) and its
// unknown keys, as for every other section.
TEST(HealthCheck, ReportWarningsAndUnknownKeys) {
    const QByteArray secretUrl = "https://hc-ping.com/" + kSecret;
    const struct {
        const char *name;
        QByteArray section;
        bool tls;
        bool active;
        QStringList warnings; // each must be among the check's warnings
    } cases[] = {
        {"both addresses", "Url=" + secretUrl + "\nFailUrl=" + secretUrl + "/fail\n", true, true, {}},
        {"the packaged example: all keys empty", "Url=\nFailUrl=\n", true, false, {}},
        {"a misspelt key",
         "Url=" + secretUrl + "\nFailUri=x\n",
         true,
         true,
         {"unknown key [Health] FailUri; did you mean FailUrl?"}},
        {"FailUrl alone",
         "FailUrl=" + secretUrl + "\n",
         true,
         false,
         {"Health off: [Health] Url is empty, so FailUrl alone is not pinged"}},
        {"no scheme",
         "Url=hc-ping.com/" + kSecret + "\n",
         true,
         false,
         {"Health off: [Health] Url 'hc-ping.com/*****' is no http:// or https:// address with a host"}},
        {"another scheme",
         "Url=ftp://h/" + kSecret + "\n",
         true,
         false,
         {"Health off: [Health] Url 'ftp://h/*****' is no http:// or https:// address with a host"}},
        {"a FailUrl without a host",
         "Url=" + secretUrl + "\nFailUrl=https:///" + kSecret + "\n",
         true,
         true,
         {"[Health] FailUrl 'https:///*****' is no http:// or https:// address with a host; no failure ping "
          "is sent"}},
        {"https without TLS",
         "Url=" + secretUrl + "\n",
         false,
         true,
         {"[Health] Url 'https://hc-ping.com/*****' is https, but TLS (OpenSSL 3) is not available: every "
          "such ping fails"}},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile ini(dir.filePath("w.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[Prog]\nIntervall=60\n[Health]\n" + c.section);
        ini.close();
        const ConfigurationCheck check = checkConfiguration(ini.fileName(), c.tls, "OpenSSL 3 (test)");
        EXPECT_EQ(check.report.contains("Health: aktiv."), c.active) << check.report.join('|').toStdString();
        for (const QString &warning : c.warnings)
            EXPECT_TRUE(check.warnings.contains(warning)) << check.warnings.join('\n').toStdString();
        if (c.warnings.isEmpty()) {
            EXPECT_TRUE(check.warnings.isEmpty()) << check.warnings.join('\n').toStdString();
        }
        EXPECT_TRUE(leaksIn((check.report + check.warnings).join('\n').toUtf8()).isEmpty());
    }
}

// A monitor in this process whose endpoints answer through a stand-in, so a poll can be made to fail; the
// pings go over the network to the loopback peers.
class HealthPing : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void start(const QByteArray &health, const QString &caFile = {}) {
        QFile ini(dir.filePath("w.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[Prog]\nIntervall=3600\nNetworkEvents=0\n[Health]\n" + health);
        ini.close();
        MonitorOptions options;
        options.sslAvailable = true;
        options.sslVersion = "OpenSSL 3 (test)";
        options.caFile = caFile.isNull() ? peers->pki.caFile() : caFile;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        options.trace = [this](const QString &text) { traces.append(text); };
        monitor = std::make_unique<Monitor>(ini.fileName(), options);
        monitor->setFetcher([this](const HttpRequest &) {
            ++fetches;
            return answer.isEmpty() ? HttpResult{false, 0, {}, "Could not resolve host", {}}
                                    : HttpResult{true, 200, answer, {}, {}};
        });
        QObject::connect(monitor.get(), &Monitor::activityLine,
                         [this](const QString &l) { lines.append(l); });
        monitor->guarded([this] { monitor->FormShow(); });
    }

    void poll() {
        monitor->guarded([this] { monitor->Timer1Timer(); });
    }
    // Until the ping of the latest poll has come back and been told.
    bool pinged() {
        return test::waitFor([this] { return !monitor->channelsPending(); }, 30000);
    }
    QStringList healthLines() const { return lines.filter(QRegularExpression("^Health: ")); }
    QStringList failedPingTraces() const {
        return traces.filter(QRegularExpression("^Health: the .*failed"));
    }

    QTemporaryDir dir;
    test::FakeClock clock;
    std::unique_ptr<Monitor> monitor;
    QByteArray answer = "2001:db8::7\r\nsecond line";
    int fetches = 0;
    QStringList lines;
    QStringList traces;
};

TEST_F(HealthPing, AfterEveryAnsweredPollAndAFailurePingAfterOneWithout) {
    const qsizetype before = peers->service->requestCount();
    const QByteArray base = peers->service->url().toUtf8() + "hc/" + kSecret;
    start("Url=" + base + "?ip=$IP$\nFailUrl=" + base + "/fail?ip=$IP$\n");
    EXPECT_TRUE(lines.contains("Health: aktiv.")) << lines.join('|').toStdString();
    ASSERT_TRUE(pinged());
    poll(); // the same answer: no change, still a ping
    ASSERT_TRUE(pinged());
    answer.clear();
    poll();
    ASSERT_TRUE(pinged());
    EXPECT_FALSE(monitor->lastPollAnswered());
    answer = "192.0.2.9";
    poll();
    ASSERT_TRUE(pinged());
    const QByteArray up = "/hc/" + kSecret + "?ip=";
    EXPECT_EQ(targetsSince(*peers->service, before),
              (QList<QByteArray>{up + "2001%3Adb8%3A%3A7", up + "2001%3Adb8%3A%3A7",
                                 "/hc/" + kSecret + "/fail?ip=", up + "192.0.2.9"}));
    const QByteArray head = peers->service->requests().last();
    EXPECT_TRUE(head.startsWith("GET ")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: Wanlog/")) << head.toStdString();
    EXPECT_TRUE(healthLines().filter("Ping").isEmpty()) << "pings that work leave no line";
    EXPECT_TRUE(failedPingTraces().isEmpty()) << traces.join('\n').toStdString();
}

TEST_F(HealthPing, NoFailureAddressSendsNothingAfterAPollWithoutAnswer) {
    const qsizetype before = peers->service->requestCount();
    answer.clear();
    start("Url=" + peers->service->url().toUtf8() + "up\n");
    ASSERT_TRUE(pinged());
    answer = "192.0.2.3";
    poll();
    ASSERT_TRUE(pinged());
    EXPECT_EQ(targetsSince(*peers->service, before), QList<QByteArray>{"/up"});
}

// The trusted roots are those of the endpoints: the monitor's CA file, or the system's bundle without one.
TEST_F(HealthPing, TrustedRootsAsForTheEndpoints) {
    const auto base = [](const ScriptedHttpServer &server) {
        return QByteArray("https://localhost:") + QByteArray::number(server.port()) + "/hc/" + kSecret;
    };
    const struct {
        const char *name;
        QByteArray url;
        QString caFile; // null: the test CA
        bool taken;
    } cases[] = {
        {"certificate of the trusted CA", base(*peers->tlsService), {}, true},
        {"the same peer, the system's roots only", base(*peers->tlsService), QStringLiteral(""), false},
        {"self-signed certificate", base(*peers->untrusted), {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = peers->tlsService->requestCount();
        lines.clear();
        traces.clear();
        start("Url=" + c.url + "\n", c.caFile);
        ASSERT_TRUE(pinged());
        EXPECT_EQ(peers->tlsService->requestCount() - before, c.taken ? 1 : 0);
        EXPECT_EQ(failedPingTraces().size(), c.taken ? 0 : 1) << traces.join('\n').toStdString();
        if (!c.taken) {
            ASSERT_EQ(failedPingTraces().size(), 1);
            EXPECT_TRUE(failedPingTraces()[0].contains("SSL certificate problem"))
                << failedPingTraces()[0].toStdString();
        }
    }
}

// Fails, fails again, works, works again, fails: one line as the streak begins and one as it ends, and a
// verbose line for every failed ping.
TEST_F(HealthPing, OneActivityLinePerFailingStreak) {
    const QByteArray failingUrl = peers->failing->url().toUtf8() + "hc/" + kSecret;
    const QByteArray workingUrl = peers->service->url().toUtf8() + "hc/" + kSecret;
    start("Url=" + failingUrl + "\n");
    ASSERT_TRUE(pinged());
    poll();
    ASSERT_TRUE(pinged());
    const QString failedLine =
        "Health: Ping fehlgeschlagen (HTTP 500); weitere Fehlschläge werden nicht gemeldet.";
    EXPECT_EQ(healthLines(), (QStringList{"Health: aktiv.", failedLine}));
    ASSERT_EQ(failedPingTraces().size(), 2);
    EXPECT_EQ(failedPingTraces()[0],
              "Health: the ping to " + peers->failing->url() + "***** failed: HTTP 500");

    // A FailUrl that fails and a Url that works make the streak end and begin again in one monitor.
    lines.clear();
    traces.clear();
    answer.clear();
    start("Url=" + workingUrl + "\nFailUrl=" + failingUrl + "\n");
    ASSERT_TRUE(pinged());
    poll();
    ASSERT_TRUE(pinged());
    answer = "192.0.2.5";
    poll();
    ASSERT_TRUE(pinged());
    poll();
    ASSERT_TRUE(pinged());
    answer.clear();
    poll();
    ASSERT_TRUE(pinged());
    EXPECT_EQ(healthLines(),
              (QStringList{"Health: aktiv.", failedLine, "Health: Ping wieder erfolgreich.", failedLine}));
    EXPECT_EQ(failedPingTraces().size(), 3) << traces.join('\n').toStdString();
    EXPECT_EQ(failedPingTraces().filter("the failure ping to").size(), 3);
    EXPECT_TRUE(leaksIn((lines + traces).join('\n').toUtf8()).isEmpty())
        << (lines + traces).join('\n').toStdString();
}

// A service that takes the connection and never answers: the next poll goes ahead while the ping waits,
// sends no second ping beside it, and the ping gives up at its limit with one line.
TEST_F(HealthPing, ASilentServiceHoldsNeitherTheNextPollNorTheChannels) {
    const int connectionsBefore = peers->silent->connectionCount();
    // Not a measure of speed: a poll held by the ping would take the ping's whole limit.
    QElapsedTimer bothPolls;
    bothPolls.start();
    start("Url=" + peers->silent->url().toUtf8() + "hc/" + kSecret + "\n");
    ASSERT_TRUE(test::waitFor([&] { return peers->silent->requestCount() > 0; }, 20000));
    ASSERT_TRUE(monitor->channelsPending());
    answer = "192.0.2.77";
    poll();
    EXPECT_EQ(fetches, 2) << "the second poll asked its endpoint";
    EXPECT_EQ(monitor->lastAnswer(), "192.0.2.77") << "and took its answer while the ping still waited";
    EXPECT_TRUE(monitor->channelsPending()) << "the first ping is still under way";
    EXPECT_EQ(peers->silent->connectionCount(), connectionsBefore + 1) << "no second ping beside it";
    EXPECT_TRUE(traces.contains("Health: the ping before is still under way; this poll sends none"));
    EXPECT_LT(bothPolls.elapsed(), HealthChannel::kLimitSeconds * 1000) << "neither poll waited for the ping";
    EXPECT_TRUE(failedPingTraces().isEmpty()) << "the ping had not given up before the second poll";
    ASSERT_TRUE(pinged());
    ASSERT_EQ(failedPingTraces().size(), 1);
    EXPECT_TRUE(failedPingTraces()[0].endsWith("no complete answer within 10 seconds"))
        << failedPingTraces()[0].toStdString();
    EXPECT_EQ(healthLines().filter("fehlgeschlagen").size(), 1);
}

// A reload asked for while a ping is under way waits for it, and runs as soon as the ping's end has been
// told: a held reload that nobody wakes would never run (and a single poll would wait its whole grace).
TEST_F(HealthPing, AReloadWaitsForThePingUnderWayAndRunsAtItsEnd) {
    peers->setGate(false);
    const auto openAgain = qScopeGuard([] { peers->setGate(true); });
    const int before = peers->heldPingsSoFar();
    start("Url=" + peers->held->url().toUtf8() + "hc/" + kSecret + "\n");
    ASSERT_TRUE(test::waitFor([&] { return peers->heldPingsSoFar() > before; }, 20000));
    int reloaded = 0;
    QObject::connect(monitor.get(), &Monitor::reloaded, [&reloaded] { ++reloaded; });
    monitor->guarded([this] { monitor->reload(); });
    EXPECT_EQ(reloaded, 0) << "the reload did not wait for the ping";
    EXPECT_TRUE(monitor->channelsPending());
    EXPECT_EQ(lines.count("Health: aktiv."), 1);

    peers->setGate(true);
    ASSERT_TRUE(test::waitFor([&] { return reloaded == 1; }, 30000)) << "the held reload never ran";
    EXPECT_EQ(lines.count("Health: aktiv."), 2) << "the reload's report: " << lines.join('|').toStdString();
    EXPECT_EQ(monitor->reloadProblem(), "");
    EXPECT_TRUE(failedPingTraces().isEmpty()) << traces.join('\n').toStdString();
}

// The built daemon: a stop while the ping waits on a silent service ends the run long before the ping's
// own limit would.
TEST(HealthDaemon, AStopDoesNotWaitForASilentService) {
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    const int before = peers->silentForStop->requestCount();
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\nNetworkEvents=0\n[Link]\nA=" + peers->endpoint->url().toUtf8() +
                     "\n[Health]\nUrl=" + peers->silentForStop->url().toUtf8() + "hc/" + kSecret + "\n"));
    ASSERT_TRUE(program.startProgram(kDaemon, {"--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitFor([&] { return peers->silentForStop->requestCount() > before; }));
    QElapsedTimer sinceThePing;
    sinceThePing.start();
    ASSERT_TRUE(program.stop(HealthChannel::kLimitSeconds * 1000 - 1000)) << program.errors().toStdString();
    EXPECT_LT(sinceThePing.elapsed(), HealthChannel::kLimitSeconds * 1000)
        << "the stop came before the ping's limit";
    EXPECT_EQ(program.exitCode(), 0) << program.errors().toStdString();
    EXPECT_FALSE(program.errors().contains("stopped after")) << "the monitor's thread ended in time, not "
                                                                "abandoned at the stop's limit: "
                                                             << program.errors().toStdString();
}

// Every output of the daemon with an identifier in the ping addresses' path, query and user part: the
// check, a verbose single poll whose ping fails (activity lines and verbose lines), and the start-up report.
TEST(HealthDaemon, TheIdentifierShowsNowhere) {
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    const QByteArray failing = "http://anna:pw-" + kSecret +
                               "@127.0.0.1:" + QByteArray::number(peers->failing->port()) + "/ping/" +
                               kSecret + "?key=" + kSecret + "&ip=$IP$";
    const QByteArray ini = "[Prog]\nIntervall=60\n[Link]\nA=" + peers->endpoint->url().toUtf8() +
                           "\n[Health]\nUrl=" + failing + "\nFailUrl=ftp://h/" + kSecret + "\nTimeout=5\n";
    ASSERT_TRUE(program.writeFile("w.ini", ini));

    ASSERT_TRUE(program.startProgram(kDaemon, {"--check", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1) << "the check warned";
    EXPECT_TRUE(program.lines().contains("Health: aktiv.")) << program.output().toStdString();
    EXPECT_TRUE(program.errors().contains("unknown key [Health] Timeout"));
    EXPECT_TRUE(program.errors().contains("FailUrl 'ftp://h/*****'")) << program.errors().toStdString();
    EXPECT_TRUE(leaksIn(program.output() + program.errors()).isEmpty())
        << (program.output() + program.errors()).toStdString();

    const int before = peers->failing->requestCount();
    ASSERT_TRUE(program.startProgram(kDaemon, {"--once", "--verbose", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(peers->failing->requestCount(), before + 1) << "the single poll waited for its ping";
    const QByteArray all = program.output() + program.errors();
    EXPECT_TRUE(program.lines().contains("Health: aktiv.")) << all.toStdString();
    EXPECT_TRUE(program.output().contains(
        "Health: Ping fehlgeschlagen (HTTP 500); weitere Fehlschläge werden nicht gemeldet."))
        << all.toStdString();
    EXPECT_TRUE(program.errors().contains(
        "Health: the ping to http://anna:*****@127.0.0.1:" + QByteArray::number(peers->failing->port()) +
        "/***** failed: HTTP 500"))
        << all.toStdString();
    EXPECT_TRUE(leaksIn(all).isEmpty()) << all.toStdString();
    const QByteArray request = peers->failing->requests().last();
    EXPECT_TRUE(request.startsWith("GET /ping/" + kSecret + "?key=" + kSecret + "&ip=192.0.2.44 "))
        << request.toStdString();
}

// A ping whose status said 200 and whose transfer then failed is told by what ended it, not by the status
// alone: in the activity line the user reads and in the verbose line.
TEST(HealthDaemon, AFailedPingSaysWhatEndedItsTransfer) {
    const struct {
        const char *name;
        ScriptedHttpServer *server;
        QString reason;
    } rows[] = {
        {"headers dripping past the limit", peers->dripping.get(),
         "HTTP 200, Operation timed out: no complete answer within 10 seconds"},
        {"1 GiB of answer", peers->huge200.get(), "HTTP 200, answer larger than 65536 bytes"},
        {"a body cut short", peers->brokenOff.get(), "HTTP 200, "},
        {"a plain refusal", peers->failing.get(), "HTTP 500"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::HeadlessProgram program;
        ASSERT_TRUE(program.valid());
        ASSERT_TRUE(program.writeFile(
            "w.ini", "[Prog]\nIntervall=3600\nNetworkEvents=0\n[Link]\nA=" + peers->endpoint->url().toUtf8() +
                         "\n[Health]\nUrl=" + row.server->url().toUtf8() + "hc/" + kSecret + "\n"));
        ASSERT_TRUE(program.startProgram(kDaemon, {"--verbose", "--config", program.path("w.ini")}));
        const QRegularExpression failed("^Health: Ping fehlgeschlagen \\((.*)\\); weitere Fehlschläge werden "
                                        "nicht gemeldet\\.$");
        ASSERT_TRUE(program.waitForLine(failed, 30000)) << program.output().toStdString();
        QString shown;
        for (const QString &line : program.lines())
            if (const auto match = failed.match(line); match.hasMatch())
                shown = match.captured(1);
        if (row.reason.endsWith(u' ')) {
            // curl's own words for a transfer cut short; what counts is that there are some.
            EXPECT_TRUE(shown.startsWith(row.reason) && shown.size() > row.reason.size())
                << shown.toStdString();
        } else {
            EXPECT_EQ(shown, row.reason);
        }
        EXPECT_TRUE(program.waitFor([&] { return program.errors().contains(("failed: " + shown).toUtf8()); }))
            << program.errors().toStdString();
        EXPECT_TRUE(leaksIn(program.output() + program.errors()).isEmpty());
        ASSERT_TRUE(program.stop());
        EXPECT_EQ(program.exitCode(), 0);
    }
}

// Every form of a ping address that --check can show is masked: those it warns of as no address to ping
// above all, as they are shown whole in the warning.
TEST(HealthDaemon, TheCheckMasksEveryFormOfTheAddress) {
    const struct {
        QByteArray url;
        QByteArray shown; // as the warning names it
    } rows[] = {
        {kSecret, "*****"},                                               // no scheme and no slash
        {"http:" + kSecret, "http:*****"},                                // a colon and no "//"
        {"https://hc-ping.com\\" + kSecret, "https://hc-ping.com/*****"}, // a backslash before the path
        {"http:" + kSecret + "/ping", "http:*****"},
        {"hc-ping.com:" + kSecret, "hc-ping.com:*****"},
        {"hc-ping.com/" + kSecret, "hc-ping.com/*****"},
        {"ftp://anna:" + kSecret + "@h/" + kSecret, "ftp://anna:*****@h/*****"},
        {"https:///" + kSecret, "https:///*****"},
        {"\\\\" + kSecret, "/*****"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.url.toStdString());
        test::HeadlessProgram program;
        ASSERT_TRUE(program.valid());
        ASSERT_TRUE(
            program.writeFile("w.ini", "[Prog]\nIntervall=60\n[Link]\nA=" + peers->endpoint->url().toUtf8() +
                                           "\n[Health]\nUrl=" + peers->service->url().toUtf8() +
                                           "\nFailUrl=" + row.url + "\n"));
        ASSERT_TRUE(program.startProgram(kDaemon, {"--check", "--config", program.path("w.ini")}));
        ASSERT_TRUE(program.waitForEnd());
        EXPECT_EQ(program.exitCode(), 1) << program.errors().toStdString();
        EXPECT_EQ(program.errors(), "wanlog: warning: [Health] FailUrl '" + row.shown +
                                        "' is no http:// or https:// address with a host; no failure ping is "
                                        "sent\n");
        EXPECT_TRUE(leaksIn(program.output() + program.errors()).isEmpty())
            << (program.output() + program.errors()).toStdString();
        // And as the Url, which then turns the ping off.
        ASSERT_TRUE(
            program.writeFile("w.ini", "[Prog]\nIntervall=60\n[Link]\nA=" + peers->endpoint->url().toUtf8() +
                                           "\n[Health]\nUrl=" + row.url + "\n"));
        ASSERT_TRUE(program.startProgram(kDaemon, {"--check", "--config", program.path("w.ini")}));
        ASSERT_TRUE(program.waitForEnd());
        EXPECT_EQ(program.errors(), "wanlog: warning: Health off: [Health] Url '" + row.shown +
                                        "' is no http:// or https:// address with a host\n");
        EXPECT_TRUE(leaksIn(program.output() + program.errors()).isEmpty())
            << (program.output() + program.errors()).toStdString();
    }
}

} // namespace
