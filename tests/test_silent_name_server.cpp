// Every name lookup of the programs against a name server that takes the queries and never answers (see
// SilentNameServer): the lookup helper, an endpoint's and a ping's request, the MQTT broker, the RFC 2136
// server and the database host each end at their own limit with a reason that names the lookup, and at a
// stop at once; the built daemon, stopped while one of them waits, ends within the stop's limit and says
// which lookup it gave up.
#include "net/http_client.h"
#include "net/name_lookup.h"
#include "notify/database/database.h"
#include "notify/database/database_call.h"
#include "notify/dns/rfc2136.h"
#include "notify/health/health_channel.h"
#include "notify/mqtt/mqtt_connection.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"
#include "tests/support/silent_name_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlDatabase>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace wanlog;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

// Before main() and so before any thread: the whole program, and every program it starts, lives where no
// name server answers.
test::SilentNameServer silentServer;

const QString kDaemon = QStringLiteral(WANLOGD_BINARY);

#define NEED_THE_SILENT_SERVER()                                                                             \
    if (!silentServer.ready())                                                                               \
    GTEST_SKIP() << "no namespace with a silent name server: " << silentServer.error().toStdString()

// The address endpoint of the daemon's runs.
class Endpoint {
public:
    void SetUp() {
        server = std::make_unique<ScriptedHttpServer>();
        server->setDefault(ScriptedHttpServer::Reply::text("192.0.2.61"));
    }
    void TearDown() { server.reset(); }
    std::unique_ptr<ScriptedHttpServer> server;
};
test::ForAllTests<Endpoint> endpoint;

// One caller of the resolver, given a name, its limit and the stop; returns the reason it failed with.
struct Caller {
    const char *what;
    std::function<QString(const QString &name, std::chrono::milliseconds limit,
                          const std::atomic<bool> &stop)>
        call;
    std::chrono::milliseconds limit;
    const char *timedOut;         // the reason at the limit; %1 is the name
    const char *stopped;          // the reason at a stop
    const char *driver = nullptr; // a Qt SQL driver the call needs
};

QString viaHttp(const QString &url, long connectSeconds, long totalSeconds, const std::atomic<bool> &stop) {
    HttpClientOptions options;
    options.connectTimeoutSeconds = connectSeconds;
    options.totalTimeoutSeconds = totalSeconds;
    options.cancel = &stop;
    HttpRequest request;
    request.url = url;
    const HttpResult result = HttpClient(options).perform(request);
    if (result.stopped && result.lookingUp.isEmpty())
        return QStringLiteral("stopped, but the lookup under way is not named: ") + result.error;
    return result.error;
}

