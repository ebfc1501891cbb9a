// One configuration that holds an MQTT password, a Telegram token and a database password, run through the
// ways each channel can fail: none of the three may show on standard output or error, in an activity line,
// in a Qt message or in a daily log file. Every row runs the built program for a single poll and the
// monitor in this process, whose activity lines and Qt messages are seen directly.
#include "core/monitor.h"
#include "tests/support/db_servers.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/program.h"
#include "tests/support/qt_messages.h"
#include "tests/support/qt_print.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

using namespace wanlog;
using test::CertKind;
using test::MariaDbServer;
using test::MosquittoBroker;
using test::PostgresServer;
using test::ScriptedBroker;
using test::ScriptedHttpServer;
using test::TestPki;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QByteArray kMqttPassword = "mqtt-Secr3t-pw";
const QByteArray kToken = "123456:tg-Secr3t-token";
// Longer than the 63 bytes of a name that PostgreSQL keeps, so a user named like it comes back cut short.
const QByteArray kDbPassword = "db-Secr3t-pw-that-is-long-enough-for-a-server-to-cut-it-when-it-repeats-it";
// The part all three share, so an escaped, encoded or cut-down form is caught as well as the whole.
const QByteArray kMiddle = "Secr3t";

// A database login whose password is the configured one, and one whose password is something else.
const QByteArray kDbUser = "wanlog";
const QByteArray kOtherUser = "other";

// Every form of a secret found in `text`: as written, percent-encoded as in a URL, Base64, and the shared
// middle part in any letter case, as characters or as hex digits.
QStringList leaksIn(const QByteArray &text) {
    QStringList found;
    for (const QByteArray &secret : {kMqttPassword, kToken, kDbPassword}) {
        for (const QByteArray &form : {secret, QUrl::toPercentEncoding(secret), secret.toBase64()}) {
            if (text.contains(form))
                found << QString::fromUtf8(form);
        }
    }
    found.removeDuplicates();
    const QByteArray lower = text.toLower();
    for (const QByteArray &form : {kMiddle.toLower(), kMiddle.toHex()}) {
        if (lower.contains(form))
            found << QString::fromUtf8(form);
    }
    return found;
}

// Everything Qt and its SQL drivers say inside this process.
const test::ForAllTests<test::QtMessageLog> qtMessageLog;

// The peers, each started once for the whole program: the address endpoint, a refusing port, three TLS
// peers (trusted but answering 401, self-signed, certificate for another host), a real mosquitto with a
// password listener, a broker that takes the connection and never answers, and a MariaDB and a PostgreSQL
// server.
class Peers : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
        api = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Trusted));
        // A reply that repeats the request's path, as a Bot API server of one's own may: the channel must
        // not pass the reply on anywhere.
        api->setDefault(Reply::text(R"({"ok":false,"error_code":401,"description":"Unauthorized: /bot)" +
                                        kToken + R"(/sendMessage"})",
                                    401));
        untrusted = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Untrusted));
        wrongHost = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::WrongHost));
        endpoint = std::make_unique<ScriptedHttpServer>();
        silentBroker = std::make_unique<ScriptedBroker>();

        refusingPort = refusing.port();
        ASSERT_NE(refusingPort, 0);

        broker = std::make_unique<MosquittoBroker>();
        brokerToLose = std::make_unique<MosquittoBroker>();

        mariadb = std::make_unique<MariaDbServer>();
        postgres = std::make_unique<PostgresServer>();
        // Side by side: the initialisation tools spend most of their time waiting.
        mariadb->begin();
        postgres->begin();
        mariadb->finish();
        postgres->finish();
        for (test::DbServer *server :
             std::initializer_list<test::DbServer *>{mariadb.get(), postgres.get()}) {
            if (!server->ok())
                continue;
            if (!server->createUser(kDbUser, kDbPassword, "wan") ||
                !server->createUser(kOtherUser, "0ther-pw", "wan_other"))
                ADD_FAILURE() << server->error().toStdString();
        }
        if (mariadb->ok())
            mariadb->admin("CREATE TABLE wanip (id INT PRIMARY KEY, address VARCHAR(255))", "wan");
        if (postgres->ok())
            postgres->admin(
                "CREATE TABLE wanip (id int PRIMARY KEY, address text); "
                "CREATE TABLE midway (id int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                "address text); ALTER TABLE wanip OWNER TO wanlog; ALTER TABLE midway OWNER TO wanlog",
                "wan");
    }

    void TearDown() override {
        mariadb.reset();
        postgres.reset();
        broker.reset();
        brokerToLose.reset();
        silentBroker.reset();
        api.reset();
        untrusted.reset();
        wrongHost.reset();
        endpoint.reset();
    }

    TestPki pki;
    std::unique_ptr<ScriptedHttpServer> api;
    std::unique_ptr<ScriptedHttpServer> untrusted;
    std::unique_ptr<ScriptedHttpServer> wrongHost;
    std::unique_ptr<ScriptedHttpServer> endpoint;
    std::unique_ptr<ScriptedBroker> silentBroker;
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<MosquittoBroker> brokerToLose; // stopped half-way through a run
    std::unique_ptr<MariaDbServer> mariadb;
    std::unique_ptr<PostgresServer> postgres;
    test::RefusingPort refusing;
    quint16 refusingPort = 0;
};

