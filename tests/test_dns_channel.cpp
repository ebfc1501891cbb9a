// The DNS update channel as a user meets it: the built daemon keeps a name of a real BIND 9 on the address
// its endpoint answers, through a front that can play a server that is down, silent or loses UDP, and reads
// it back from BIND and its Knot DNS secondary; and the channel in this process, where a test clock shows
// its rests, the read-back's checks between changes and a network change its retries.
#include "cli/service_hooks.h"
#include "common/ini_file.h"
#include "common/translation.h"
#include "core/monitor.h"
#include "notify/dns/dns_channel.h"
#include "notify/dns/tsig.h"
#include "tests/support/bind_server.h"
#include "tests/support/cloudflare_api.h"
#include "tests/support/dns_front.h"
#include "tests/support/dns_tools.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/knot_server.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/record_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTranslator>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

using namespace wanlog;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kDaemon = QStringLiteral(WANLOGD_BINARY);
const QByteArray kPassword = "dyn-pw-4f9a1c";
const QByteArray kToken = "cf-Token-9QzX0w1v2u3t4s5r6q7p8o9n0m1l2k3j";

class Peers {
public:
    void SetUp() {
        ASSERT_TRUE(bind.ok()) << bind.error().toStdString();
        ASSERT_TRUE(knot.ok()) << knot.error().toStdString();
        front = std::make_unique<test::DnsFront>(bind.port());
        ASSERT_TRUE(front->ok());
        endpoint = std::make_unique<ScriptedHttpServer>();
        endpoint->setRoute("/v4", Reply::text("192.0.2.7"));
        endpoint->setRoute("/v4b", Reply::text("192.0.2.8"));
        endpoint->setRoute("/v6", Reply::text("2001:db8::7"));
        endpoint->setRoute("/page", Reply::text("1 hello, this is no address"));
        provider = std::make_unique<ScriptedHttpServer>();
        // A request that providerSets() scripted changes the record before its route answers.
        provider->setHandler([this](const ScriptedHttpServer::Request &request) -> std::optional<Reply> {
            std::pair<QByteArray, QByteArray> record;
            {
                const std::lock_guard lock(keepingMutex);
                if (!keeping.contains(request.target))
                    return std::nullopt;
                record = keeping.value(request.target);
            }
            test::runNsupdate(bind.port(), bind.keyFile(),
                              "update delete " + record.first + " A\nupdate add " + record.first + " 60 A " +
                                  record.second);
            return std::nullopt;
        });
        cloudflare = std::make_unique<test::CloudflareApi>(kToken);
        // A proxied record is answered with the proxy's address, as Cloudflare's name servers do.
        cloudflareDns =
            std::make_unique<test::RecordServer>([this](const QString &name, const QString &type) {
                QStringList addresses;
                for (const test::CloudflareApi::Record &record : cloudflare->records()) {
                    if (record.type == type && record.name.compare(name, Qt::CaseInsensitive) == 0)
                        addresses.append(record.proxied ? (type == u"A" ? QStringLiteral("104.16.0.1")
                                                                        : QStringLiteral("2606:4700::1"))
                                                        : record.content);
                }
                return addresses;
            });
        ASSERT_TRUE(cloudflareDns->ok());
        const TsigKeyRead read = readTsigKeyFile(bind.keyFile());
        ASSERT_TRUE(read.key) << read.error.toStdString();
        secret = read.key->secret;
    }
    void TearDown() {}

    // The zone's two name servers: BIND takes the updates, Knot is its secondary.
    quint16 knotPort = test::pickFreePort();
    test::BindServer bind{knotPort};
    test::KnotServer knot{bind.port(), knotPort};
    std::unique_ptr<test::DnsFront> front;
    std::unique_ptr<ScriptedHttpServer> endpoint;
    std::unique_ptr<ScriptedHttpServer> provider;
    std::unique_ptr<test::CloudflareApi> cloudflare;
    std::unique_ptr<test::RecordServer> cloudflareDns;
    QByteArray secret;
    // The provider's requests that set a record (name, address) on BIND before they are answered.
    std::mutex keepingMutex;
    QMap<QByteArray, std::pair<QByteArray, QByteArray>> keeping;
};

test::ForAllTests<Peers> peers;

QByteArray frontServer() {
    return "127.0.0.1:" + QByteArray::number(peers->front->port());
}

QByteArray configuration(const QByteArray &route, const QByteArray &dns, int interval = 3600) {
    return "[Prog]\nIntervall=" + QByteArray::number(interval) +
           "\nNetworkEvents=0\n[Link]\nA=" + peers->endpoint->url().toUtf8() + route.mid(1) + "\n[DNS]\n" +
           dns;
}

// The read-back asks BIND itself, not the front, and Knot when told.
QByteArray checkServers(bool knotToo = false, int wait = 30) {
    return "CheckServers=" + peers->bind.server().toUtf8() +
           (knotToo ? "," + peers->knot.server().toUtf8() : QByteArray()) +
           "\nCheckWait=" + QByteArray::number(wait) + "\n";
}

QByteArray rfc2136(const QByteArray &names, const QString &keyFile = peers->bind.keyFile()) {
    return "Protocol=rfc2136\nServer=" + frontServer() + "\nNames=" + names +
           "\nKeyFile=" + keyFile.toUtf8() + "\n" + checkServers();
}

