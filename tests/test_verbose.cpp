// The built program run for a single poll with --verbose, against real peers: what each channel did shows
// on standard error, never a secret, and without the option nothing differs at all.
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/mosquitto.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>

#include <memory>

using namespace wanlog;
using test::CertKind;
using test::MosquittoBroker;
using test::MosquittoSubscriber;
using test::ScriptedHttpServer;
using test::TestPki;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QByteArray kAnswer = "192.0.2.10";
const QByteArray kToken = "424242:verbose-T0ken-value";
const QByteArray kChat = "5";
const QByteArray kMqttPassword = "mqtt-Pa55-verbose";
const QByteArray kTopic = "wan/verbose";
// The statement must never be printed, nor any long piece of it.
const QByteArray kStatementTable = "wanip_verbose_table";

// The peers, each started once for the whole program.
class Peers : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
        endpoint = std::make_unique<ScriptedHttpServer>();
        endpoint->setDefault(Reply::text(kAnswer + "\r\n"));
        api = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Trusted));
        // A refusal that repeats the request's path, token and all, as a Bot API server of one's own may.
        api->setDefault(Reply::text(R"({"ok":false,"error_code":401,"description":"Unauthorized: /bot)" +
                                        kToken + R"(/sendMessage"})",
                                    401));
        api->setRoute("/bot" + kToken + "/sendMessage?chat_id=" + kChat + "&text=" + kAnswer,
                      Reply::text(R"({"ok":true,"result":{"message_id":7}})"));
        untrusted = std::make_unique<ScriptedHttpServer>(pki.identity(CertKind::Untrusted));
        broker = std::make_unique<MosquittoBroker>();
    }
    void TearDown() override {
        broker.reset();
        api.reset();
        untrusted.reset();
        endpoint.reset();
    }

    TestPki pki;
    std::unique_ptr<ScriptedHttpServer> endpoint;
    std::unique_ptr<ScriptedHttpServer> api;
    std::unique_ptr<ScriptedHttpServer> untrusted;
    std::unique_ptr<MosquittoBroker> broker;
    test::RefusingPort refusing;
};

test::ForAllTests<Peers> peers;

struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QStringList errLines() const { return QString::fromUtf8(err).split(u'\n', Qt::SkipEmptyParts); }
};

// The time caption is the one part of standard output that differs from run to run.
QByteArray withoutCaption(const QByteArray &out) {
    return QString::fromUtf8(out)
        .replace(QRegularExpression(R"(^\d\d\.\d\d\.\d\d( \d\d:\d\d:\d\d)?: )",
                                    QRegularExpression::MultilineOption),
                 "CAPTION: ")
        .toUtf8();
}