test::ForAllTests<Peers> peers;

enum class Mqtt {
    Refused,       // nothing listens
    WrongPassword, // mosquitto refuses the login in its CONNACK
    BrokerGone,    // the broker takes the CONNECT and goes away without an answer
};

enum class Telegram {
    Refused,
    SelfSigned,
    WrongHost,
    NotTrusted, // signed by the test CA, which the run does not trust
    Rejected,   // the API answers 401
};

struct Row {
    const char *name;
    Mqtt mqtt;
    Telegram telegram;
    // The [DB] section without its password; MARIADB, POSTGRES and CLOSED stand for ports, SQLITE for the
    // file.
    QByteArray db;
    QString dbFailure; // what the "DB: " line of the failure holds
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

QByteArray section(const QByteArray &protocol, const char *port, const QByteArray &user,
                   const QByteArray &statement = "INSERT INTO wanip (id, address) VALUES (1, $IP$)") {
    return "Protocol=" + protocol + "\nHostName=127.0.0.1\nPort=" + port + "\nDatabase=wan\nUser=" + user +
           "\nExecSQL=" + statement + "\n";
}

// What one run left behind.
struct Traces {
    QByteArray stdOut;
    QByteArray stdErr;
    QStringList lines; // activity lines
    QMap<QString, QByteArray> files;
};

class Secrets : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid());
        ASSERT_TRUE(peers->mariadb->ok()) << peers->mariadb->error().toStdString();
        ASSERT_TRUE(peers->postgres->ok()) << peers->postgres->error().toStdString();
        ASSERT_TRUE(peers->broker->ok()) << peers->broker->error().toStdString();
    }

    static QByteArray port(quint16 number) { return QByteArray::number(number); }

    // A new answer for every run, so every run is a change that all channels pass on.
    QByteArray nextAnswer() {
        static int runs = 0;
        return "198.51.100." + QByteArray::number(++runs);
    }

    QString writeConfiguration(const QByteArray &answer) {
        const Row &row = GetParam();
        const QByteArray route = "/ip/" + QByteArray(row.name) + "/" + answer;
        peers->endpoint->setRoute(route, Reply::text(answer + "\r\n"));

        const quint16 mqttPort = row.mqtt == Mqtt::Refused         ? peers->refusingPort
                                 : row.mqtt == Mqtt::WrongPassword ? peers->broker->passwordPort()
                                                                   : peers->silentBroker->port();
        QByteArray api;
        switch (row.telegram) {
        case Telegram::Refused:
            api = "https://127.0.0.1:" + port(peers->refusingPort);
            break;
        case Telegram::SelfSigned:
            api = "https://localhost:" + port(peers->untrusted->port());
            break;
        case Telegram::WrongHost:
            api = "https://localhost:" + port(peers->wrongHost->port());
            break;
        case Telegram::NotTrusted:
        case Telegram::Rejected:
            api = "https://localhost:" + port(peers->api->port());
            break;
        }
        const QByteArray db = QByteArray(row.db)
                                  .replace("MARIADB", port(peers->mariadb->port()))
                                  .replace("POSTGRES", port(peers->postgres->port()))
                                  .replace("CLOSED", port(peers->refusingPort))
                                  .replace("SQLITE", config.filePath("wan.db").toUtf8());
        const QByteArray ini = "[Prog]\nIntervall=3600\n[Link]\nA=" + peers->endpoint->url(route).toUtf8() +
                               "\n[MQTT]\nHost=127.0.0.1\nPort=" + port(mqttPort) +
                               "\nTopic=wan\nUsername=wanlog\nPassword=" + kMqttPassword +
                               "\n[Telegram]\nToken=" + kToken + "\nChatID=5\nApi=" + api + "\n[DB]\n" + db +
                               "Password=" + kDbPassword + "\n";
        QFile file(config.filePath("w.ini"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ini);
        return file.fileName();
    }

    bool trustTestCa() const { return GetParam().telegram != Telegram::NotTrusted; }

    // What the peers have seen so far, to tell afterwards that each channel really took its failure path.
    struct PeerCounts {
        qsizetype apiPosts = 0;
        int apiConnections = 0;
        int untrustedConnections = 0;
        int wrongHostConnections = 0;
        qsizetype brokerRefusals = 0;
        qsizetype silentConnections = 0;
    };

    static PeerCounts counts() {
        qsizetype posts = 0;
        for (const QByteArray &request : peers->api->requests())
            posts += request.startsWith("POST /bot" + kToken + "/sendMessage?") ? 1 : 0;
        return {posts,
                peers->api->connectionCount(),
                peers->untrusted->connectionCount(),
                peers->wrongHost->connectionCount(),
                peers->broker->log().count("not authorised"),
                peers->silentBroker->connections().size()};
    }

    // While the run is under way: a broker that is to go away does so once the password has reached it.
    void whileRunning(const PeerCounts &before) {
        if (GetParam().mqtt != Mqtt::BrokerGone)
            return;
        const int index = int(before.silentConnections);
        const auto connection =
            peers->silentBroker->waitFor(index, [](const auto &c) { return test::hasPacket(c, 0x10); });
        ASSERT_TRUE(test::hasPacket(connection, 0x10)) << "the CONNECT came";
        EXPECT_TRUE(connection.packets[0].body.contains(kMqttPassword)) << "the password was in play";
        peers->silentBroker->hangUp(index);
    }

    // Each channel went the way the row meant: the peer saw what the failure needs, and the database
    // reported its failure.
    void expectFailurePaths(const PeerCounts &before, const Traces &traces, const QByteArray &answer) {
        const Row &row = GetParam();
        const PeerCounts after = counts();
        EXPECT_TRUE(traces.lines.contains("Telegram: aktiv.")) << traces.lines.join('\n').toStdString();
        EXPECT_EQ(traces.lines.filter(QRegularExpression("^MQTT: 127\\.0\\.0\\.1:\\d+:wan$")).size(), 1)
            << traces.lines.join('\n').toStdString();
        EXPECT_EQ(traces.lines
                      .filter(QRegularExpression(": " +
                                                 QRegularExpression::escape(QString::fromUtf8(answer)) + "$"))
                      .size(),
                  1)
            << "the change went through: " << traces.lines.join('\n').toStdString();

        const QStringList dbLines = traces.lines.filter(QRegularExpression("^DB: "));
        ASSERT_EQ(dbLines.size(), 2) << "the start-up line and one failure: "
                                     << traces.lines.join('\n').toStdString();
        EXPECT_TRUE(dbLines[1].contains(row.dbFailure)) << dbLines[1].toStdString();

        switch (row.mqtt) {
        case Mqtt::Refused:
            break;
        case Mqtt::WrongPassword: {
            // The broker writes its log as it goes, so its line may come a moment after the run.
            QDeadlineTimer deadline(5000);
            qsizetype refusals = after.brokerRefusals;
            while (refusals == before.brokerRefusals && !deadline.hasExpired()) {
                QThread::msleep(20);
                refusals = counts().brokerRefusals;
            }
            EXPECT_EQ(refusals, before.brokerRefusals + 1) << peers->broker->log().toStdString();
            break;
        }
        case Mqtt::BrokerGone: {
            const auto gone = peers->silentBroker->waitFor(int(before.silentConnections),
                                                           [](const auto &c) { return c.ended; });
            EXPECT_TRUE(gone.ended);
            break;
        }
        }
        switch (row.telegram) {
        case Telegram::Refused:
            break;
        case Telegram::SelfSigned:
            EXPECT_EQ(after.untrustedConnections, before.untrustedConnections + 1);
            break;
        case Telegram::WrongHost:
            EXPECT_EQ(after.wrongHostConnections, before.wrongHostConnections + 1);
            break;
        case Telegram::NotTrusted:
            EXPECT_EQ(after.apiConnections, before.apiConnections + 1);
            EXPECT_EQ(after.apiPosts, before.apiPosts) << "nothing crossed the refused handshake";
            break;
        case Telegram::Rejected:
            EXPECT_EQ(after.apiPosts, before.apiPosts + 1) << "the token reached the API, which said 401";
            break;
        }
    }

    static void expectNoLeak(const char *where, const QByteArray &text) {
        const QStringList leaks = leaksIn(text);
        EXPECT_TRUE(leaks.isEmpty()) << where << " shows " << leaks.join(", ").toStdString() << " in:\n"
                                     << text.toStdString();
    }

    static void expectNoLeak(const Traces &traces) {
        expectNoLeak("standard output", traces.stdOut);
        expectNoLeak("standard error", traces.stdErr);
        expectNoLeak("the activity lines", traces.lines.join('\n').toUtf8());
        for (auto file = traces.files.begin(); file != traces.files.end(); ++file)
            expectNoLeak(qPrintable(file.key()), file.value());
    }

    // Every file the run wrote into its working folder: the daily log file and anything else.
    static QMap<QString, QByteArray> filesIn(const QString &folder) {
        QMap<QString, QByteArray> files;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                files.insert(file.fileName(), file.readAll());
        }
        return files;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (trustTestCa())
            env.insert("SSL_CERT_FILE", peers->pki.caFile());
        else
            env.remove("SSL_CERT_FILE");
        return env;
    }

    QTemporaryDir config; // the configuration and an SQLite file, outside every folder that is searched
};