// A provider's stand-in that sets the record on BIND (with nsupdate) before it answers, as a provider that
// keeps its word.
void providerSets(const QByteArray &name, const QByteArray &address, const QByteArray &answer) {
    const QByteArray target = "/nic/update?hostname=" + name + "&myip=" + address;
    peers->provider->setRoute(target, Reply::text(answer));
    const std::lock_guard lock(peers->keepingMutex);
    peers->keeping.insert(target, {name, address});
}

// A run of `wanlogd --once --verbose` in the program's folder; its exit status.
int once(test::HeadlessProgram &program,
         const QProcessEnvironment &env = test::HeadlessProgram::environment()) {
    if (!program.startProgram(kDaemon, {"--once", "--verbose", "--config", program.path("w.ini")}, env) ||
        !program.waitForEnd(60000))
        return -1;
    return program.exitCode();
}

QString everything(const test::HeadlessProgram &program) {
    return QString::fromUtf8(program.output() + program.errors());
}

int updatesTraced(const test::HeadlessProgram &program) {
    return QString::fromUtf8(program.errors()).count(QStringLiteral("wanlog: DNS: rfc2136 update of "));
}

} // namespace

// A change reaches the record, a second run with the record right sends nothing, an IPv6 answer sets AAAA,
// and the secret shows nowhere.
TEST(DnsDaemon, ASinglePollSetsTheRecordAndARestartSendsNothing) {
    peers->front->setMode(test::DnsFront::Mode::Relay);
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", rfc2136("once.example.test"))));

    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    EXPECT_TRUE(program.lines().contains("DNS: rfc2136 " + frontServer() + " once.example.test"))
        << program.output().toStdString();
    EXPECT_TRUE(program.lines().contains("DNS: once.example.test zeigt auf 192.0.2.7."))
        << program.output().toStdString();
    EXPECT_EQ(peers->bind.lookUp("once.example.test", "A"), "192.0.2.7");
    EXPECT_EQ(updatesTraced(program), 1) << program.errors().toStdString();
    EXPECT_TRUE(program.errors().contains("NOERROR")) << "the verbose line names the answer";
    // Read back from the zone's name server: a line for it, and one verbose line per question.
    EXPECT_EQ(
        program.lines()
            .filter(QRegularExpression("^DNS: once.example.test vom Nameserver bestätigt, \\d+ s nach der "
                                       "Änderung.$"))
            .size(),
        1)
        << program.output().toStdString();
    EXPECT_TRUE(QString::fromUtf8(program.errors())
                    .contains(QRegularExpression("wanlog: DNS: asked " +
                                                 QRegularExpression::escape(peers->bind.server()) +
                                                 " for once.example.test A: 192.0.2.7, \\d+ ms")))
        << program.errors().toStdString();
    const QFileInfo state(program.path(kDnsStateFileName));
    ASSERT_TRUE(state.exists());
    EXPECT_EQ(state.permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    EXPECT_FALSE(everything(program).contains(QString::fromLatin1(peers->secret)));

    const int queries = peers->front->queries();
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    EXPECT_EQ(peers->front->queries(), queries) << "the name holds the address: nothing is sent";
    EXPECT_EQ(updatesTraced(program), 0);
    EXPECT_TRUE(
        program.errors().contains("DNS: once.example.test is known to hold 192.0.2.7; nothing is sent"))
        << program.errors().toStdString();
    // A start still asks the name server, and says so only in the trace.
    EXPECT_TRUE(program.errors().contains("DNS: asked " + peers->bind.server().toUtf8() +
                                          " for once.example.test A: 192.0.2.7"))
        << program.errors().toStdString();
    EXPECT_TRUE(program.lines().filter("bestätigt").isEmpty()) << program.output().toStdString();

    // A new address goes out at once.
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4b", rfc2136("once.example.test"))));
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    EXPECT_EQ(peers->bind.lookUp("once.example.test", "A"), "192.0.2.8");

    // The answer's form decides the record's type.
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v6", rfc2136("six.example.test"))));
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    EXPECT_EQ(peers->bind.lookUp("six.example.test", "AAAA"), "2001:db8::7");
    EXPECT_EQ(peers->bind.lookUp("six.example.test", "A"), "");
}

// A user's own page that answers no address changes no record and says so; the run's status says the
// names do not hold the address.
TEST(DnsDaemon, AnAnswerThatIsNoAddressUpdatesNothing) {
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/page", rfc2136("page.example.test"))));
    const int queries = peers->front->queries();
    EXPECT_EQ(once(program), 1) << everything(program).toStdString();
    EXPECT_EQ(peers->front->queries(), queries);
    EXPECT_EQ(program.lines().filter("keine Adresse").size(), 1) << program.output().toStdString();
}

// A key the server does not grant the name is final: said once, and not tried again after a restart.
TEST(DnsDaemon, AWrongKeyIsFinalAndNotRepeatedAfterARestart) {
    peers->front->setMode(test::DnsFront::Mode::Relay);
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", configuration("/v4", rfc2136("refused.example.test", peers->bind.otherKeyFile()))));
    EXPECT_EQ(once(program), 1) << everything(program).toStdString();
    const QStringList final = program.lines().filter("DNS: refused.example.test endgültig nicht gesetzt");
    ASSERT_EQ(final.size(), 1) << program.output().toStdString();
    EXPECT_EQ(peers->bind.lookUp("refused.example.test", "A"), "");

    const int queries = peers->front->queries();
    EXPECT_EQ(once(program), 1) << everything(program).toStdString();
    EXPECT_EQ(peers->front->queries(), queries) << "a final failure is not sent again";
    EXPECT_TRUE(program.lines().filter("endgültig").isEmpty()) << program.output().toStdString();
}

// The server's UDP is lost on the way while TCP answers: the update still lands within the limit.
TEST(DnsDaemon, AServerWhoseUdpIsSilentIsReachedOverTcp) {
    peers->front->setMode(test::DnsFront::Mode::UdpSilent);
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", rfc2136("tcp.example.test"))));
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    peers->front->setMode(test::DnsFront::Mode::Relay);
    EXPECT_EQ(peers->bind.lookUp("tcp.example.test", "A"), "192.0.2.7");
}

// The server is down at the change and back 20 seconds later: one line for the outage, tries as the
// policy spaces them, and the record right soon after the server's return.
TEST(DnsDaemon, AServerDownAtTheChangeGetsTheUpdateOnceItIsBack) {
    peers->front->setMode(test::DnsFront::Mode::Silent);
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", rfc2136("down.example.test"))));
    ASSERT_TRUE(program.startProgram(kDaemon, {"--verbose", "--config", program.path("w.ini")}));
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^DNS: down.example.test nicht auf 192.0.2.7 gesetzt"), 40000))
        << everything(program).toStdString();
    QElapsedTimer down;
    down.start();
    while (down.elapsed() < 20000)
        program.waitFor([] { return false; }, 500);
    const int triesWhileDown = updatesTraced(program);
    peers->front->setMode(test::DnsFront::Mode::Relay);
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^DNS: down.example.test zeigt auf 192.0.2.7 \\(nach"), 90000))
        << everything(program).toStdString();
    EXPECT_LT(back.elapsed(), 60000 + 10000) << "right within a minute of the return (and one try's limit)";
    EXPECT_EQ(peers->bind.lookUp("down.example.test", "A"), "192.0.2.7");
    EXPECT_EQ(program.lines().filter("nicht auf 192.0.2.7 gesetzt").size(), 1) << "one line for the outage";
    // 10 s a try against a silent server, then 5, 10, 20 s of rest: a handful, not a storm.
    EXPECT_GE(triesWhileDown, 1);
    EXPECT_LE(triesWhileDown, 4) << program.errors().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

// A stop while a try waits on a server that never answers ends the run at once, not at the try's limit.
TEST(DnsDaemon, AStopDuringATryToASilentServerEndsWithinTheStopsLimit) {
    peers->front->setMode(test::DnsFront::Mode::Silent);
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", rfc2136("stop.example.test"))));
    const int before = peers->front->queries();
    ASSERT_TRUE(program.startProgram(kDaemon, {"--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitFor([&] { return peers->front->queries() > before; }, 20000));
    QElapsedTimer sinceTheStop;
    sinceTheStop.start();
    ASSERT_TRUE(program.stop(5000)) << everything(program).toStdString();
    EXPECT_LT(sinceTheStop.elapsed(), 5000);
    EXPECT_EQ(program.exitCode(), 0) << everything(program).toStdString();
    EXPECT_FALSE(program.errors().contains("stopped after")) << program.errors().toStdString();
    peers->front->setMode(test::DnsFront::Mode::Relay);
}

// Two template instances of the service each keep their own state: one that knows nothing of the other's
// confirmation sends its own update.
TEST(DnsDaemon, EachServiceInstanceKeepsItsOwnState) {
    peers->front->setMode(test::DnsFront::Mode::Relay);
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", rfc2136("inst.example.test"))));
    ASSERT_TRUE(QDir(program.folder()).mkpath("v4") && QDir(program.folder()).mkpath("v6"));
    for (const char *instance : {"v4", "v6"}) {
        SCOPED_TRACE(instance);
        QProcessEnvironment env = test::HeadlessProgram::environment();
        env.insert("STATE_DIRECTORY", program.path(instance));
        EXPECT_EQ(once(program, env), 0) << everything(program).toStdString();
        EXPECT_EQ(updatesTraced(program), 1) << "nothing known in this instance's folder";
        EXPECT_TRUE(QFileInfo::exists(program.path(QString(instance) + "/" + kDnsStateFileName)));
    }
    EXPECT_FALSE(QFileInfo::exists(program.path(kDnsStateFileName))) << "not beside the daily files";
}

// dyndns2 against a provider's stand-in: the request as the protocol has it, the password in no output, and
// nothing sent once the provider confirmed.
TEST(DnsDaemon, Dyndns2ConfirmsAndKeepsThePasswordHidden) {
    providerSets("dyn.example.test", "192.0.2.7", "good 192.0.2.7");
    peers->provider->forgetRequests();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", configuration("/v4", "Protocol=dyndns2\nServer=" + peers->provider->url().toUtf8() +
                                          "\nNames=dyn.example.test\nUser=anna\nPassword=" + kPassword +
                                          "\n" + checkServers(true))));
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    ASSERT_EQ(peers->provider->requestCount(), 1);
    const QByteArray request = peers->provider->requests().first();
    EXPECT_TRUE(request.startsWith("GET /nic/update?hostname=dyn.example.test&myip=192.0.2.7 HTTP/1.1"))
        << request.toStdString();
    EXPECT_TRUE(request.contains("Authorization: Basic " + ("anna:" + kPassword).toBase64()));
    EXPECT_TRUE(program.lines().contains("DNS: dyn.example.test zeigt auf 192.0.2.7."));
    // The provider's word, read back from both of the zone's name servers.
    EXPECT_EQ(
        program.lines()
            .filter(QRegularExpression("^DNS: dyn.example.test von 2 Nameservern bestätigt, \\d+ s nach der "
                                       "Änderung.$"))
            .size(),
        1)
        << program.output().toStdString();
    EXPECT_TRUE(program.errors().contains("good 192.0.2.7")) << program.errors().toStdString();
    EXPECT_FALSE(everything(program).contains(kPassword));

    EXPECT_EQ(once(program), 0);
    EXPECT_EQ(peers->provider->requestCount(), 1);
}

// A provider that answers "good" and changes nothing: a single run waits for the read-back within
// CheckWait, sends nothing again, and its exit status says that the name servers do not hold the address.
TEST(DnsDaemon, ASinglePollCatchesAProviderThatSaysGoodAndChangesNothing) {
    peers->provider->setRoute("/nic/update?hostname=liar1.example.test&myip=192.0.2.7",
                              Reply::text("good 192.0.2.7"));
    peers->provider->forgetRequests();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", configuration("/v4", "Protocol=dyndns2\nServer=" + peers->provider->url().toUtf8() +
                                          "\nNames=liar1.example.test\nUser=anna\nPassword=" + kPassword +
                                          "\n" + checkServers(false, 10))));
    QElapsedTimer run;
    run.start();
    EXPECT_EQ(once(program), 1) << everything(program).toStdString();
    EXPECT_GE(run.elapsed(), 10000) << "the read-back waits its CheckWait";
    EXPECT_EQ(peers->provider->requestCount(), 1) << "a single run sends nothing again";
    const QStringList notTaken = program.lines().filter("DNS: liar1.example.test übernimmt die Änderung auf "
                                                        "192.0.2.7 nicht: " +
                                                        peers->bind.server() + " antwortet NXDOMAIN.");
    ASSERT_EQ(notTaken.size(), 1) << program.output().toStdString();
}