QString viaDatabase(const char *protocol, const QString &name, std::chrono::milliseconds limit,
                    const std::atomic<bool> &stop) {
    DbConnection db;
    db.settings.Protocol = QLatin1String(protocol);
    db.settings.HostName = name;
    db.settings.Database = QStringLiteral("wan");
    db.settings.User = QStringLiteral("wanlog");
    db.settings.Timeout = qint32(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    db.stopRequested = [&stop] { return stop.load(); };
    try {
        db.open();
    } catch (const DbError &e) {
        return e.text();
    }
    return QStringLiteral("connected");
}

const Caller kCallers[] = {
    {"the lookup helper",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         return lookUpName({name, QStringLiteral("80")}, limit, [&stop] { return stop.load(); }).error;
     },
     1500ms, "could not look up %1 within 1500 ms", "stopped while looking up %1"},
    {"an endpoint (the connect limit)",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         return viaHttp("http://" + name + "/ip", long(limit.count() / 1000), 120, stop);
     },
     2s, "could not look up %1 within 2 s", "stopped while looking up %1"},
    {"a ping or the Bot API (the total limit first)",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         return viaHttp("https://" + name + "/bot1:x/sendMessage", 75, long(limit.count() / 1000), stop);
     },
     2s, "could not look up %1 within 2 s", "stopped while looking up %1"},
    {"the MQTT broker",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         MqttTimings timings;
         timings.connectLimit = limit;
         MqttConnection connection(name, 1883, timings);
         connection.setStop(&stop);
         try {
             connection.connectToBroker();
         } catch (const MqttUnreachable &e) {
             return QString::fromUtf8(e.what()) + (e.stopped() ? QStringLiteral(" (stopped)") : QString());
         }
         return QStringLiteral("connected");
     },
     1s, "could not look up %1 within 1 s", "stopped while looking up %1 (stopped)"},
    {"the RFC 2136 server",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         Rfc2136Options options;
         options.server = name;
         options.key = {"wanlog-key.", "hmac-sha256.", "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"};
         options.limit = limit;
         options.stop = &stop;
         return Rfc2136Updater(options)
             .update(QStringLiteral("host.example.test"), QStringLiteral("192.0.2.1"))
             .reason;
     },
     2s, "could not look up %1 within 2 s", "given up at the stop"},
    {"the PostgreSQL host",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         return viaDatabase("postgresql-9", name, limit, stop);
     },
     2s, "could not look up %1 within 2 s", "stopped while looking up %1", "QPSQL"},
    {"the MariaDB host",
     [](const QString &name, std::chrono::milliseconds limit, const std::atomic<bool> &stop) {
         return viaDatabase("MariaDB-10", name, limit, stop);
     },
     2s, "could not look up %1 within 2 s", "stopped while looking up %1", "QMARIADB"},
};

// The time limit holds with a margin for a busy machine; the lookup must not have failed early, which would
// be a resolver that answered.
constexpr auto kMargin = 3s;

TEST(SilentNameServer, EachLookupEndsAtItsLimitAndNamesIt) {
    NEED_THE_SILENT_SERVER();
    int row = 0;
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        if (caller.driver && !QSqlDatabase::isDriverAvailable(QLatin1String(caller.driver))) {
            ADD_FAILURE() << "the Qt SQL driver " << caller.driver << " is not installed";
            continue;
        }
        const QString name = QStringLiteral("limit%1.example").arg(++row);
        const std::atomic<bool> stop{false};
        QElapsedTimer took;
        took.start();
        const QString reason = caller.call(name, caller.limit, stop);
        const auto elapsed = std::chrono::milliseconds(took.elapsed());
        EXPECT_EQ(reason, QString::fromLatin1(caller.timedOut).arg(name));
        EXPECT_GE(elapsed, caller.limit - 100ms) << "ended before its limit";
        EXPECT_LT(elapsed, caller.limit + kMargin) << "ended long after its limit";
        EXPECT_GT(silentServer.queriesFor(name.toLatin1()), 0) << "the name server was never asked";
    }
}

TEST(SilentNameServer, AStopEndsEachLookupAtOnce) {
    NEED_THE_SILENT_SERVER();
    int row = 0;
    for (const Caller &caller : kCallers) {
        SCOPED_TRACE(caller.what);
        if (caller.driver && !QSqlDatabase::isDriverAvailable(QLatin1String(caller.driver)))
            continue; // said by the test before
        const QString name = QStringLiteral("stop%1.example").arg(++row);
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        QString reason;
        // A limit far beyond the resolver's own give-up: only the stop may end it.
        std::thread call([&] {
            reason = caller.call(name, 60s, stop);
            done = true;
        });
        const bool asked =
            test::waitWithoutEvents([&] { return silentServer.queriesFor(name.toLatin1()) > 0; });
        QElapsedTimer sinceTheStop;
        sinceTheStop.start();
        stop = true;
        const bool ended = test::waitWithoutEvents([&] { return done.load(); }, 30000);
        const qint64 took = sinceTheStop.elapsed();
        call.join();
        ASSERT_TRUE(asked) << "the name server was never asked";
        ASSERT_TRUE(ended);
        // The resolver alone would take 10 s and more.
        EXPECT_LT(took, 2000) << "the stop waited for the resolver";
        const QString expected = QString::fromLatin1(caller.stopped);
        EXPECT_EQ(reason, expected.contains(u'%') ? expected.arg(name) : expected);
    }
}