class Verbose : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(program.valid());
        ASSERT_TRUE(peers->broker->ok()) << peers->broker->error().toStdString();
        ASSERT_NE(peers->refusing.port(), 0);
    }

    QString path(const QString &name) const { return program.path(name); }

    void writeFile(const QString &name, const QByteArray &bytes, bool executable = false) {
        ASSERT_TRUE(program.writeFile(name, bytes, executable));
    }

    // A database with the table the working statement updates, row 1 included.
    void createDatabase() {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "verbose-setup");
        db.setDatabaseName(path("wan.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(
            query.exec("CREATE TABLE " + kStatementTable + " (id INTEGER PRIMARY KEY, address BLOB)"));
        ASSERT_TRUE(query.exec("INSERT INTO " + kStatementTable + " (id, address) VALUES (1, NULL)"));
        query.finish();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("verbose-setup");
    }

    QByteArray storedAddress() const {
        QByteArray value;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "verbose-read");
            db.setDatabaseName(path("wan.db"));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec("SELECT address FROM " + kStatementTable + " WHERE id = 1") && query.next())
                    value = query.value(0).toByteArray();
            }
        }
        QSqlDatabase::removeDatabase("verbose-read");
        return value;
    }

    struct Channels {
        quint16 mqttPort = 0;
        QByteArray mqttPassword = kMqttPassword;
        QByteArray api;     // https://localhost:PORT
        QByteArray dbFile;  // the SQLite file
        QByteArray dbTable; // the table the statement names
        QByteArray runCmd;
        QByteArray chat = kChat; // another chat than the one the API stand-in takes
    };

    QByteArray statement(const QByteArray &table) const {
        return "UPDATE " + table + " SET address = $IP$ WHERE id = 1";
    }

    QString writeConfiguration(const Channels &c) {
        const QByteArray ini =
            "[Prog]\nIntervall=3600\n[Link]\nA=" + peers->endpoint->url("/ip").toUtf8() +
            "\n[Run]\nCmd=" + c.runCmd +
            "\nParam=$IP$\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(c.mqttPort) +
            "\nTopic=" + kTopic + "\nUsername=wanlog\nPassword=" + c.mqttPassword +
            "\n[Telegram]\nToken=" + kToken + "\nChatID=" + c.chat + "\nApi=" + c.api +
            "\n[DB]\nProtocol=sqlite-3\nDatabase=" + c.dbFile + "\nExecSQL=" + statement(c.dbTable) + "\n";
        writeFile("w.ini", ini);
        return path("w.ini");
    }

    RunResult runOnce(const QStringList &extra) {
        QProcessEnvironment env = test::HeadlessProgram::environment();
        env.insert("SSL_CERT_FILE", peers->pki.caFile());
        RunResult run;
        if (!program.start(QStringList{"--once", "--config", path("w.ini")} + extra, env)) {
            ADD_FAILURE() << "the program did not start";
            return run;
        }
        if (!program.waitForEnd(60000))
            ADD_FAILURE() << "a single poll did not end";
        run.exitCode = program.process().exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        run.out = program.output();
        run.err = program.errors();
        return run;
    }

    // Every secret of the configuration, in every form it could take on the way out.
    static void expectNoSecret(const RunResult &run, const QByteArray &statementText) {
        for (const QByteArray &text : {run.out, run.err}) {
            for (const QByteArray &secret : {kToken, QUrl::toPercentEncoding(kToken), kMqttPassword,
                                             statementText, QByteArray("/sendMessage?")}) {
                EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in:\n" << text.toStdString();
            }
            // The request's address, and a long piece of the statement.
            EXPECT_FALSE(text.contains("https://localhost:")) << text.toStdString();
            EXPECT_FALSE(text.contains("SET address = ")) << text.toStdString();
        }
    }

    // Each expected line exactly once, and no line that is not expected.
    static void expectLines(const QStringList &lines, const QList<QRegularExpression> &expected) {
        for (const QRegularExpression &pattern : expected) {
            EXPECT_EQ(lines.filter(pattern).size(), 1) << pattern.pattern().toStdString() << " in:\n"
                                                       << lines.join('\n').toStdString();
        }
        for (const QString &line : lines) {
            bool known = false;
            for (const QRegularExpression &pattern : expected)
                known = known || pattern.match(line).hasMatch();
            EXPECT_TRUE(known) << "unexpected line: " << line.toStdString();
        }
    }

    // The program's folder holds the configuration, the database and what the launched script writes.
    test::HeadlessProgram program;
};

QRegularExpression line(const QString &text) {
    return QRegularExpression("^" + text + "$");
}

QString esc(const QString &text) {
    return QRegularExpression::escape(text);
}

// The connection to the broker on `port`. A run of a file named with --config is known to the broker by the
// program's path and a short hash of that file's path.
QRegularExpression mqttConnected(quint16 port) {
    return line(esc("wanlog: MQTT: connected to 127.0.0.1:" + QString::number(port) + " as " +
                    QFileInfo(test::HeadlessProgram::binary()).canonicalFilePath()) +
                "-[0-9a-f]{6}, waiting for the CONNACK");
}

// The one endpoint of the channel tests, told as the one whose answer is taken.
QRegularExpression endpointTaken() {
    return line(esc("wanlog: Poll: [Link] A " + peers->endpoint->url("/ip") + ": HTTP 200, 12 bytes, ") +
                "\\d+ ms, 127\\.0\\.0\\.1 \\(IPv4\\); this answer is taken");
}