// The service with the same provider: the update is sent again twice, each time said with what the name
// server answers, and then the name is reported as not taking it; the service goes on.
TEST(DnsDaemon, TheServiceSendsAnUpdateNoNameServerShowsTwiceMoreAndReportsIt) {
    peers->provider->setRoute("/nic/update?hostname=liar2.example.test&myip=192.0.2.7",
                              Reply::text("good 192.0.2.7"));
    peers->provider->forgetRequests();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", configuration("/v4", "Protocol=dyndns2\nServer=" + peers->provider->url().toUtf8() +
                                          "\nNames=liar2.example.test\nUser=anna\nPassword=" + kPassword +
                                          "\n" + checkServers(false, 10))));
    ASSERT_TRUE(program.startProgram(kDaemon, {"--verbose", "--config", program.path("w.ini")}));
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^DNS: liar2.example.test übernimmt die Änderung"), 90000))
        << everything(program).toStdString();
    const QStringList again = program.lines().filter(
        QRegularExpression("^DNS: liar2.example.test nach 10 s noch nicht auf 192.0.2.7: " +
                           QRegularExpression::escape(peers->bind.server()) +
                           " antwortet NXDOMAIN; die Änderung wird erneut gesendet.$"));
    EXPECT_EQ(again.size(), 2) << program.output().toStdString();
    EXPECT_EQ(peers->provider->requestCount(), 3) << "the update and two more";
    // Nothing more is sent for the address, and nothing ended.
    EXPECT_FALSE(program.waitFor([] { return peers->provider->requestCount() > 3; }, 3000));
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