// The database call's wait gives a statement under way 2 seconds of grace at a stop; a lookup has nothing a
// moment from its end, so the wait ends at once, and the call names the lookup it was in.
TEST(SilentNameServer, AStopEndsADatabaseCallInItsLookupWithoutTheGrace) {
    NEED_THE_SILENT_SERVER();
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
        GTEST_SKIP() << "the Qt SQL driver QPSQL is not installed";
    DbConnectionSettings settings;
    settings.Protocol = QStringLiteral("postgresql-9");
    settings.HostName = QStringLiteral("call.db.example");
    settings.Database = QStringLiteral("wan");
    settings.Timeout = 60;
    DbCall call(settings, {});
    ASSERT_TRUE(test::waitWithoutEvents([] { return silentServer.queriesFor("call.db.example") > 0; }));
    EXPECT_EQ(call.lookingUp(), "call.db.example");
    const std::atomic<bool> cancel{true};
    QElapsedTimer took;
    took.start();
    DbCall::Phase phase = DbCall::Phase::Finished;
    EXPECT_EQ(call.wait(60s, 60s, &cancel, 2s, &phase), DbCall::End::Stopped);
    EXPECT_LT(took.elapsed(), 1500) << "the stop waited for the grace";
    EXPECT_EQ(phase, DbCall::Phase::Connecting);
    EXPECT_TRUE(call.close(2s)) << "the lookup saw the call's stop";
}