TEST_P(Secrets, SinglePollOfTheProgram) {
    test::HeadlessProgram program; // its folder is the working folder, apart from the configuration's
    ASSERT_TRUE(program.valid());
    const QByteArray answer = nextAnswer();
    const QString ini = writeConfiguration(answer);
    const PeerCounts before = counts();

    ASSERT_TRUE(program.start({"--once", "--config", ini}, environment()));
    whileRunning(before);
    const bool ended = program.waitForEnd(60000);
    Traces traces;
    traces.stdOut = program.output();
    traces.stdErr = program.errors();
    traces.lines = QString::fromUtf8(traces.stdOut).split(u'\n', Qt::SkipEmptyParts);
    traces.files = filesIn(program.folder());
    ASSERT_TRUE(ended) << traces.stdOut.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << traces.stdErr.toStdString();

    expectNoLeak(traces);
    expectFailurePaths(before, traces, answer);
    ASSERT_EQ(traces.files.size(), 1) << "the daily log file, nothing else";
    EXPECT_TRUE(traces.files.first().endsWith(": " + answer + "\r\n")) << traces.files.first().toStdString();
}

TEST_P(Secrets, MonitorInThisProcess) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QByteArray answer = nextAnswer();
    const QString ini = writeConfiguration(answer);
    const PeerCounts before = counts();
    test::QtMessageLog::clear();

    Traces traces;
    QStringList told;
    {
        MonitorOptions options;
        options.sslAvailable = true;
        options.sslVersion = "OpenSSL 3 (test)";
        options.caFile = trustTestCa() ? peers->pki.caFile() : QString();
        options.dailyLogFolder = work.path();
        // Verbose here, quiet in the program's run: each channel's own account must hold no secret either.
        options.trace = [&told](const QString &text) { told.append(text); };
        Monitor monitor(ini, options);
        QObject::connect(&monitor, &Monitor::activityLine, [&](const QString &l) { traces.lines.append(l); });
        monitor.guarded([&] { monitor.FormShow(); });
        whileRunning(before);
        if (monitor.channelsPending()) {
            QEventLoop loop;
            QObject::connect(&monitor, &Monitor::channelsIdle, &loop, &QEventLoop::quit);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        EXPECT_FALSE(monitor.channelsPending());
    }
    traces.stdErr = (test::QtMessageLog::messages() + told).join('\n').toUtf8();
    traces.files = filesIn(work.path());

    for (const char *channel : {"MQTT: ", "Telegram: ", "DB: "})
        EXPECT_FALSE(told.filter(QRegularExpression(QStringLiteral("^") + channel)).isEmpty())
            << channel << " told nothing:\n"
            << told.join('\n').toStdString();
    EXPECT_TRUE(told.filter("SET address").isEmpty()) << "the statement shows:\n"
                                                      << told.join('\n').toStdString();
    expectNoLeak(traces);
    expectFailurePaths(before, traces, answer);
    ASSERT_EQ(traces.files.size(), 1) << "the daily log file, nothing else";
}