namespace {

// The read-back asks the stand-in of Cloudflare's name servers, which serve what the API's stand-in holds.
QByteArray cloudflare(const QByteArray &names, const QByteArray &token = kToken) {
    return "Protocol=cloudflare\nServer=" + peers->cloudflare->url().toUtf8() + "\nToken=" + token +
           "\nNames=" + names + "\nCheckServers=" + peers->cloudflareDns->server().toUtf8() +
           "\nCheckWait=30\n";
}

QStringList cloudflareCalls() {
    QStringList calls;
    for (const test::CloudflareApi::Call &call : peers->cloudflare->calls())
        calls.append(QString::fromUtf8(call.method + ' ' + call.target));
    return calls;
}

} // namespace

// Cloudflare: the record's address set and the rest of it left alone, the ids kept in the state file so
// that after a restart a change is the one PATCH, nothing sent while the record is right, and the token in
// no output.
TEST(DnsDaemon, CloudflareKeepsTheRecordAsTheUserMadeItAndAChangeCostsOneRequest) {
    peers->cloudflare->clear();
    const QString zone = peers->cloudflare->addZone("example.net");
    const QString record =
        peers->cloudflare->addRecord({{}, zone, "A", "cf.example.net", "192.0.2.1", 300, true, "at home"});
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", cloudflare("cf.example.net"))));
    const int asked = peers->cloudflareDns->queries();

    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    // Cloudflare's proxy stands in front of the record: DNS answers the proxy's address, so the name
    // servers are not asked.
    EXPECT_TRUE(program.errors().contains("DNS: cf.example.net is a proxied record"))
        << program.errors().toStdString();
    EXPECT_EQ(peers->cloudflareDns->queries(), asked);
    EXPECT_TRUE(program.lines().contains("DNS: cloudflare " + peers->cloudflare->url() + " cf.example.net"))
        << program.output().toStdString();
    EXPECT_TRUE(program.lines().contains("DNS: cf.example.net zeigt auf 192.0.2.7."))
        << program.output().toStdString();
    const auto changed = peers->cloudflare->record(record);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->content, "192.0.2.7");
    EXPECT_TRUE(changed->proxied);
    EXPECT_EQ(changed->ttl, 300);
    EXPECT_EQ(changed->comment, "at home");
    EXPECT_EQ(cloudflareCalls().last(), "PATCH /zones/" + zone + "/dns_records/" + record);
    EXPECT_EQ(peers->cloudflare->calls().last().body, R"({"content":"192.0.2.7"})");
    // --verbose names the requests, never the token.
    EXPECT_TRUE(program.errors().contains("wanlog: DNS: cloudflare update of cf.example.net to 192.0.2.7: "))
        << program.errors().toStdString();
    EXPECT_TRUE(QString::fromUtf8(program.errors())
                    .contains("PATCH /dns_records/" + record.left(8) + "…: HTTP 200, "))
        << program.errors().toStdString();
    EXPECT_FALSE(everything(program).contains(QString::fromLatin1(kToken)));
    QFile state(program.path(kDnsStateFileName));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const QByteArray kept = state.readAll();
    EXPECT_TRUE(kept.contains(zone.toLatin1() + "/A/" + record.toLatin1())) << kept.toStdString();
    EXPECT_FALSE(kept.contains(kToken));

    // Right already: nothing is sent.
    peers->cloudflare->forgetCalls();
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    EXPECT_TRUE(peers->cloudflare->calls().isEmpty()) << cloudflareCalls().join('\n').toStdString();

    // A change after the restart: the ids come from the state file, and the change is the PATCH alone.
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4b", cloudflare("cf.example.net"))));
    EXPECT_EQ(once(program), 0) << everything(program).toStdString();
    EXPECT_EQ(cloudflareCalls(), QStringList({"PATCH /zones/" + zone + "/dns_records/" + record}));
    EXPECT_EQ(peers->cloudflare->record(record)->content, "192.0.2.8");
    EXPECT_TRUE(peers->cloudflare->record(record)->proxied);

    // --check shows the section without the token.
    ASSERT_TRUE(program.startProgram(kDaemon, {"--check", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd(30000));
    EXPECT_TRUE(program.output().contains("DNS: cloudflare ")) << program.output().toStdString();
    EXPECT_FALSE(everything(program).contains(QString::fromLatin1(kToken)));
}

// The API down at the change (its port closed) and back 20 seconds later: one line for the outage, the tries
// spaced by the policy, and the record right soon after the return.
TEST(DnsDaemon, CloudflareDownAtTheChangeGetsTheUpdateOnceItIsBack) {
    peers->cloudflare->clear();
    const QString zone = peers->cloudflare->addZone("example.net");
    const QString record =
        peers->cloudflare->addRecord({{}, zone, "A", "down.example.net", "192.0.2.1", 1, true, {}});
    peers->cloudflare->stop();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", cloudflare("down.example.net"))));
    ASSERT_TRUE(program.startProgram(kDaemon, {"--verbose", "--config", program.path("w.ini")}));
    const auto restart = qScopeGuard([] { peers->cloudflare->start(); });
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^DNS: down.example.net nicht auf 192.0.2.7 gesetzt"), 40000))
        << everything(program).toStdString();
    QElapsedTimer down;
    down.start();
    while (down.elapsed() < 20000)
        program.waitFor([] { return false; }, 500);
    const int triesWhileDown =
        QString::fromUtf8(program.errors()).count(QStringLiteral("wanlog: DNS: cloudflare update of "));
    peers->cloudflare->start();
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^DNS: down.example.net zeigt auf 192.0.2.7 \\(nach"), 90000))
        << everything(program).toStdString();
    EXPECT_LT(back.elapsed(), 60000 + 10000) << "right within a minute of the return (and one try's limit)";
    EXPECT_EQ(peers->cloudflare->record(record)->content, "192.0.2.7");
    EXPECT_TRUE(peers->cloudflare->record(record)->proxied);
    EXPECT_EQ(program.lines().filter("nicht auf 192.0.2.7 gesetzt").size(), 1) << "one line for the outage";
    // At once, then after 5, 10 and 20 s: a handful, not a storm.
    EXPECT_GE(triesWhileDown, 2);
    EXPECT_LE(triesWhileDown, 4) << program.errors().toStdString();
    EXPECT_FALSE(everything(program).contains(QString::fromLatin1(kToken)));
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

// A token the API does not know is final with the API's words: said once, and a restart sends nothing.
TEST(DnsDaemon, CloudflareRefusingTheTokenIsFinalAndNotRepeatedAfterARestart) {
    peers->cloudflare->clear();
    const QString zone = peers->cloudflare->addZone("example.net");
    peers->cloudflare->addRecord({{}, zone, "A", "wrong.example.net", "192.0.2.1", 1, false, {}});
    const QByteArray wrong = "cf-wrong-token-0000000000000000000000000";
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile("w.ini", configuration("/v4", cloudflare("wrong.example.net", wrong))));
    EXPECT_EQ(once(program), 1) << everything(program).toStdString();
    const QStringList final = program.lines().filter("DNS: wrong.example.net endgültig nicht gesetzt");
    ASSERT_EQ(final.size(), 1) << program.output().toStdString();
    EXPECT_TRUE(final.first().contains("Invalid access token (9109)")) << final.first().toStdString();
    EXPECT_EQ(peers->cloudflare->calls().size(), 1);
    EXPECT_FALSE(everything(program).contains(QString::fromLatin1(wrong)));

    peers->cloudflare->forgetCalls();
    EXPECT_EQ(once(program), 1) << everything(program).toStdString();
    EXPECT_TRUE(peers->cloudflare->calls().isEmpty()) << "a final failure is not sent again";
    EXPECT_TRUE(program.lines().filter("endgültig").isEmpty()) << program.output().toStdString();
}

namespace {

// The channel in this process, on this thread's event loop, with a test clock for its rests.
class DnsChannelRun : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void make(const QByteArray &section, bool singlePoll = false) {
        ChannelContext context;
        context.appendLine = [this](const QString &line, LineLevel level) {
            lines.append(line);
            levels.append(level);
        };
        context.trace = [this](const QString &text) { traces.append(text); };
        context.tlsAvailable = false;
        context.stateFolder = dir.path();
        context.singlePoll = singlePoll;
        context.workDone = [this] { ++workDone; };
        DnsChannelOptions options;
        options.time = &time;
        options.tryLimit = 3s;
        channel = std::make_unique<DnsChannel>(context, options);
        QStringList warnings;
        report = channel->configure(IniFile::parse("[DNS]\n" + section), &warnings);
        ASSERT_TRUE(channel->active()) << warnings.join('\n').toStdString();
    }
    QByteArray dyndns2(const QByteArray &name) const {
        return "Protocol=dyndns2\nServer=" + peers->provider->url().toUtf8() + "\nNames=" + name +
               "\nUser=anna\nPassword=" + kPassword + "\n" + checkServers();
    }
    // Waits for the condition while the test clock runs ahead of the real one, so the read-back's rounds
    // (seconds apart on the test clock) come at the channel's next timer.
    bool waitAdvancing(const std::function<bool()> &condition, int ms = 20000) {
        return test::waitFor(
            [&] {
                time.advance(200ms);
                return condition();
            },
            ms);
    }
    int tries() const { return traces.filter(QRegularExpression("^DNS: \\w+ update of ")).size(); }
    bool triedAgain(int before, int ms = 10000) {
        return test::waitFor([&] { return tries() > before; }, ms);
    }

    QTemporaryDir dir;
    test::FakeMonotonic time;
    std::unique_ptr<DnsChannel> channel;
    QString report;
    QStringList lines;
    QList<LineLevel> levels; // of each line, as its maker gives it
    QStringList traces;
    int workDone = 0;
};

} // namespace

// 911 asks for a rest of 30 minutes: the retry is that far away on the test clock, a network change does not
// cut it short, and the status line says so.
TEST_F(DnsChannelRun, A911RestsHalfAnHour) {
    peers->provider->setRoute("/nic/update?hostname=rest.example.net&myip=192.0.2.7", Reply::text("911"));
    make(dyndns2("rest.example.net"));
    channel->firstLineChanged("192.0.2.7");
    ASSERT_TRUE(triedAgain(0));
    ASSERT_TRUE(test::waitFor([&] { return !lines.isEmpty(); }));
    const auto at = channel->policy().retryAt("rest.example.net");
    ASSERT_TRUE(at);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*at - time.now()), 1800s);
    EXPECT_EQ(levels.first(), LineLevel::Warning) << lines.first().toStdString();
    EXPECT_TRUE(channel->status().line.startsWith("DNS: retrying in 1800 s ("))
        << channel->status().line.toStdString();
    channel->networkChanged();
    EXPECT_FALSE(triedAgain(1, 1500)) << "the rest stands";
    EXPECT_FALSE(channel->settled());
}