// The built daemon, stopped with SIGTERM while a lookup of its own waits: it ends within the stop's limit and
// says what it gave up, naming the lookup.
TEST(SilentNameServer, TheDaemonStopsWhileALookupWaitsAndNamesIt) {
    NEED_THE_SILENT_SERVER();
    const QByteArray answering = "[Link]\nA=" + endpoint->server->url().toUtf8() + "\n";
    const struct {
        const char *what;
        QByteArray sections;
        QByteArray name;
        QByteArray givenUp;
    } rows[] = {
        {"an endpoint", "[Link]\nA=http://endpoint.example/ip\n", "endpoint.example",
         "the address poll's lookup of endpoint.example"},
        {"the Bot API", answering + "[Telegram]\nToken=12345:token\nChatID=5\nApi=https://api.example\n",
         "api.example", "Telegram's lookup of api.example"},
        {"a ping", answering + "[Health]\nUrl=http://ping.example/check\n", "ping.example",
         "the health ping's lookup of ping.example"},
        {"the database host",
         answering + "[DB]\nProtocol=postgresql-9\nHostName=db.example\nDatabase=wan\nUser=wanlog\n"
                     "Timeout=60\nExecSQL=UPDATE t SET a = $IP$\n",
         "db.example", "the database's lookup of db.example"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        test::HeadlessProgram program;
        ASSERT_TRUE(program.valid());
        ASSERT_TRUE(program.writeFile("w.ini", "[Prog]\nIntervall=3600\nNetworkEvents=0\n" + row.sections));
        ASSERT_TRUE(program.startProgram(kDaemon, {"--config", program.path("w.ini")}));
        ASSERT_TRUE(program.waitFor([&] { return silentServer.queriesFor(row.name) > 0; }))
            << "the name server was never asked: " << program.errors().toStdString();
        QElapsedTimer sinceTheStop;
        sinceTheStop.start();
        ASSERT_TRUE(program.stop(20000)) << program.errors().toStdString();
        EXPECT_LT(sinceTheStop.elapsed(), 5000) << program.errors().toStdString();
        EXPECT_TRUE(program.errors().contains("wanlog: stopped while " + row.givenUp +
                                              " was still busy; it was given up"))
            << program.errors().toStdString();
        EXPECT_FALSE(program.errors().contains("stopped after")) << program.errors().toStdString();
    }
}

// The ping ends at its own limit, a lookup and all, and its failure line names the lookup, not a peer
// that was slow to answer.
TEST(SilentNameServer, APingEndsAtItsLimitNamingTheLookup) {
    NEED_THE_SILENT_SERVER();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\nNetworkEvents=0\n[Link]\nA=" + endpoint->server->url().toUtf8() +
                     "\n[Health]\nUrl=http://limit.ping.example/check\n"));
    ASSERT_TRUE(program.startProgram(kDaemon, {"--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitFor([] { return silentServer.queriesFor("limit.ping.example") > 0; }));
    QElapsedTimer sinceTheQuery;
    sinceTheQuery.start();
    const auto limit = std::chrono::seconds(HealthChannel::kLimitSeconds);
    ASSERT_TRUE(program.waitForLine(QRegularExpression("^Health: Ping fehlgeschlagen"),
                                    int(std::chrono::milliseconds(limit + kMargin).count())))
        << program.output().toStdString();
    EXPECT_LT(std::chrono::milliseconds(sinceTheQuery.elapsed()), limit + kMargin);
    EXPECT_TRUE(program.output().contains("Health: Ping fehlgeschlagen (could not look up limit.ping.example "
                                          "within 10 s)"))
        << program.output().toStdString();
    QElapsedTimer sinceTheStop;
    sinceTheStop.start();
    ASSERT_TRUE(program.stop(20000));
    EXPECT_LT(sinceTheStop.elapsed(), 5000);
}

// A single run gives the channels' work a few seconds after its poll; a ping whose lookup gets no answer is
// then given up at once, and the run says so.
TEST(SilentNameServer, ASinglePollGivesUpAPingWhoseLookupWaits) {
    NEED_THE_SILENT_SERVER();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\nNetworkEvents=0\n[Link]\nA=" + endpoint->server->url().toUtf8() +
                     "\n[Health]\nUrl=http://once.ping.example/check\n"));
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(program.startProgram(kDaemon, {"--once", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd(60000));
    EXPECT_LT(took.elapsed(), 5000 + 4000) << program.errors().toStdString();
    EXPECT_EQ(program.exitCode(), 0) << "the endpoint answered";
    EXPECT_EQ(program.dailyLines().size(), 1);
    EXPECT_TRUE(program.errors().contains("wanlog: stopped while the health ping's lookup of "
                                          "once.ping.example was still busy; it was given up"))
        << program.errors().toStdString();
    EXPECT_FALSE(program.errors().contains("stopped after")) << program.errors().toStdString();
}

// The broker's lookup on the monitor's thread holds the change for its connect limit at most: the daily line
// of a single run comes long before glibc's resolver would have given up (10 s at its defaults).
TEST(SilentNameServer, ABrokerThatCannotBeLookedUpHoldsTheDailyLineOnlyForItsLimit) {
    NEED_THE_SILENT_SERVER();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\nNetworkEvents=0\n[Link]\nA=" + endpoint->server->url().toUtf8() +
                     "\n[MQTT]\nHost=broker.example\nPort=1883\nTopic=wan\n"));
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(program.startProgram(kDaemon, {"--once", "--verbose", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd(60000));
    EXPECT_LT(took.elapsed(), 7000) << program.errors().toStdString();
    EXPECT_EQ(program.dailyLines().size(), 1);
    EXPECT_TRUE(program.errors().contains("MQTT: cannot connect to broker.example:1883: could not look up "
                                          "broker.example within 1 s"))
        << program.errors().toStdString();
}

// What the lookups given up left to glibc's resolver is freed once it has given up too (its own 10 to 20 s).
TEST(SilentNameServer, LookupsGivenUpAreFreedOnceTheResolverIsDone) {
    NEED_THE_SILENT_SERVER();
    EXPECT_TRUE(lookUpName({QStringLiteral("left.example"), {}}, 100ms).timedOut);
    EXPECT_GE(lookupsLeftToTheResolver(), 1);
    EXPECT_TRUE(test::waitWithoutEvents([] { return lookupsLeftToTheResolver() == 0; }, 60000))
        << lookupsLeftToTheResolver() << " still held";
}

} // namespace