// Every way of failing comes up at least twice, in changing company.
INSTANTIATE_TEST_SUITE_P(
    Failures, Secrets,
    testing::Values(
        Row{"sqlite_statement_error", Mqtt::Refused, Telegram::Refused,
            "Protocol=sqlite-3\nDatabase=SQLITE\nExecSQL=INSERT INTO nosuch (address) VALUES ($IP$)\n",
            "no such table: nosuch"},
        Row{"mariadb_wrong_password", Mqtt::WrongPassword, Telegram::SelfSigned,
            section("MariaDB-10", "MARIADB", kOtherUser), "Access denied for user 'other'"},
        Row{"postgresql_wrong_password", Mqtt::BrokerGone, Telegram::WrongHost,
            section("postgresql-9", "POSTGRES", kOtherUser),
            "password authentication failed for user \"other\""},
        // The server names the refused user, and this user name is the password.
        Row{"mariadb_user_named_like_the_password", Mqtt::Refused, Telegram::NotTrusted,
            section("MariaDB-10", "MARIADB", kDbPassword), "Access denied for user '*****'"},
        Row{"postgresql_user_named_like_the_password", Mqtt::WrongPassword, Telegram::Rejected,
            section("postgresql-9", "POSTGRES", kDbPassword),
            "password authentication failed for user \"*****\""},
        Row{"mariadb_server_down", Mqtt::BrokerGone, Telegram::Refused,
            section("MariaDB-10", "CLOSED", kDbUser), "Can't connect to server on '127.0.0.1'"},
        Row{"postgresql_server_down", Mqtt::Refused, Telegram::SelfSigned,
            section("postgresql-9", "CLOSED", kDbUser), "Connection refused"},
        // The servers quote the statement around the fault.
        Row{"mariadb_statement_error", Mqtt::WrongPassword, Telegram::WrongHost,
            section("MariaDB-10", "MARIADB", kDbUser, "UPDATE wanip SET address = $IP$ WHER id = 1"),
            "near 'WHER id = 1'"},
        Row{"postgresql_statement_error", Mqtt::BrokerGone, Telegram::NotTrusted,
            section("postgresql-9", "POSTGRES", kDbUser, "UPDATE wanip SET address = $IP$ WHER id = 1"),
            "syntax error at or near \"WHER\""},
        // The password travels in an ODBC connection string here.
        Row{"freetds_server_down", Mqtt::Refused, Telegram::Rejected,
            section("FreeTDS_MsSQL>=2005", "CLOSED", kDbUser), "[FreeTDS]"}),
    [](const testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

// The configuration check reports what a run would start with and warns about every setting that leaves a
// channel off, naming the values it found: never a secret, whether the channels are on or off.
TEST(ConfigurationCheck, NeitherReportNorWarningsNameASecret) {
    const struct {
        const char *name;
        QByteArray ini;
        QStringList expected; // lines the check must print, on either stream
    } cases[] = {
        {"every channel on",
         "[MQTT]\nHost=127.0.0.1\nPort=1883\nTopic=wan\nUsername=wanlog\nPassword=" + kMqttPassword +
             "\n[Telegram]\nToken=" + kToken +
             "\nChatID=5\n[DB]\nProtocol=MariaDB-10\nHostName=db.example\nDatabase=wan\nUser=wanlog\n"
             "Password=" +
             kDbPassword + "\nExecSQL=UPDATE wanip SET address = $IP$ WHERE id = 1\n",
         {"MQTT: 127.0.0.1:1883:wan", "Telegram: aktiv.", "DB: MariaDB-10:db.example:wan"}},
        {"every channel off",
         "[MQTT]\nHost=127.0.0.1\nPort=x\nTopic=wan\nUsername=wanlog\nPassword=" + kMqttPassword +
             "\n[Telegram]\nToken=" + kToken +
             "\nChatID=\nApi=http://localhost:1\n[DB]\nProtocol=MariaDB-10\nPort=y\nDatabase=\nUser=" +
             kDbPassword + "\nPassword=" + kDbPassword + "\nExecSQL=DELETE FROM wanip\n",
         {"wanlog: warning: [MQTT] Port 'x' is not a whole number; 0 is used",
          "wanlog: warning: Telegram off: [Telegram] ChatID is empty",
          "wanlog: warning: DB off: [DB] Database is empty"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::HeadlessProgram program;
        ASSERT_TRUE(program.writeFile("w.ini", c.ini));
        ASSERT_TRUE(program.start({"--check", "--config", program.path("w.ini")},
                                  QProcessEnvironment::systemEnvironment()));
        ASSERT_TRUE(program.waitForEnd(30000));
        const QByteArray out = program.output();
        const QByteArray err = program.errors();
        EXPECT_EQ(program.exitCode(), err.contains("wanlog: warning: ") ? 1 : 0) << "1 when it warned";
        const QStringList lines = QString::fromUtf8(out + err).split(u'\n');
        for (const QString &line : c.expected)
            EXPECT_TRUE(lines.contains(line)) << line.toStdString() << " in:\n" << (out + err).toStdString();
        for (const QByteArray &text : {out, err})
            EXPECT_TRUE(leaksIn(text).isEmpty()) << text.toStdString();
        EXPECT_EQ(QDir(program.folder()).entryList(QDir::Files), QStringList{"w.ini"})
            << "a check writes nothing";
    }
}

// Passwords in URLs (an endpoint's login, an updater's address among the launch arguments, a Bot API server
// behind a login) and a Bot API that echoes the token percent-encoded: no output of a check, a single verbose
// poll or a verbose service that is stopped may show them, and each URL is still shown, its password masked.
TEST(UrlPasswords, NoOutputShowsThem) {
    test::ScriptedHttpServer echo(peers->pki.identity(CertKind::Trusted));
    echo.setDefault(Reply::text(R"({"ok":false,"error_code":400,"description":"Bad Request: /bot)" +
                                    QUrl::toPercentEncoding(kToken) + R"(/sendMessage"})",
                                400));
    const QByteArray route = "/ip/url-passwords";
    peers->endpoint->setRoute(route, Reply::text("198.51.100.250\r\n"));
    const QByteArray endpoint = peers->endpoint->url(route).toUtf8();
    const QByteArray withLogin = QByteArray(endpoint).replace("http://", "http://anna:link-Secr3t-pw@");
    const QByteArray dead =
        "http://anna:dead-Secr3t-pw@127.0.0.1:" + QByteArray::number(peers->refusingPort) + "/ip";
    // Without a scheme it is still an http address with a login; a "://" in its query is no scheme.
    const QByteArray bare =
        "anna:bare-Secr3t-pw@127.0.0.1:" + QByteArray::number(peers->refusingPort) + "/ip?from=http://x/";
    const struct {
        const char *name;
        QByteArray api;
        QStringList arguments;
        QStringList expected; // lines that must stand on either stream, passwords masked
    } rows[] = {
        {"check",
         "http://tg:api-Secr3t-pw@localhost:1",
         {"--check"},
         {"http://anna:*****@127.0.0.1:" + QString::number(peers->refusingPort) + "/ip",
          // the endpoint without a scheme, listed with the http:// it is asked with
          "http://anna:*****@127.0.0.1:" + QString::number(peers->refusingPort) + "/ip?from=http://x/",
          QString::fromUtf8(withLogin).replace("link-Secr3t-pw", "*****"),
          "Run: /bin/true --url https://dyn:*****@dyn.example/update?ip=$IP$",
          "wanlog: warning: Telegram off: [Telegram] Api 'http://tg:*****@localhost:1' is no https:// "
          "address "
          "with a host"}},
        {"single verbose poll",
         "https://tg:api-Secr3t-pw@localhost:" + QByteArray::number(echo.port()),
         {"--once", "--verbose"},
         {"Run: /bin/true --url https://dyn:*****@dyn.example/update?ip=$IP$",
          "wanlog: Telegram: HTTP 400, the API says: Bad Request: /bot*****/sendMessage"}},
        {"verbose service, stopped",
         "https://tg:api-Secr3t-pw@localhost:" + QByteArray::number(echo.port()),
         {"--headless", "--verbose"},
         {"Run: /bin/true --url https://dyn:*****@dyn.example/update?ip=$IP$"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::HeadlessProgram program;
        ASSERT_TRUE(program.writeFile("w.ini", "[Prog]\nIntervall=3600\n[Link]\nDead=" + dead +
                                                   "\nBare=" + bare + "\nA=" + withLogin +
                                                   "\n[Run]\nCmd=/bin/true\nParam=--url "
                                                   "https://dyn:run-Secr3t-pw@dyn.example/update?ip=$IP$\n"
                                                   "[Telegram]\nToken=" +
                                                   kToken + "\nChatID=5\nApi=" + row.api + "\n"));
        QProcessEnvironment env = test::HeadlessProgram::environment();
        env.insert("SSL_CERT_FILE", peers->pki.caFile());
        ASSERT_TRUE(program.start(row.arguments + QStringList{"--config", program.path("w.ini")}, env));
        if (row.arguments.contains("--headless")) {
            ASSERT_TRUE(program.waitForLine(QRegularExpression(": 198\\.51\\.100\\.250$"), 30000))
                << program.output().toStdString();
            ASSERT_TRUE(
                program.waitFor([&] { return program.errors().contains("wanlog: Telegram: "); }, 30000))
                << program.errors().toStdString();
            ASSERT_TRUE(program.stop());
        } else {
            ASSERT_TRUE(program.waitForEnd(60000));
        }
        // The check warned (Telegram off).
        EXPECT_EQ(program.exitCode(), row.arguments.contains("--check") ? 1 : 0)
            << program.errors().toStdString();
        const QByteArray out = program.output();
        const QByteArray err = program.errors();
        const QStringList lines = QString::fromUtf8(out + err).split(u'\n');
        if (row.arguments.contains("--check")) {
            EXPECT_EQ(
                lines.count("http://anna:*****@127.0.0.1:" + QString::number(peers->refusingPort) + "/ip"), 1)
                << "Dead";
        }
        for (const QString &expected : row.expected)
            EXPECT_TRUE(lines.contains(expected)) << expected.toStdString() << " in:\n"
                                                  << (out + err).toStdString();
        if (row.arguments.contains("--verbose")) {
            EXPECT_TRUE(err.contains("wanlog: Poll: [Link] Dead http://anna:*****@127.0.0.1:") &&
                        err.contains("wanlog: Poll: [Link] Bare anna:*****@127.0.0.1:") &&
                        err.contains("wanlog: Poll: [Link] A http://anna:*****@127.0.0.1:"))
                << "each endpoint is named, its password masked:\n"
                << err.toStdString();
        }
        for (const auto &[where, text] :
             {std::pair{"standard output", out}, std::pair{"standard error", err}}) {
            EXPECT_TRUE(leaksIn(text).isEmpty()) << where << ":\n" << text.toStdString();
        }
        for (const QString &name : QDir(program.folder()).entryList(QDir::Files)) {
            if (name != "w.ini") {
                EXPECT_TRUE(leaksIn(program.readFile(name)).isEmpty()) << name.toStdString();
            }
        }
    }
}

// Channels that worked at the first change lose their broker and their database server before the next,
// while the program runs on as a service.
TEST(PeersGoAway, BetweenTwoChangesOfARunningService) {
    ASSERT_TRUE(peers->brokerToLose && peers->brokerToLose->ok());
    ASSERT_TRUE(peers->postgres->ok()) << peers->postgres->error().toStdString();
    test::MosquittoSubscriber subscriber(peers->brokerToLose->anonymousPort());
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();
    // Whatever happens below, the database server is back for the other tests, after the program has
    // ended with the object that holds it.
    struct Cleanup {
        ~Cleanup() {
            if (!peers->postgres->restart())
                ADD_FAILURE() << peers->postgres->error().toStdString();
        }
    } cleanup;
    QTemporaryDir config;
    test::HeadlessProgram program; // its folder is the working folder, apart from the configuration's
    ASSERT_TRUE(config.isValid() && program.valid());

    const QByteArray route = "/ip/peers-go-away";
    peers->endpoint->setRoute(route, Reply::text("192.0.2.201\r\n"));
    // The open listener takes the login without checking it, so the first publish goes through.
    const QByteArray ini =
        "[Prog]\nIntervall=10\n[Link]\nA=" + peers->endpoint->url(route).toUtf8() +
        "\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(peers->brokerToLose->anonymousPort()) +
        "\nTopic=wan\nUsername=wanlog\nPassword=" + kMqttPassword + "\n[Telegram]\nToken=" + kToken +
        "\nChatID=5\nApi=https://localhost:" + QByteArray::number(peers->api->port()) +
        "\n[DB]\nProtocol=postgresql-9\nHostName=127.0.0.1\nPort=" +
        QByteArray::number(peers->postgres->port()) + "\nDatabase=wan\nUser=" + kDbUser +
        "\nPassword=" + kDbPassword +
        "\nExecSQL=INSERT INTO midway (address) VALUES (convert_from(substring(varbit_send($IP$) FROM 5), "
        "'UTF8'))\n";
    QFile file(config.filePath("w.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SSL_CERT_FILE", peers->pki.caFile());
    ASSERT_TRUE(program.start({"--headless", "--config", file.fileName()}, env));
    const auto output = [&program] { return program.output().toStdString(); };

    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.201$"), 30000)) << output();
    const auto published = subscriber.waitForMessages(1);
    ASSERT_EQ(published.size(), 1) << "the first change reached the broker";
    EXPECT_EQ(published[0].payload, "192.0.2.201");
    EXPECT_EQ(peers->postgres->admin("SELECT count(*) FROM midway", "wan").value_or("?").trimmed(), "1")
        << "and the database";

    peers->brokerToLose.reset();
    ASSERT_TRUE(peers->postgres->stop());
    peers->endpoint->setRoute(route, Reply::text("192.0.2.202\r\n"));
    ASSERT_TRUE(program.waitForLine(QRegularExpression("^DB: .*Connection refused"), 30000)) << output();
    ASSERT_TRUE(program.stop());
    const QByteArray out = program.output();
    const QByteArray err = program.errors();
    EXPECT_EQ(program.exitCode(), 0) << err.toStdString();

    const QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.filter(QRegularExpression(": 192\\.0\\.2\\.20[12]$")).size(), 2) << out.toStdString();
    EXPECT_EQ(lines.filter(QRegularExpression("^DB: ")).size(), 2) << "the start-up line and the failure";
    for (const auto &[where, text] : {std::pair{"standard output", out}, std::pair{"standard error", err}}) {
        const QStringList leaks = leaksIn(text);
        EXPECT_TRUE(leaks.isEmpty()) << where << " shows " << leaks.join(", ").toStdString() << " in:\n"
                                     << text.toStdString();
    }
    QDirIterator it(program.folder(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
        QFile daily(it.next());
        ASSERT_TRUE(daily.open(QIODevice::ReadOnly));
        const QByteArray text = daily.readAll();
        EXPECT_TRUE(leaksIn(text).isEmpty()) << daily.fileName().toStdString() << ":\n" << text.toStdString();
        EXPECT_EQ(text.count("\r\n"), 2) << text.toStdString();
        ++files;
    }
    EXPECT_EQ(files, 1);
}

TEST(LeakCheck, CatchesEveryFormOfASecret) {
    const QList<QByteArray> caught = {kMqttPassword,
                                      "https://x/bot" + kToken + "/sendMessage",
                                      "bot123456%3Atg-Secr3t-token",
                                      "user 'DB-SECR3T-PW'",
                                      QByteArray("tg-").append(kMiddle.toHex().toUpper()),
                                      kDbPassword.toBase64(),
                                      "pw=" + kDbPassword.left(9)};
    for (const QByteArray &text : caught)
        EXPECT_FALSE(leaksIn(text).isEmpty()) << text.toStdString();
    EXPECT_TRUE(leaksIn("DB: Access denied for user '*****'@'localhost' (using password: YES)").isEmpty());
}

} // namespace