// Cloudflare's 429 rests as long as its Retry-After says, on the test clock, and a network change does not
// cut it short; the API back and the rest over, the next try confirms.
TEST_F(DnsChannelRun, CloudflaresRateLimitRestsAsItsRetryAfterSays) {
    peers->cloudflare->clear();
    const QString zone = peers->cloudflare->addZone("example.net");
    const QString record =
        peers->cloudflare->addRecord({{}, zone, "A", "busy.example.net", "192.0.2.1", 1, false, {}});
    peers->cloudflare->failNext(test::CloudflareApi::error(
        429, 971, "Please wait and consider throttling your request speed", {"Retry-After: 120"}));
    make(cloudflare("busy.example.net"));
    channel->firstLineChanged("192.0.2.7");
    ASSERT_TRUE(triedAgain(0));
    ASSERT_TRUE(test::waitFor([&] { return !lines.isEmpty(); }));
    const auto at = channel->policy().retryAt("busy.example.net");
    ASSERT_TRUE(at);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*at - time.now()), 120s);
    EXPECT_TRUE(channel->status().line.startsWith("DNS: retrying in 120 s (Cloudflare's API asks for a rest"))
        << channel->status().line.toStdString();
    channel->networkChanged();
    EXPECT_FALSE(triedAgain(1, 1500)) << "the rest stands";
    time.advance(121s);
    channel->networkChanged();
    ASSERT_TRUE(waitAdvancing([&] { return channel->settled(); })) << lines.join('\n').toStdString();
    EXPECT_EQ(peers->cloudflare->record(record)->content, "192.0.2.7");
    // An unproxied record is read back from the name servers.
    EXPECT_EQ(lines.filter(QRegularExpression("^DNS: busy.example.net vom Nameserver bestätigt, ")).size(), 1)
        << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.join('\n').contains(QString::fromLatin1(kToken)));
    EXPECT_FALSE(traces.join('\n').contains(QString::fromLatin1(kToken)));
}