// Every channel works: each says what it did, and the run without --verbose is the same but for that.
TEST_F(Verbose, EveryChannelSaysWhatItDidAndTheQuietRunIsUnchanged) {
    MosquittoSubscriber subscriber(peers->broker->anonymousPort());
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();
    createDatabase();
    // Writes its arguments, then ends with a status of its own.
    writeFile("hook.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> args\nexit 3\n", true);
    writeConfiguration({.mqttPort = peers->broker->anonymousPort(),
                        .api = "https://localhost:" + QByteArray::number(peers->api->port()),
                        .dbFile = path("wan.db").toUtf8(),
                        .dbTable = kStatementTable,
                        .runCmd = path("hook.sh").toUtf8()});
    const qsizetype requestsBefore = peers->api->requests().size();

    const RunResult quiet = runOnce({});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err.toStdString();
    EXPECT_EQ(quiet.err, QByteArray()) << "without --verbose standard error stays empty";
    const QByteArray storedQuietly = storedAddress();
    EXPECT_EQ(storedQuietly, kAnswer);
    ASSERT_EQ(subscriber.waitForMessages(1).size(), 1);

    {
        // Back to the state before, so the second run changes the same row in the same way.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "verbose-reset");
        db.setDatabaseName(path("wan.db"));
        ASSERT_TRUE(db.open());
        QSqlQuery(db).exec("UPDATE " + kStatementTable + " SET address = NULL");
        db.close();
    }
    QSqlDatabase::removeDatabase("verbose-reset");

    const RunResult verbose = runOnce({"--verbose"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err.toStdString();
    const QStringList lines = verbose.errLines();
    expectLines(lines, {endpointTaken(), mqttConnected(peers->broker->anonymousPort()),
                        line(esc("wanlog: MQTT: accepted by the broker: 0 accepted")),
                        line(esc("wanlog: MQTT: published 10 bytes to topic wan/verbose")),
                        line(esc("wanlog: MQTT: disconnected")),
                        line(esc("wanlog: Telegram: HTTP 200, message sent")),
                        line(esc("wanlog: DB: connected (sqlite-3)")),
                        line(esc("wanlog: DB: the statement changed 1 row")),
                        line(esc("wanlog: Run: started " + path("hook.sh") + ", process id ") + "\\d+"),
                        line("wanlog: Run: process \\d+ exited with status 3")});
    const QRegularExpression started("Run: started .*, process id (\\d+)$");
    const QRegularExpression exited("Run: process (\\d+) exited");
    ASSERT_EQ(lines.filter(started).size(), 1);
    ASSERT_EQ(lines.filter(exited).size(), 1);
    EXPECT_EQ(started.match(lines.filter(started).first()).captured(1),
              exited.match(lines.filter(exited).first()).captured(1))
        << "the exit is told for the process that was started";
    // The channels of a change run in their order: the launch after the statement.
    auto firstIndex = [&lines](const QRegularExpression &pattern) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (pattern.match(lines[i]).hasMatch())
                return i;
        return qsizetype(-1);
    };
    EXPECT_LT(firstIndex(QRegularExpression("DB: the statement")), firstIndex(started));
    expectNoSecret(verbose, statement(kStatementTable));
    expectNoSecret(quiet, statement(kStatementTable));

    // Nothing but standard error differs: standard output, the messages, the requests, the row, the file.
    EXPECT_EQ(withoutCaption(verbose.out), withoutCaption(quiet.out));
    EXPECT_TRUE(withoutCaption(quiet.out).contains("CAPTION: " + kAnswer + "\n")) << quiet.out.toStdString();
    const QList<MosquittoSubscriber::Message> messages = subscriber.waitForMessages(2);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[0].topic, messages[1].topic);
    EXPECT_EQ(messages[0].payload, messages[1].payload);
    EXPECT_EQ(messages[1].payload, kAnswer);
    const QList<QByteArray> requests = peers->api->requests().mid(requestsBefore);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0], requests[1]);
    EXPECT_EQ(storedAddress(), storedQuietly);
    QFile args(path("args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll(), kAnswer + "\n" + kAnswer + "\n");
}

// Each channel fails in its own way; the line says why, in words the user can act on.
TEST_F(Verbose, FailuresSayWhy) {
    const struct {
        const char *name;
        Channels channels;
        QByteArray hook; // the launched script; none when empty
        QList<QRegularExpression> expected;
        QByteArray stdoutLine; // how the activity line that the failure writes anyway begins
    } rows[] = {
        {"refused login, 401, missing table, program killed",
         {.mqttPort = peers->broker->passwordPort(),
          .mqttPassword = kMqttPassword,
          .api = "https://localhost:" + QByteArray::number(peers->api->port()),
          .dbFile = path("wan.db").toUtf8(),
          .dbTable = "missing_table",
          .runCmd = path("hook.sh").toUtf8(),
          .chat = "6"},
         "#!/bin/sh\nkill -TERM $$\n",
         {endpointTaken(), mqttConnected(peers->broker->passwordPort()),
          line(esc("wanlog: MQTT: refused by the broker: 5 not authorised")),
          line(esc("wanlog: MQTT: the broker closed the connection")),
          line(esc("wanlog: Telegram: HTTP 401, the API says: Unauthorized: /bot*****/sendMessage")),
          line(esc("wanlog: DB: connected (sqlite-3)")),
          line(esc("wanlog: DB: the statement failed: no such table: missing_table") + ".*"),
          line(esc("wanlog: Run: started " + path("hook.sh") + ", process id ") + "\\d+"),
          line("wanlog: Run: process \\d+ was ended by signal 15 \\(Terminated\\)")},
         "DB: no such table: missing_table"},
        {"no broker, untrusted certificate, no database folder, no program",
         {.mqttPort = peers->refusing.port(),
          .api = "https://localhost:" + QByteArray::number(peers->untrusted->port()),
          .dbFile = path("no/such/folder/wan.db").toUtf8(),
          .dbTable = kStatementTable,
          .runCmd = path("no-such-hook").toUtf8()},
         {},
         {endpointTaken(),
          line(esc("wanlog: MQTT: cannot connect to 127.0.0.1:" + QString::number(peers->refusing.port()) +
                   ": Connection refused")),
          line(esc("wanlog: Telegram: no reply from the API: SSL certificate problem: ") + ".*"),
          line(esc("wanlog: DB: cannot connect: ") + ".+"),
          line(esc("wanlog: Run: cannot start " + path("no-such-hook") + ": No such file or directory"))},
         "E: Failed to execute " + path("no-such-hook").toUtf8() + " " + kAnswer + " : 2"},
    };
    createDatabase();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.hook.isEmpty())
            writeFile("hook.sh", row.hook, true);
        writeConfiguration(row.channels);
        const RunResult run = runOnce({"--verbose"});
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        expectLines(run.errLines(), row.expected);
        EXPECT_TRUE(run.out.startsWith(row.stdoutLine) || run.out.contains("\n" + row.stdoutLine))
            << run.out.toStdString();
        expectNoSecret(run, statement(row.channels.dbTable));
    }
}