// A passing failure waits its five seconds, unless the host's network changes: then the retry goes at once;
// and a new address while a retry waits is the one tried.
TEST_F(DnsChannelRun, ANetworkChangeRetriesAtOnceAndANewChangeReplacesTheRetry) {
    const test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    make("Protocol=dyndns2\nServer=http://127.0.0.1:" + QByteArray::number(refusing.port()) +
         "\nNames=retry.example.net\nUser=anna\nPassword=" + kPassword + "\n");
    channel->firstLineChanged("192.0.2.7");
    ASSERT_TRUE(triedAgain(0));
    ASSERT_TRUE(test::waitFor([&] { return channel->status().line.startsWith("DNS: retrying in 5 s"); }))
        << channel->status().line.toStdString();
    EXPECT_EQ(lines.filter("nicht auf 192.0.2.7 gesetzt").size(), 1);
    channel->networkChanged();
    ASSERT_TRUE(triedAgain(1, 1500)) << "the network change made the retry due at once";
    ASSERT_TRUE(test::waitFor([&] { return channel->status().line.startsWith("DNS: retrying in 10 s"); }));
    EXPECT_EQ(lines.filter("nicht auf 192.0.2.7 gesetzt").size(), 1) << "one line for the outage";

    channel->firstLineChanged("192.0.2.9");
    ASSERT_TRUE(triedAgain(2, 1500)) << "a new address does not wait for the old one's retry";
    EXPECT_TRUE(traces.last().contains("retry.example.net to 192.0.2.9")) << traces.last().toStdString();
}

// badauth is final: said once, kept in the state file, and a restart neither sends nor says it again;
// other settings (a new password) try again.
TEST_F(DnsChannelRun, AFinalAnswerHoldsAcrossARestartUntilTheSettingsChange) {
    peers->provider->setRoute("/nic/update?hostname=final.example.test&myip=192.0.2.7",
                              Reply::text("badauth"));
    make(dyndns2("final.example.test"));
    channel->firstLineChanged("192.0.2.7");
    ASSERT_TRUE(test::waitFor([&] { return !lines.isEmpty(); }, 10000));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(levels.first(), LineLevel::Error) << lines.first().toStdString();
    EXPECT_TRUE(channel->status().line.startsWith("DNS: failed: ")) << channel->status().line.toStdString();

    lines.clear();
    levels.clear();
    const int requests = peers->provider->requestCount();
    make(dyndns2("final.example.test"));
    channel->pollDone(true, "192.0.2.7");
    EXPECT_FALSE(test::waitFor([&] { return peers->provider->requestCount() > requests; }, 1000));
    EXPECT_EQ(peers->provider->requestCount(), requests);
    EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_TRUE(channel->status().line.startsWith("DNS: failed: ")) << channel->status().line.toStdString();

    providerSets("final.example.test", "192.0.2.7", "good 192.0.2.7");
    make("Protocol=dyndns2\nServer=" + peers->provider->url().toUtf8() +
         "\nNames=final.example.test\nUser=anna\nPassword=another\n" + checkServers());
    channel->pollDone(true, "192.0.2.7");
    ASSERT_TRUE(waitAdvancing([&] { return channel->settled(); })) << lines.join('\n').toStdString();
    EXPECT_TRUE(channel->status().line.startsWith("DNS: confirmed by 1 name server "))
        << channel->status().line.toStdString();
}

// A state file that cannot be read is said once, and every name counts as not confirmed.
TEST_F(DnsChannelRun, ABrokenStateFileIsSaidAndNothingCountsAsConfirmed) {
    providerSets("broken.example.test", "192.0.2.7", "nochg 192.0.2.7");
    QFile state(dir.filePath(kDnsStateFileName));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.write("garbage\n");
    state.close();
    make(dyndns2("broken.example.test"));
    channel->firstLineChanged("192.0.2.7");
    ASSERT_TRUE(waitAdvancing([&] { return channel->settled(); })) << lines.join('\n').toStdString();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("DNS: Zustandsdatei: ")) << lines[0].toStdString();
    EXPECT_EQ(levels[0], LineLevel::Warning);
    EXPECT_EQ(lines[1], "DNS: broken.example.test zeigt auf 192.0.2.7.");
    EXPECT_EQ(levels[1], LineLevel::Info);
    EXPECT_TRUE(lines[2].startsWith("DNS: broken.example.test vom Nameserver bestätigt, "))
        << lines[2].toStdString();
    EXPECT_EQ(levels[2], LineLevel::Info);
}