// With nothing else to wait for, a single poll still stays until the broker's connection has ended, and the
// channels that are off say nothing.
TEST_F(Verbose, ThePublishIsToldToItsEndAndChannelsThatAreOffSayNothing) {
    writeFile("w.ini", "[Link]\nA=" + peers->endpoint->url("/ip").toUtf8() +
                           "\n[MQTT]\nHost=127.0.0.1\nPort=" +
                           QByteArray::number(peers->broker->anonymousPort()) + "\nTopic=" + kTopic + "\n");
    const RunResult run = runOnce({"--verbose"});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_FALSE(run.errLines().isEmpty());
    EXPECT_TRUE(endpointTaken().match(run.errLines().first()).hasMatch()) << run.err.toStdString();
    ASSERT_EQ(run.errLines().size(), 5) << run.err.toStdString();
    EXPECT_TRUE(mqttConnected(peers->broker->anonymousPort()).match(run.errLines()[1]).hasMatch())
        << run.errLines()[1].toStdString();
    EXPECT_EQ(run.errLines().mid(2), QStringList({"wanlog: MQTT: accepted by the broker: 0 accepted",
                                                  "wanlog: MQTT: published 10 bytes to topic wan/verbose",
                                                  "wanlog: MQTT: disconnected"}));
}

// A launched program is work left over as a publish is: with no other channel, the single poll still waits
// for it to end and tells how it ended.
TEST_F(Verbose, TheLaunchAloneIsWaitedForToItsEnd) {
    writeFile("hook.sh", "#!/bin/sh\nsleep 1\nexit 4\n", true);
    writeFile("w.ini", "[Link]\nA=" + peers->endpoint->url("/ip").toUtf8() +
                           "\n[Run]\nCmd=" + path("hook.sh").toUtf8() + "\nParam=$IP$\n");
    const RunResult run = runOnce({"--verbose"});
    EXPECT_EQ(run.exitCode, 0);
    expectLines(run.errLines(),
                {endpointTaken(),
                 line(esc("wanlog: Run: started " + path("hook.sh") + ", process id ") + "\\d+"),
                 line("wanlog: Run: process \\d+ exited with status 4")});
}