// A record changed behind the program's back is found by the check between changes, said (here in English),
// and mended; while all is well the check is the only wake-up the channel keeps.
TEST_F(DnsChannelRun, ARecordChangedBehindTheProgramsBackIsMendedWithinOneInterval) {
    peers->front->setMode(test::DnsFront::Mode::Relay);
    make("Protocol=rfc2136\nServer=" + frontServer() + "\nNames=drift.example.test\nKeyFile=" +
         peers->bind.keyFile().toUtf8() + "\n" + checkServers(true) + "CheckInterval=3600\n");
    channel->firstLineChanged("198.51.100.7");
    ASSERT_TRUE(waitAdvancing([&] { return channel->settled(); })) << lines.join('\n').toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("^DNS: drift.example.test von 2 Nameservern bestätigt")).size(),
              1)
        << lines.join('\n').toStdString();
    ASSERT_TRUE(channel->readBack());
    const auto check = channel->readBack()->nextWakeUp();
    ASSERT_TRUE(check);
    EXPECT_FALSE(channel->policy().nextWakeUp()) << "no retry pending";
    EXPECT_GT(*check - time.now(), 3500s);
    EXPECT_LE(*check - time.now(), 3600s);

    ASSERT_TRUE(test::runNsupdate(
        peers->bind.port(), peers->bind.keyFile(),
        "update delete drift.example.test A\nupdate add drift.example.test 60 A 203.0.113.4"));
    ASSERT_TRUE(test::waitFor([] { return peers->knot.lookUp("drift.example.test", "A") == "203.0.113.4"; }));
    ASSERT_TRUE(installTranslations(*QCoreApplication::instance(), Language::English));
    const auto german = qScopeGuard([] {
        for (QTranslator *translator : QCoreApplication::instance()->findChildren<QTranslator *>()) {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        }
    });
    // An hour on: the channel's timer runs on real time, so a look at what is due stands in for it.
    lines.clear();
    levels.clear();
    time.advance(*check - time.now());
    channel->networkChanged();
    const QString said =
        "DNS: drift.example.test answered 203.0.113.4 instead of 198.51.100.7; updated again";
    ASSERT_TRUE(test::waitFor([&] { return lines.contains(said); })) << lines.join('\n').toStdString();
    EXPECT_EQ(levels.value(lines.indexOf(said)), LineLevel::Warning);
    ASSERT_TRUE(test::waitFor([] { return peers->bind.lookUp("drift.example.test", "A") == "198.51.100.7"; }))
        << lines.join('\n').toStdString();
    ASSERT_TRUE(waitAdvancing([&] { return channel->settled(); })) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.contains("DNS: drift.example.test points to 198.51.100.7."))
        << lines.join('\n').toStdString();
    EXPECT_TRUE(channel->status().line.startsWith("DNS: confirmed by 2 name servers "))
        << channel->status().line.toStdString();
}

// A name server that never answers is named once the wait is over, the others' confirmation stands, and
// the name does not count as held by every name server; nothing is sent again for it.
TEST_F(DnsChannelRun, ANameServerThatNeverAnswersIsNamedAndNothingIsSentAgain) {
    const test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const QString silent = QStringLiteral("127.0.0.1:%1").arg(refusing.port());
    providerSets("partly.example.test", "192.0.2.7", "good 192.0.2.7");
    const int requests = peers->provider->requestCount();
    make("Protocol=dyndns2\nServer=" + peers->provider->url().toUtf8() +
         "\nNames=partly.example.test\nUser=anna\nPassword=" + kPassword +
         "\nCheckServers=" + peers->bind.server().toUtf8() + "," + silent.toUtf8() + "\nCheckWait=10\n");
    channel->firstLineChanged("192.0.2.7");
    ASSERT_TRUE(waitAdvancing([&] { return !lines.filter("nicht von jedem Nameserver").isEmpty(); }))
        << lines.join('\n').toStdString();
    const QStringList said = lines.filter("nicht von jedem Nameserver");
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said.first().startsWith(
        "DNS: partly.example.test nicht von jedem Nameserver bestätigt: " + silent + " antwortet nicht ("))
        << said.first().toStdString();
    EXPECT_EQ(levels.value(lines.indexOf(said.first())), LineLevel::Warning);
    EXPECT_TRUE(channel->status().line.startsWith("DNS: confirmed by 1 of 2 name servers; " + silent +
                                                  " gives no answer: "))
        << channel->status().line.toStdString();
    EXPECT_FALSE(channel->settled());
    EXPECT_EQ(peers->provider->requestCount(), requests + 1);
}

// What the service's status line says of the names, through a monitor whose endpoint answers from a stand-in.
TEST(DnsStatus, TheServiceStatusLineCarriesTheNamesState) {
    peers->front->setMode(test::DnsFront::Mode::Relay);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ini(dir.filePath("w.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(configuration("/v4", "Protocol=rfc2136\nServer=" + frontServer() +
                                       "\nNames=status.example.test\nKeyFile=" +
                                       peers->bind.keyFile().toUtf8() + "\n" + checkServers(true)));
    ini.close();
    test::FakeClock clock;
    MonitorOptions options;
    options.clock = &clock;
    options.dailyLogFolder = dir.path();
    Monitor monitor(ini.fileName(), options);
    monitor.setFetcher([](const HttpRequest &) { return HttpResult{true, 200, "192.0.2.7", {}, {}}; });
    QStringList shown;
    QObject::connect(&monitor, &Monitor::channelStatusChanged,
                     [&](const QString &text) { shown.append(text); });
    monitor.guarded([&] { monitor.FormShow(); });
    ASSERT_TRUE(test::waitFor([&] { return monitor.channelsSettled(); }, 15000));
    // As the name servers said it: both, and how long after the update.
    EXPECT_TRUE(ServiceHooks::statusText(monitor).contains(
        QRegularExpression("; DNS: confirmed by 2 name servers \\d+ s after the update$")))
        << ServiceHooks::statusText(monitor).toStdString();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.last().contains(QRegularExpression(
        "^status.example.test zeigt auf 192.0.2.7, von 2 Nameservern \\d+ s nach der Änderung bestätigt$")))
        << shown.last().toStdString();
}