// A statement that ran and matched no row is told as such, not as a driver that cannot count.
TEST_F(Verbose, AStatementThatChangesNoRowSaysSo) {
    createDatabase();
    writeFile("w.ini", "[Link]\nA=" + peers->endpoint->url("/ip").toUtf8() +
                           "\n[DB]\nProtocol=sqlite-3\nDatabase=" + path("wan.db").toUtf8() +
                           "\nExecSQL=UPDATE " + kStatementTable + " SET address = $IP$ WHERE id = 2\n");
    const RunResult run = runOnce({"--verbose"});
    EXPECT_EQ(run.exitCode, 0);
    expectLines(run.errLines(), {endpointTaken(), line(esc("wanlog: DB: connected (sqlite-3)")),
                                 line(esc("wanlog: DB: the statement changed 0 rows"))});
    EXPECT_TRUE(run.out.contains("DB: Befehl hat keinen Datensatz geändert!")) << run.out.toStdString();
    EXPECT_EQ(storedAddress(), QByteArray()) << "row 1 is left as it was";
}

// Every endpoint a poll asks is told in order: its key, its URL without the password, what came back or why
// nothing did, the time and the address, and which one supplied the answer.
TEST_F(Verbose, EachEndpointAskedIsToldInOrder) {
    const QString refusedPort = QString::number(peers->refusing.port());
    const QString untrustedPort = QString::number(peers->untrusted->port());
    writeFile("w.ini", "[Link]\nDead=http://anna:url-Secr3t-pw@127.0.0.1:" + refusedPort.toUtf8() +
                           "/ip\nSix=http://[::1]:" + refusedPort.toUtf8() +
                           "/ip\nSelfSigned=https://127.0.0.1:" + untrustedPort.toUtf8() +
                           "/ip\nA=" + peers->endpoint->url("/ip").toUtf8() + "\n");
    const RunResult run = runOnce({"--verbose"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList lines = run.errLines();
    ASSERT_EQ(lines.size(), 4) << run.err.toStdString();
    const QString next = "; failed, the next endpoint is asked";
    EXPECT_TRUE(
        line(esc("wanlog: Poll: [Link] Dead http://anna:*****@127.0.0.1:" + refusedPort + "/ip: ") +
             ".*(Couldn't connect to server|Connection refused).*, \\d+ ms, 127\\.0\\.0\\.1 \\(IPv4\\)" +
             esc(next))
            .match(lines[0])
            .hasMatch())
        << lines[0].toStdString();
    // Whether or not this machine has IPv6 on loopback, the address tried is named with its family.
    EXPECT_TRUE(line(esc("wanlog: Poll: [Link] Six http://[::1]:" + refusedPort + "/ip: ") +
                     ".*, \\d+ ms, ::1 \\(IPv6\\)" + esc(next))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    EXPECT_TRUE(line(esc("wanlog: Poll: [Link] SelfSigned https://127.0.0.1:" + untrustedPort + "/ip: ") +
                     "SSL certificate problem: .*, \\d+ ms, 127\\.0\\.0\\.1 \\(IPv4\\)" + esc(next))
                    .match(lines[2])
                    .hasMatch())
        << lines[2].toStdString();
    EXPECT_TRUE(line(esc("wanlog: Poll: [Link] A " + peers->endpoint->url("/ip") + ": HTTP 200, 12 bytes, ") +
                     "\\d+ ms, 127\\.0\\.0\\.1 \\(IPv4\\); this answer is taken")
                    .match(lines[3])
                    .hasMatch())
        << lines[3].toStdString();
    EXPECT_FALSE(run.err.contains("Secr3t")) << run.err.toStdString();
    EXPECT_TRUE(run.out.contains(": " + kAnswer + "\n")) << run.out.toStdString();
}

TEST_F(Verbose, OnlyWhereStandardErrorIsTheChannelsOwn) {
    writeFile("w.ini", "[Link]\nA=http://127.0.0.1:1/\n");
    const struct {
        QStringList arguments;
        QByteArray error;
    } rows[] = {
        {{"--verbose"}, "wanlog: --verbose needs --once or --headless\n"},
        {{"--verbose", "--check"}, "wanlog: --verbose and --check exclude each other\n"},
        {{"--verbose", "--check", "--headless"}, "wanlog: --verbose and --check exclude each other\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen"); // a window could be shown, were it asked for
        ASSERT_TRUE(program.start(row.arguments + QStringList{"--config", path("w.ini")}, env));
        ASSERT_TRUE(program.waitForEnd(20000));
        EXPECT_EQ(program.exitCode(), 2);
        EXPECT_EQ(program.errors(), row.error + "Try 'wanlog --help'.\n");
        EXPECT_TRUE(program.output().isEmpty());
    }
}

} // namespace
