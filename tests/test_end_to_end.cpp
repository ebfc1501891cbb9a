// The built program, run headless as a server would run it.
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/mosquitto.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using wanlog::test::ForAllTests;
using wanlog::test::HeadlessProgram;
using wanlog::test::MosquittoBroker;
using wanlog::test::MosquittoEnvironment;
using wanlog::test::MosquittoSubscriber;
using wanlog::test::ScriptedBroker;
using wanlog::test::ScriptedHttpServer;

namespace {

const ForAllTests<MosquittoEnvironment> mosquitto;

class Headless : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(program.valid()); }

    QString path(const QString &name) const { return program.path(name); }
    // The output so far, for a failure's message.
    std::string output() const { return program.output().toStdString(); }

    HeadlessProgram program;
};

// Writes its arguments NUL-separated, then renames, so the test never reads half a file.
const QByteArray kRecordArguments = "#!/bin/sh\nprintf '%s\\0' \"$@\" > args.tmp && mv args.tmp args\n";

TEST_F(Headless, ChangeIsReportedLoggedAndLaunched) {
    ScriptedHttpServer server;
    server.setRoute("/ip", ScriptedHttpServer::Reply::text("203.0.113.7\r\nrouter\r\n"));
    ASSERT_TRUE(program.writeFile("record.sh", kRecordArguments, true));
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\n[Link]\nURL=" + server.url("/ip").toUtf8() +
                     "\n[Run]\nCmd=" + path("record.sh").toUtf8() + "\nParam=--addr=$IP$, \"a b\"\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));

    // At midnight the caption is the date alone.
    const QRegularExpression change(R"(^\d\d\.\d\d\.\d\d( \d\d:\d\d:\d\d)?: 203\.0\.113\.7$)");
    ASSERT_TRUE(program.waitForLine(change)) << output();
    const QStringList lines = program.lines();
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("SSL: OpenSSL 3")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "Run: " + path("record.sh") + " --addr=$IP$, \"a b\"");
    EXPECT_TRUE(change.match(lines[2]).hasMatch());
    // Each line of a multi-line answer is a line of its own, without its CR: nothing of the answer can
    // send a terminal's cursor back over the line or start a journal entry of its own.
    EXPECT_EQ(lines[3], "router") << output();
    const QString caption = lines[2].section(": ", 0, 0);

    EXPECT_TRUE(program.waitFor([&] { return QFile::exists(path("args")); }, 10000));
    EXPECT_EQ(program.readFile("args"), QByteArray("--addr=203.0.113.7\0a b\0", 23));

    // The daily line is written after the launch, so the launched program may have finished first.
    ASSERT_TRUE(program.waitFor([&] { return !program.dailyFiles().isEmpty(); }, 10000));
    ASSERT_EQ(program.dailyFiles().size(), 1);
    EXPECT_EQ(program.readFile(program.dailyFiles().first()), (caption + ": 203.0.113.7\r\n").toUtf8());
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(server.requestCount(), 1);
}

// A terminal showing the output, or a user reading the daily file, must not run an endpoint's escape
// sequences; the launched program gets the answer as it came.
TEST_F(Headless, ControlCharactersAreEscapedExceptForTheLaunch) {
    const QByteArray raw = "1.2.3.4 \x1b]0;owned\x07 \xC2\x9B"
                           "2J end";
    ScriptedHttpServer server;
    server.setRoute("/ip", ScriptedHttpServer::Reply::text(raw + "\r\n"));
    ASSERT_TRUE(program.writeFile("record.sh", kRecordArguments, true));
    ASSERT_TRUE(
        program.writeFile("w.ini", "[Prog]\nIntervall=3600\n[Link]\nURL=" + server.url("/ip").toUtf8() +
                                       "\n[Run]\nCmd=" + path("record.sh").toUtf8() + "\nParam=$IP$\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));

    const QString escaped = "1.2.3.4 \\x1b]0;owned\\x07 \\x9b2J end";
    const QRegularExpression change("^[0-9.]+( [0-9:]+)?: " + QRegularExpression::escape(escaped) + "$");
    EXPECT_TRUE(program.waitForLine(change)) << output();
    EXPECT_TRUE(program.waitFor([&] { return QFile::exists(path("args")); }, 10000));
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(program.output().contains('\x1b')) << output();
    EXPECT_FALSE(program.output().contains("\xC2\x9B"));
    EXPECT_EQ(program.readFile("args"), raw + '\0');
    ASSERT_EQ(program.dailyFiles().size(), 1);
    const QByteArray daily = program.readFile(program.dailyFiles().first());
    EXPECT_TRUE(daily.endsWith(": " + escaped.toUtf8() + "\r\n")) << daily.toStdString();
}

// A program that cannot be started is an error line, and the change's daily line is written all the same.
TEST_F(Headless, FailingLaunchIsAnErrorLineAndStillADailyLine) {
    ScriptedHttpServer server;
    server.setRoute("/", ScriptedHttpServer::Reply::text("192.0.2.44"));
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + server.url().toUtf8() +
                                               "\n[Run]\nCmd=/nonexistent/hook\nParam=$IP$\n"));
    for (const char *mode : {"--headless", "--once"}) {
        SCOPED_TRACE(mode);
        for (const QString &name : program.dailyFiles())
            QFile::remove(path(name));
        ASSERT_TRUE(program.start({mode, "--config", path("w.ini")}));
        EXPECT_TRUE(program.waitForLine(QRegularExpression("^E: "))) << output();
        EXPECT_TRUE(program.lines().contains("E: Failed to execute /nonexistent/hook 192.0.2.44 : 2"))
            << output();
        EXPECT_TRUE(program.waitFor([&] { return program.dailyLines().size() == 1; }) ||
                    program.dailyLines().size() == 1)
            << output();
        ASSERT_EQ(program.dailyLines().size(), 1);
        EXPECT_TRUE(program.dailyLines()[0].endsWith(": 192.0.2.44"))
            << program.dailyLines()[0].toStdString();
        if (QString(mode) == "--headless")
            ASSERT_TRUE(program.stop());
        else
            ASSERT_TRUE(program.waitForEnd(30000));
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_EQ(program.lines().filter(QRegularExpression("^(E|Log): ")),
                  QStringList{"E: Failed to execute /nonexistent/hook 192.0.2.44 : 2"})
            << output();
    }
}

TEST_F(Headless, SigintEndsCleanlyToo) {
    ScriptedHttpServer server;
    server.setRoute("/", ScriptedHttpServer::Reply::text("192.0.2.45"));
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + server.url().toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));
    EXPECT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.45$"))) << output();
    ::kill(pid_t(program.processId()), SIGINT);
    ASSERT_TRUE(program.waitForEnd(10000));
    EXPECT_EQ(program.exitCode(), 0);
}

TEST_F(Headless, SigtermDoesNotWaitForAStalledEndpoint) {
    ScriptedHttpServer server;
    server.setRoute("/slow",
                    {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n1.2.3.4\r\n", .delayMs = 60000});
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + server.url("/slow").toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitFor([&] { return server.requestCount() == 1; }, 10000))
        << "the poll is waiting for the endpoint";
    // Far less than the endpoint's delay: the stop cut the request short.
    ASSERT_TRUE(program.stop(20000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(program.output().contains("Keine Internetverbindung"));
}

TEST_F(Headless, EveryChangeIsOneRowInTheDatabase) {
    const QString dbFile = path("wan.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "setup");
        db.setDatabaseName(dbFile);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("CREATE TABLE wanip (id INTEGER PRIMARY KEY, address TEXT)"));
    }
    QSqlDatabase::removeDatabase("setup");

    ScriptedHttpServer server;
    server.setRoute("/ip", ScriptedHttpServer::Reply::text("203.0.113.7\r\nKöln\r\n"));
    ASSERT_TRUE(program.writeFile("w.ini",
                                  "[Prog]\nIntervall=10\n[Link]\nURL=" + server.url("/ip").toUtf8() +
                                      "\n[DB]\nProtocol=sqlite-3\nDatabase=" + dbFile.toUtf8() +
                                      "\nExecSQL=INSERT INTO wanip (address) VALUES (CAST($IP$ AS TEXT))\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(R"(: 203\.0\.113\.7$)"))) << output();
    ASSERT_GE(program.lines().size(), 2);
    EXPECT_EQ(program.lines()[1], "DB: sqlite-3:" + dbFile);
    server.setRoute("/ip", ScriptedHttpServer::Reply::text("203.0.113.8\r\nKöln\r\n"));
    EXPECT_TRUE(program.waitForLine(QRegularExpression(R"(: 203\.0\.113\.8$)"))) << output();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(program.output().contains("DB: Befehl") || program.output().count("DB: ") != 1) << output();

    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(dbFile);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("SELECT typeof(address) || ':' || address FROM wanip ORDER BY id"));
        while (q.next())
            rows.append(q.value(0).toString());
    }
    QSqlDatabase::removeDatabase("check");
    EXPECT_EQ(rows, (QStringList{"text:203.0.113.7\r\nKöln", "text:203.0.113.8\r\nKöln"}));
}

TEST_F(Headless, NoDisplayWithoutHeadlessSaysSo) {
    ASSERT_TRUE(program.writeFile("w.ini", ""));
    ASSERT_TRUE(program.start({"--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd(10000));
    EXPECT_NE(program.exitCode(), 0);
    // The hint names the program as it was started, here by its path in the build tree.
    EXPECT_EQ(QString::fromLocal8Bit(program.errors()),
              "wanlog: no display found (DISPLAY and WAYLAND_DISPLAY are not set); use '" +
                  HeadlessProgram::binary() + " --headless' to run without a window.\n");
    EXPECT_EQ(program.exitCode(), 1);
}

TEST_F(Headless, ChangePublishedOnceToTheRealBroker) {
    MosquittoBroker &broker = MosquittoEnvironment::broker();
    ASSERT_TRUE(broker.ok()) << broker.error().toStdString();
    const QString password = QString::fromUtf8(MosquittoBroker::kPassword);
    MosquittoSubscriber subscriber(broker.passwordPort(), MosquittoBroker::kUser, password);
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();

    ScriptedHttpServer server;
    server.setRoute("/ip", ScriptedHttpServer::Reply::text("198.51.100.23<br>Gartenh\xC3\xA4uschen\n"));
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=10\n[Link]\nURL=" + server.url("/ip").toUtf8() +
                     "\n[MQTT]\nHost=localhost\nPort=" + QByteArray::number(broker.passwordPort()) +
                     "\nTopic=home/wan\nUsername=" + MosquittoBroker::kUser +
                     "\nPassword=" + password.toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));

    const auto first = subscriber.waitForMessages(1);
    ASSERT_EQ(first.size(), 1) << output() << broker.log().toStdString();
    EXPECT_EQ(first[0].topic, "home/wan");
    EXPECT_EQ(first[0].payload, "198.51.100.23\r\nGartenh\xC3\xA4uschen");
    // The broker knows the client by the program's full path and, as the file was named with --config, a
    // short hash of that file's path.
    EXPECT_TRUE(QRegularExpression(
                    " as " +
                    QRegularExpression::escape(QFileInfo(HeadlessProgram::binary()).canonicalFilePath()) +
                    "-[0-9a-f]{6} ")
                    .match(broker.log())
                    .hasMatch())
        << broker.log().toStdString();

    // The next poll finds the same answer: nothing more goes out.
    ASSERT_TRUE(program.waitFor([&] { return server.requestCount() >= 2; }, 30000));
    ASSERT_EQ(server.requestCount(), 2);
    QThread::msleep(500); // a wrong second connection would be made within this
    ASSERT_TRUE(subscriber.sync());
    EXPECT_EQ(subscriber.waitForMessages(2, 0).size(), 1);

    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.output().contains("MQTT: localhost:" + QByteArray::number(broker.passwordPort()) +
                                          ":home/wan"))
        << output();
    EXPECT_FALSE(program.output().contains(password.toUtf8())) << output();
    EXPECT_FALSE(program.errors().contains(password.toUtf8())) << program.errors().toStdString();
}

// An endpoint that holds every request until `count` have come (or a few seconds have passed), then
// answers them all at once with the request's path: runs that poll it side by side get their answers in the
// same moment, and so reach their broker in the same moment.
class SimultaneousEndpoint {
public:
    explicit SimultaneousEndpoint(int count) : count_(count) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~SimultaneousEndpoint() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listen_ >= 0)
            ::close(listen_);
    }
    SimultaneousEndpoint(const SimultaneousEndpoint &) = delete;
    SimultaneousEndpoint &operator=(const SimultaneousEndpoint &) = delete;

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1").arg(port_) + path; }
    quint16 port() const { return port_; }

private:
    struct Waiting {
        int fd;
        QByteArray head;
    };

    void run() {
        std::vector<Waiting> waiting;
        QDeadlineTimer patience;
        while (!stopping_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            for (const Waiting &w : waiting)
                fds.push_back({w.fd, POLLIN, 0});
            ::poll(fds.data(), fds.size(), 50);
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    if (waiting.empty())
                        patience.setRemainingTime(5000);
                    waiting.push_back({client, {}});
                }
            }
            int complete = 0;
            for (size_t i = 0; i < waiting.size(); ++i) {
                if (i + 1 < fds.size() && (fds[i + 1].revents & POLLIN)) {
                    char buffer[2048];
                    const ssize_t n = ::recv(waiting[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n > 0)
                        waiting[i].head.append(buffer, n);
                }
                complete += waiting[i].head.contains("\r\n\r\n");
            }
            if (waiting.empty() || (complete < count_ && !patience.hasExpired()))
                continue;
            for (const Waiting &w : waiting) {
                // "GET /198.51.100.7 HTTP/1.1": the answer is the path without its slash.
                const QByteArray body = w.head.split(' ').value(1).mid(1);
                const QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                         body;
                (void)!::send(w.fd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
                ::close(w.fd);
            }
            waiting.clear();
        }
        for (const Waiting &w : waiting)
            ::close(w.fd);
    }

    const int count_;
    int listen_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Two runs of the same program with a configuration each, as two windows with --config or two instances
// of the service run, publish to one real broker in the same moment, 20 changes over: every message
// arrives. Both runs used to log in with the program's path, and the broker closed the older connection
// before its message went out, without a word.
TEST_F(Headless, TwoRunsPublishingAtTheSameMomentKeepEveryMessage) {
    MosquittoBroker &broker = MosquittoEnvironment::broker();
    ASSERT_TRUE(broker.ok()) << broker.error().toStdString();
    MosquittoSubscriber subscriber(broker.anonymousPort());
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();
    SimultaneousEndpoint endpoint(2);
    ASSERT_NE(endpoint.port(), 0);
    HeadlessProgram second;
    ASSERT_TRUE(second.valid());
    HeadlessProgram *runs[] = {&program, &second};
    const QByteArray topics[] = {"wan/v4", "wan/v6"};
    constexpr int kChanges = 20;
    for (int change = 1; change <= kChanges; ++change) {
        SCOPED_TRACE(change);
        const QByteArray address = "198.51.100." + QByteArray::number(change);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(runs[i]->writeFile(
                "w.ini",
                "[Prog]\nBuiltIn=0\n[Link]\nA=" + endpoint.url("/" + QString::fromLatin1(address)).toUtf8() +
                    "\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker.anonymousPort()) +
                    "\nTopic=" + topics[i] + "\n"));
        }
        for (HeadlessProgram *run : runs)
            ASSERT_TRUE(run->start({"--once", "--config", run->path("w.ini")}));
        for (HeadlessProgram *run : runs) {
            ASSERT_TRUE(run->waitForEnd(30000));
            EXPECT_EQ(run->exitCode(), 0) << run->errors().toStdString();
            EXPECT_FALSE(run->output().contains("MQTT: Der Broker")) << run->output().toStdString();
        }
    }
    ASSERT_TRUE(subscriber.sync());
    const auto messages = subscriber.waitForMessages(2 * kChanges);
    for (int i = 0; i < 2; ++i) {
        QList<QByteArray> payloads;
        for (const auto &message : messages)
            if (message.topic == topics[i])
                payloads.append(message.payload);
        QList<QByteArray> expected;
        for (int change = 1; change <= kChanges; ++change)
            expected.append("198.51.100." + QByteArray::number(change));
        EXPECT_EQ(payloads, expected) << topics[i].constData() << "\n" << broker.log().toStdString();
    }
}

TEST_F(Headless, OnceWaitsForThePublish) {
    MosquittoBroker &broker = MosquittoEnvironment::broker();
    ASSERT_TRUE(broker.ok()) << broker.error().toStdString();
    MosquittoSubscriber subscriber(broker.anonymousPort());
    ASSERT_TRUE(subscriber.ok()) << subscriber.error().toStdString();
    ScriptedHttpServer server;
    server.setRoute("/", ScriptedHttpServer::Reply::text("192.0.2.61"));
    ASSERT_TRUE(
        program.writeFile("w.ini", "[Link]\nA=" + server.url().toUtf8() + "\n[MQTT]\nHost=127.0.0.1\nPort=" +
                                       QByteArray::number(broker.anonymousPort()) + "\nTopic=once\n"));
    ASSERT_TRUE(program.start({"--once", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd(20000));
    EXPECT_EQ(program.exitCode(), 0);
    const auto messages = subscriber.waitForMessages(1);
    ASSERT_EQ(messages.size(), 1) << broker.log().toStdString();
    EXPECT_EQ(messages[0].topic, "once");
    EXPECT_EQ(messages[0].payload, "192.0.2.61");
}

TEST_F(Headless, StopReleasesAConnectionThatWaitsForItsBroker) {
    ScriptedBroker broker; // never answers the CONNECT
    ScriptedHttpServer server;
    server.setRoute("/", ScriptedHttpServer::Reply::text("192.0.2.5"));
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Link]\nA=" + server.url().toUtf8() +
                     "\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker.port()) + "\nTopic=t\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));
    const auto waiting = broker.waitFor(
        0, [](const auto &c) { return wanlog::test::hasPacket(c, 0x10); }, 20000);
    ASSERT_EQ(waiting.packets.size(), 1);
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    const auto released = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(released.packets.size(), 2);
    EXPECT_EQ(released.packets[1].raw, QByteArray("\xE0\x00", 2));
}

TEST_F(Headless, HelpAndVersion) {
    ASSERT_TRUE(program.start({"--help"}));
    ASSERT_TRUE(program.waitForEnd(10000));
    EXPECT_EQ(program.exitCode(), 0);
    for (const char *option : {"--headless", "--once", "--check", "--verbose", "--config", "--version"})
        EXPECT_TRUE(program.output().contains(option)) << option;
    ASSERT_TRUE(program.start({"--version"}));
    ASSERT_TRUE(program.waitForEnd(10000));
    EXPECT_TRUE(program.output().contains("V1.26125"));
    for (const QStringList &wrong : {QStringList{"--no-such-option"}, QStringList{"--once", "--check"}}) {
        ASSERT_TRUE(program.start(wrong));
        ASSERT_TRUE(program.waitForEnd(10000));
        EXPECT_EQ(program.exitCode(), 2) << wrong.join(' ').toStdString();
        EXPECT_TRUE(program.output().isEmpty());
    }
}

// --- Options for scripts: one poll, a configuration check, a named file that must be there ---------------

class ScriptOptions : public Headless {
protected:
    // One endpoint for the whole suite; its routes are set per test.
    static void SetUpTestSuite() { server = new ScriptedHttpServer; }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    QString errors() const { return QString::fromLocal8Bit(program.errors()); }

    static ScriptedHttpServer *server;
};

ScriptedHttpServer *ScriptOptions::server = nullptr;

// A named file that cannot be read, or is no file to read (a FIFO would hold the read for good, /dev/zero
// fill the memory, a huge file take it), ends every mode at once with its reason.
TEST_F(ScriptOptions, NamedConfigurationThatCannotBeReadStopsEverything) {
    ASSERT_TRUE(QDir(program.folder()).mkdir("folder.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo.ini")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link("/dev/zero", path("zero.ini")));
    const QByteArray head = "[Prog]\nIntervall=60\n";
    ASSERT_TRUE(program.writeFile("big.ini", head + QByteArray(2 * 1024 * 1024 - head.size(), ';')));
    const struct {
        const char *name;
        const char *reason;
    } rows[] = {
        {"wanlgo.ini", "No such file or directory"},
        {"folder.ini", "Is a directory"},
        {"fifo.ini", "it is a FIFO, not a regular file"},
        {"zero.ini", "it is a device, not a regular file"},
        {"big.ini",
         "it holds 2097152 bytes, and a configuration file may hold 1 MiB (1048576 bytes) at most"},
    };
    for (const auto &row : rows) {
        const QString file = path(QLatin1String(row.name));
        const QList<QStringList> runs = {{"--headless", "--config", file},
                                         {"--once", "--config", file},
                                         {"--check", "--config", file},
                                         {"--config", file}}; // the window, before it looks for a display
        for (const QStringList &arguments : runs) {
            SCOPED_TRACE(arguments.join(' ').toStdString());
            ASSERT_TRUE(program.start(arguments));
            ASSERT_TRUE(program.waitForEnd(20000)) << "it hangs";
            EXPECT_EQ(program.exitCode(), 2);
            EXPECT_EQ(errors(),
                      "wanlog: cannot read configuration file '" + file + "': " + row.reason + "\n");
            EXPECT_TRUE(program.output().isEmpty()) << output();
            EXPECT_TRUE(program.dailyFiles().isEmpty());
        }
    }
}

// The limit is 1 MiB: a file of exactly that is read, one byte more is refused.
TEST_F(ScriptOptions, AConfigurationOfOneMiBIsReadAndOneByteMoreIsNot) {
    server->setRoute("/mib", ScriptedHttpServer::Reply::text("198.51.100.24\r\n"));
    const QByteArray head = "[Link]\nA=" + server->url("/mib").toUtf8() + "\n[Prog]\n";
    const qsizetype mib = 1024 * 1024;
    for (const qsizetype size : {mib, mib + 1}) {
        SCOPED_TRACE(size);
        // Lines without "=" are passed over.
        QByteArray ini = head;
        while (ini.size() < size)
            ini += QByteArray(std::min<qsizetype>(99, size - ini.size() - 1), 'x') + '\n';
        ASSERT_EQ(ini.size(), size);
        ASSERT_TRUE(program.writeFile("w.ini", ini));
        ASSERT_TRUE(program.start({"--once", "--config", path("w.ini")}));
        ASSERT_TRUE(program.waitForEnd());
        if (size == mib) {
            EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
            EXPECT_TRUE(program.output().contains(": 198.51.100.24\n")) << output();
        } else {
            EXPECT_EQ(program.exitCode(), 2);
            EXPECT_EQ(errors(), "wanlog: cannot read configuration file '" + path("w.ini") +
                                    "': it holds 1048577 bytes, and a configuration file may hold 1 MiB "
                                    "(1048576 bytes) at most\n");
        }
    }
}

TEST_F(ScriptOptions, OncePollsLaunchesLogsAndEnds) {
    server->setRoute("/once", ScriptedHttpServer::Reply::text("198.51.100.23\r\n"));
    const int before = server->requestCount();
    ASSERT_TRUE(program.writeFile("record.sh", kRecordArguments, true));
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + server->url("/once").toUtf8() + "\n[Run]\nCmd=" +
                                               path("record.sh").toUtf8() + "\nParam=$IP$\n"));
    ASSERT_TRUE(program.start({"--once", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd()) << "a single poll ends by itself";
    EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
    EXPECT_EQ(server->requestCount() - before, 1);

    const QStringList lines = program.lines();
    ASSERT_EQ(lines.size(), 3) << output();
    EXPECT_TRUE(lines[0].startsWith("SSL: OpenSSL 3")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "Run: " + path("record.sh") + " $IP$");
    const QRegularExpression change(R"(^(\d\d\.\d\d\.\d\d( \d\d:\d\d:\d\d)?): 198\.51\.100\.23$)");
    const QRegularExpressionMatch match = change.match(lines[2]);
    ASSERT_TRUE(match.hasMatch()) << lines[2].toStdString();

    ASSERT_EQ(program.dailyFiles().size(), 1);
    EXPECT_EQ(program.readFile(program.dailyFiles().first()),
              (match.captured(1) + ": 198.51.100.23\r\n").toUtf8());
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(path("args")) && !deadline.hasExpired())
        QThread::msleep(20);
    EXPECT_EQ(program.readFile("args"), QByteArray("198.51.100.23\0", 14));
}

// A single poll with nothing to pass on ends as soon as the poll is done. The limit is no speed goal: it
// lies far above what the run takes (a fraction of a second, also under the sanitizers) and below the
// 5 seconds a single poll grants a publish that is still on its way, so it tells a run that waited for
// channels it does not have.
TEST_F(ScriptOptions, OnceWithNothingToPassOnDoesNotWaitForChannels) {
    server->setRoute("/once-alone", ScriptedHttpServer::Reply::text("192.0.2.77"));
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + server->url("/once-alone").toUtf8() + "\n"));
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(program.start({"--once", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd()) << "ends by itself";
    EXPECT_LT(took.elapsed(), 4000);
    EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
    EXPECT_EQ(program.lines().filter(QRegularExpression(": 192\\.0\\.2\\.77$")).size(), 1) << output();
}

// A broker that takes the connection and never answers holds a single poll for a few seconds at most.
TEST_F(ScriptOptions, OnceEndsThoughTheBrokerNeverAnswers) {
    ScriptedBroker broker; // never answers the CONNECT
    server->setRoute("/once-silent", ScriptedHttpServer::Reply::text("192.0.2.78"));
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Link]\nA=" + server->url("/once-silent").toUtf8() +
                     "\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker.port()) + "\nTopic=t\n"));
    QElapsedTimer took;
    took.start();
    ASSERT_TRUE(program.start({"--once", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd()) << "ends by itself";
    // The publish gets 5 seconds; a longer wait would hold a cron job for a broker that is gone. The limit
    // leaves the run as long again for itself, far more than it takes even under the sanitizers.
    EXPECT_LT(took.elapsed(), 10000);
    EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
    const auto released = broker.waitFor(0, [](const auto &c) { return c.ended; });
    EXPECT_TRUE(released.ended) << "the connection is closed on the way out";
}

// A file that a reload would refuse, one without a single section, is an error of the check's (status 2)
// that names the file: the service's reload checks the administrator's file with it before the copy.
TEST_F(ScriptOptions, CheckRefusesWhatAReloadRefuses) {
    for (const QByteArray &content :
         {QByteArray(), QByteArray("Intervall=30\n"), QByteArray("\xEF\xBB\xBF; only a comment\n")}) {
        SCOPED_TRACE(content.toStdString());
        ASSERT_TRUE(program.writeFile("w.ini", content));
        ASSERT_TRUE(program.start({"--check", "--config", path("w.ini")}));
        ASSERT_TRUE(program.waitForEnd());
        EXPECT_EQ(program.exitCode(), 2);
        EXPECT_EQ(errors(),
                  "wanlog: " + path("w.ini") + " holds no section, so it is no configuration file\n");
        EXPECT_TRUE(program.output().isEmpty()) << output();
    }
}

// The check reads the configuration once: what it reports, warns of and refuses all comes from one reading,
// so a file replaced while it runs cannot show half of each version. The kernel counts the openings
// (inotify), whatever the program opens them with; the file has a [Run] Param in quotes, which the check
// looks at in the lines as written.
TEST_F(ScriptOptions, CheckReadsTheFileOnce) {
    ASSERT_TRUE(program.writeFile("w.ini", "[Prog]\nIntervall=60\n[Link]\nA=" + server->url().toUtf8() +
                                               "\n[Run]\nCmd=/bin/true\nParam=\"a b\"\n"));
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    const auto closeWatcher = qScopeGuard([watcher] { ::close(watcher); });
    // The closings too: the kernel merges an event with the one before it while both are unread.
    ASSERT_GE(::inotify_add_watch(watcher, QFile::encodeName(path("w.ini")).constData(), IN_OPEN | IN_CLOSE),
              0);
    ASSERT_TRUE(program.start({"--check", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1) << "it warned of the quotes: " << errors().toStdString();
    EXPECT_TRUE(errors().contains("[Run] Param begins and ends with a quote")) << errors().toStdString();
    int opened = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watcher, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            opened += (event->mask & IN_OPEN) ? 1 : 0;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    EXPECT_EQ(opened, 1);
}

// Names come from the file as written: a control character in a section or key name reaches the terminal
// escaped, never raw, and the packaged example's channels, left empty on purpose, draw no warning.
TEST_F(ScriptOptions, CheckEscapesControlCharactersAndIsQuietAboutEmptyChannels) {
    QByteArray ini = "[Pro\x1bg]\n[Prog]\nInter\x07vall=60\nN";
    ini += '\0';
    ini += "l=1\n[Run]\n[MQTT]\nHost=\n[Telegram]\n[DB]\nProtocol=\n";
    ASSERT_TRUE(program.writeFile("w.ini", ini));
    ASSERT_TRUE(program.start({"--check", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1) << "it warned";
    EXPECT_EQ(errors().split(u'\n', Qt::SkipEmptyParts),
              (QStringList{"wanlog: warning: unknown section [Pro\\x1bg]; did you mean [Prog]?",
                           "wanlog: warning: unknown key [Prog] Inter\\x07vall; did you mean Intervall?",
                           "wanlog: warning: unknown key [Prog] N\\x00l"}));
    for (const char control : {'\x1b', '\x07', '\0'})
        EXPECT_FALSE(program.errors().contains(control) || program.output().contains(control))
            << int(control);
}

// [Prog] BuiltIn=0: the check lists the own endpoint alone, and a poll in which it fails asks nobody else,
// so no third party hears from this host. Beside it, the same file without the line lists the built-in ones.
TEST_F(ScriptOptions, BuiltInZeroAsksNoBuiltInEndpoint) {
    server->setRoute("/own-down", ScriptedHttpServer::Reply::text("503 Service Unavailable\r\n", 503));
    const QString own = server->url("/own-down");
    const auto listed = [this] { return program.lines().filter(QRegularExpression("^https?://")); };
    for (const QByteArray &prog : {QByteArray("[Prog]\nBuiltIn=0\n"), QByteArray()}) {
        SCOPED_TRACE(prog.constData());
        ASSERT_TRUE(program.writeFile("w.ini", prog + "[Link]\nOwn=" + own.toUtf8() + "\n"));
        ASSERT_TRUE(program.start({"--check", "--config", path("w.ini")}));
        ASSERT_TRUE(program.waitForEnd());
        EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
        const QStringList endpoints = listed();
        ASSERT_EQ(endpoints.size(), prog.isEmpty() ? 5 : 1) << output();
        EXPECT_EQ(endpoints[0], own);
    }

    ASSERT_TRUE(program.writeFile("w.ini", "[Prog]\nBuiltIn=0\n[Link]\nOwn=" + own.toUtf8() + "\n"));
    const int before = server->requestCount();
    ASSERT_TRUE(program.start({"--once", "--verbose", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1) << "no endpoint answered";
    EXPECT_EQ(server->requestCount() - before, 1);
    const QStringList told = errors().split(u'\n', Qt::SkipEmptyParts).filter("wanlog: Poll: ");
    ASSERT_EQ(told.size(), 1) << errors().toStdString();
    EXPECT_TRUE(told[0].startsWith("wanlog: Poll: [Link] Own " + own + ": HTTP 503, ") &&
                told[0].endsWith("; failed, as the status is not 2xx"))
        << told[0].toStdString();
    EXPECT_FALSE(errors().contains("built-in")) << errors().toStdString();
    EXPECT_TRUE(program.output().contains("E: Keine Internetverbindung.")) << output();
}

// An error page whose text begins with a digit is no address: each is a failed endpoint, the next is asked,
// and only the good answer is logged, written to the daily file and told as the one taken.
TEST_F(ScriptOptions, ErrorPagesAreFailedEndpoints) {
    using Reply = ScriptedHttpServer::Reply;
    server->setRoute("/e503", Reply::text("503 Service Unavailable\r\n", 503));
    server->setRoute("/e404", Reply::text("404 Not Found\r\n", 404));
    server->setRoute("/e500", Reply::text("500 Internal Server Error\r\n", 500));
    server->setRoute("/good", Reply::text("198.51.100.61\r\n"));
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Link]\nA=" + server->url("/e503").toUtf8() + "\nB=" + server->url("/e404").toUtf8() +
                     "\nC=" + server->url("/e500").toUtf8() + "\nD=" + server->url("/good").toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--once", "--verbose", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();

    const QStringList lines = program.lines();
    ASSERT_EQ(lines.size(), 2) << output();
    EXPECT_TRUE(QRegularExpression(R"(^\d\d\.\d\d\.\d\d( \d\d:\d\d:\d\d)?: 198\.51\.100\.61$)")
                    .match(lines[1])
                    .hasMatch())
        << output();
    const QStringList daily = program.dailyLines();
    ASSERT_EQ(daily.size(), 1);
    EXPECT_TRUE(daily[0].endsWith(": 198.51.100.61")) << daily[0].toStdString();

    const QStringList told = errors().split(u'\n', Qt::SkipEmptyParts).filter("wanlog: Poll: ");
    ASSERT_EQ(told.size(), 4) << errors().toStdString();
    const char *statuses[] = {"503", "404", "500"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(told[i].contains(QStringLiteral(": HTTP %1, ").arg(statuses[i])) &&
                    told[i].endsWith("; failed, as the status is not 2xx, the next endpoint is asked"))
            << told[i].toStdString();
    }
    EXPECT_TRUE(
        told[3].startsWith("wanlog: Poll: [Link] D " + server->url("/good") + ": HTTP 200, 15 bytes, ") &&
        told[3].endsWith("127.0.0.1 (IPv4); this answer is taken"))
        << told[3].toStdString();
}

// The daily line, the activity line and the time captions take one form whatever the environment's locale,
// so a file written by the service and by a desktop or cron run reads the same.
TEST_F(ScriptOptions, TheDailyLineIsTheSameUnderEveryLocale) {
    const struct {
        const char *name;
        const char *lang; // nullptr: no locale variable at all, as under systemd
    } locales[] = {{"none", nullptr},
                   {"C.UTF-8", "C.UTF-8"},
                   {"en_US.UTF-8", "en_US.UTF-8"},
                   {"de_DE.UTF-8", "de_DE.UTF-8"}};
    const QRegularExpression german(R"(^(\d\d)\.(\d\d)\.(\d\d)( ([01]\d|2[0-3]):[0-5]\d:[0-5]\d)?: )");
    int answer = 70;
    for (const auto &locale : locales) {
        SCOPED_TRACE(locale.name);
        const QByteArray address = "198.51.100." + QByteArray::number(++answer);
        server->setRoute("/locale", ScriptedHttpServer::Reply::text(address + "\r\n"));
        ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + server->url("/locale").toUtf8() + "\n"));
        QProcessEnvironment env = HeadlessProgram::environment();
        for (const char *name : {"LANG", "LANGUAGE", "LC_ALL", "LC_TIME", "LC_MESSAGES", "LC_CTYPE"})
            env.remove(name);
        if (locale.lang)
            env.insert("LANG", locale.lang);
        ASSERT_TRUE(program.start({"--once", "--config", path("w.ini")}, env));
        ASSERT_TRUE(program.waitForEnd());
        EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
        const QStringList changes = program.lines().filter(": " + address);
        ASSERT_EQ(changes.size(), 1) << output();
        const QRegularExpressionMatch line = german.match(changes[0]);
        ASSERT_TRUE(line.hasMatch()) << changes[0].toStdString();
        const QDate today = QDate::currentDate();
        // The run may have crossed midnight just before the check, so yesterday's date passes too.
        const QDate shown(2000 + line.captured(3).toInt(), line.captured(2).toInt(),
                          line.captured(1).toInt());
        EXPECT_TRUE(shown == today || shown == today.addDays(-1)) << changes[0].toStdString();
        const QStringList daily = program.dailyLines();
        ASSERT_FALSE(daily.isEmpty());
        EXPECT_EQ(daily.last(), changes[0]) << "the daily line is the activity line";
    }
    const QStringList daily = program.dailyLines();
    EXPECT_EQ(daily.filter(german).size(), daily.size()) << daily.join('\n').toStdString();
}

// Run where no endpoint can answer: a network namespace of its own has no route anywhere, so the built-in
// endpoints fail as surely as the refused loopback port in front of them.
TEST_F(ScriptOptions, OnceWithoutAnswerEndsWithStatusOne) {
    QProcess probe;
    probe.start("unshare", {"-rn", "true"});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "unshare -rn is not permitted here";
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=http://127.0.0.1:1/ip\n[Run]\nCmd=/bin/true\n"));
    ASSERT_TRUE(program.startProgram(
        "unshare", {"-rn", HeadlessProgram::binary(), "--once", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1) << errors().toStdString();
    const QStringList lines = program.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), "E: Keine Internetverbindung.") << output();
    EXPECT_TRUE(program.dailyFiles().isEmpty());
}

// Without --config: the file beside the program, else the user's configuration folder, else a word on where
// Wanlog looked. A copy of the program in a folder of its own stands for an installed one.
TEST_F(ScriptOptions, WithoutConfigTheFileBesideTheProgramComesFirstThenTheUsers) {
    for (const char *folder : {"bin", "conf/wanlog", "home/.config/wanlog"})
        ASSERT_TRUE(QDir(program.folder()).mkpath(folder));
    const QString copy = path("bin/wanlog");
    ASSERT_TRUE(QFile::copy(HeadlessProgram::binary(), copy));
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    const QString beside = path("bin/wanlog.ini");
    const QString user = path("conf/wanlog/wanlog.ini");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", path("conf"));
    env.insert("HOME", path("home"));
    // Which file was read stands first; none read is a warning, and the status says so.
    const auto check = [&] {
        EXPECT_TRUE(program.startProgram(copy, {"--check"}, env));
        EXPECT_TRUE(program.waitForEnd());
        const QStringList lines = program.lines();
        const QStringList iniLines = lines.filter(QRegularExpression("^INI: "));
        EXPECT_EQ(program.exitCode(), iniLines.isEmpty() ? 1 : 0);
        return iniLines + lines.filter("Run: ");
    };
    const QString missing = "wanlog: warning: no configuration file '" + beside + "' or '" + user +
                            "'; a run polls every 15 seconds, asks only the built-in endpoints and passes "
                            "nothing on\n";

    EXPECT_EQ(check(), QStringList{});
    EXPECT_EQ(errors(), missing);

    ASSERT_TRUE(program.writeFile("conf/wanlog/wanlog.ini", "[Run]\nCmd=/bin/echo\nParam=user\n"));
    EXPECT_EQ(check(), (QStringList{"INI: " + user, "Run: /bin/echo user"}));
    EXPECT_EQ(errors(), "");
    env.insert("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(check(), QStringList{}) << "a relative XDG_CONFIG_HOME is ignored";
    ASSERT_TRUE(program.writeFile("home/.config/wanlog/wanlog.ini", "[Run]\nCmd=/bin/echo\nParam=home\n"));
    EXPECT_EQ(check(),
              (QStringList{"INI: " + path("home/.config/wanlog/wanlog.ini"), "Run: /bin/echo home"}));
    env.insert("XDG_CONFIG_HOME", path("conf"));

    ASSERT_TRUE(program.writeFile("bin/wanlog.ini", "[Run]\nCmd=/bin/echo\nParam=beside\n"));
    EXPECT_EQ(check(), (QStringList{"INI: " + beside, "Run: /bin/echo beside"}));
    EXPECT_EQ(errors(), "");

    // A run reads the user's file just as the check does.
    ASSERT_TRUE(QFile::remove(beside));
    server->setRoute("/user", ScriptedHttpServer::Reply::text("192.0.2.61"));
    ASSERT_TRUE(program.writeFile("conf/wanlog/wanlog.ini", "[Link]\nA=" + server->url("/user").toUtf8() +
                                                                "\n[Run]\nCmd=/bin/true\nParam=$IP$\n"));
    ASSERT_TRUE(program.startProgram(copy, {"--once"}, env));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 0) << errors().toStdString();
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(program.lines().filter("Run: "), QStringList{"Run: /bin/true $IP$"});
    EXPECT_EQ(program.lines().filter(QRegularExpression("^INI: ")), QStringList{"INI: " + user})
        << "a run that searched for its file names it after the start-up report";

    // With no file anywhere, a headless run says where it looked on standard error, once, and its standard
    // output holds the activity lines alone. Its own network namespace keeps the built-in endpoints away.
    ASSERT_TRUE(QFile::remove(user));
    QProcess probe;
    probe.start("unshare", {"-rn", "true"});
    if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "unshare -rn is not permitted here";
    ASSERT_TRUE(program.startProgram("unshare", {"-rn", copy, "--once"}, env));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(errors(), missing);
    const QStringList lines = program.lines();
    ASSERT_EQ(lines.size(), 2) << output();
    EXPECT_TRUE(lines[0].startsWith("SSL: ")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], "E: Keine Internetverbindung.");
}

TEST_F(ScriptOptions, CheckPrintsWhatARunStartsWithAndWarnsWithoutConnecting) {
    const int connectionsBefore = server->connectionCount();
    const QByteArray url = server->url("/never").toUtf8();
    ASSERT_TRUE(
        program.writeFile("w.ini", "[Prog]\nIntervall=5\n"
                                   "[Link]\nFirst=" +
                                       url + "\nGone=\nSecond=" + url +
                                       "?b\nBare=198.51.100.9:8080/ip\nTypo=htp://198.51.100.9/ip\n"
                                       "[Run]\nCmd=/bin/true\nParam=--ip $IP$\n"
                                       "[MQTT]\nHost=broker\nPort=99999\nTopic=wan\nUser=pw\n"
                                       "[Telegram]\nToken=1:secret\n[Telegramm]\nChatID=2\n"
                                       "[DB]\nProtocol=MariaDB-10\nPort=x\nDatabase=w\nUser=u\nPassword=pw\n"
                                       "ExecSQL=DELETE FROM t\n"));
    ASSERT_TRUE(program.start({"--check", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_EQ(program.exitCode(), 1) << "it warned";

    const QStringList lines = program.lines();
    ASSERT_EQ(lines.size(), 11) << output();
    EXPECT_EQ(lines[0], "INI: " + path("w.ini"));
    EXPECT_TRUE(lines[1].startsWith("SSL: OpenSSL 3")) << lines[1].toStdString();
    EXPECT_EQ(lines[2], "Run: /bin/true --ip $IP$");
    EXPECT_EQ(lines[3], url);
    EXPECT_EQ(lines[4], url + "?b");
    EXPECT_EQ(lines[5], "http://198.51.100.9:8080/ip") << "listed as it is asked";
    EXPECT_EQ(lines[6], "htp://198.51.100.9/ip");
    EXPECT_TRUE(lines[7].startsWith("https://") && lines[7].endsWith("/wanlog.php"))
        << lines[7].toStdString();
    EXPECT_TRUE(lines[8].endsWith("/ip") && lines[9].endsWith("/plain") && lines[10].endsWith("/ip"));

    EXPECT_EQ(
        errors().split(u'\n', Qt::SkipEmptyParts),
        (QStringList{"wanlog: warning: unknown key [MQTT] User; did you mean Username?",
                     "wanlog: warning: unknown section [Telegramm]; did you mean [Telegram]?",
                     "wanlog: warning: [Prog] Intervall 5 is outside 10 to 3600; 10 seconds are used",
                     "wanlog: warning: [Link] Gone is empty and not asked",
                     "wanlog: warning: [Link] Typo has the scheme 'htp', which the poll does not speak (only "
                     "http and https); it can never answer",
                     "wanlog: warning: MQTT off: [MQTT] Port 99999 is not in 1 to 65535",
                     "wanlog: warning: Telegram off: [Telegram] ChatID is empty",
                     "wanlog: warning: [DB] Port 'x' is not a whole number; 0 is used",
                     "wanlog: warning: DB off: [DB] ExecSQL does not begin with \"UPDATE \" or \"INSERT \"",
                     "wanlog: warning: DB off: [DB] HostName is empty, which only sqlite-3 allows"}));
    for (const char *secret : {"secret", "pw", "DELETE"})
        EXPECT_FALSE(program.output().contains(secret) || errors().contains(secret)) << secret;
    EXPECT_EQ(server->connectionCount(), connectionsBefore) << "a check asks no endpoint";
    EXPECT_TRUE(program.dailyFiles().isEmpty());
}

// A cron line as root in a folder that the service and its [Run] program may write: whatever stands under
// today's name there (a link to a file elsewhere, a FIFO, a folder) is neither read nor replaced, the line
// fails with its reason, and the run goes on to its end.
TEST_F(ScriptOptions, TheDailyLineGoesOnlyIntoARegularFileOfTheFolder) {
    server->setRoute("/planted", ScriptedHttpServer::Reply::text("198.51.100.31"));
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString target = outside.filePath("shadow");
    const QString today = QDate::currentDate().toString("yyMMdd") + "_Log.txt";
    struct Row {
        const char *what;
        const char *reason;
    };
    for (const Row row : {Row{"link", "it is a symbolic link, and only a regular file is written"},
                          Row{"fifo", "it is a FIFO, not a regular file"}, Row{"folder", "Is a directory"}}) {
        SCOPED_TRACE(row.what);
        HeadlessProgram run;
        ASSERT_TRUE(run.writeFile("w.ini", "[Link]\nA=" + server->url("/planted").toUtf8() + "\n"));
        {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("root:secret\n");
        }
        const QString planted = run.path(today);
        if (QByteArray(row.what) == "link")
            ASSERT_TRUE(QFile::link(target, planted));
        else if (QByteArray(row.what) == "fifo")
            ASSERT_EQ(::mkfifo(QFile::encodeName(planted).constData(), 0600), 0);
        else
            ASSERT_TRUE(QDir(run.folder()).mkdir(today));
        const QFileInfo before(target);
        ASSERT_TRUE(run.start({"--once", "--config", run.path("w.ini")}));
        ASSERT_TRUE(run.waitForEnd(30000)) << "the run did not end: " << run.output().toStdString();
        EXPECT_EQ(run.exitCode(), 0) << "the address was had";
        EXPECT_TRUE(run.lines().contains("Log: Cannot open " + today + ": " + row.reason))
            << run.output().toStdString();
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), "root:secret\n") << "the file elsewhere was read or written";
        EXPECT_EQ(QFileInfo(target).lastModified(), before.lastModified());
        EXPECT_EQ(QFileInfo(target).size(), before.size());
        EXPECT_TRUE(QFileInfo(planted).isSymLink() == (QByteArray(row.what) == "link"));
    }
}

// The service goes on watching after a line that could not be written, and once the obstacle is gone writes
// that line, with its own time, before the next one.
TEST_F(ScriptOptions, AFailedDailyLineEndsNothing) {
    server->setRoute("/goes-on", ScriptedHttpServer::Reply::text("198.51.100.32"));
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString today = QDate::currentDate().toString("yyMMdd") + "_Log.txt";
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=10\n[Link]\nA=" + server->url("/goes-on").toUtf8() + "\n"));
    ASSERT_TRUE(QFile::link(outside.filePath("elsewhere"), path(today)));
    ASSERT_TRUE(program.start({"--headless", "--config", path("w.ini")}));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(
        "^Log: Cannot open " + QRegularExpression::escape(today) + ": it is a symbolic link")))
        << output();
    const QString kept = program.lines().filter(QRegularExpression(": 198\\.51\\.100\\.32$")).value(0);
    ASSERT_FALSE(kept.isEmpty()) << output();
    ASSERT_TRUE(QFile::remove(path(today)));
    server->setRoute("/goes-on", ScriptedHttpServer::Reply::text("198.51.100.33"));
    ASSERT_TRUE(program.waitFor([&] { return program.dailyLines().size() == 2; }, 30000)) << output();
    EXPECT_EQ(program.dailyLines().first(), kept) << "the line that waited, with its own time";
    EXPECT_TRUE(program.dailyLines().last().endsWith(": 198.51.100.33"));
    EXPECT_TRUE(program.waitForLine(
        QRegularExpression("^Tagesdatei: 1 zurückgehaltene Zeile\\(n\\) nachgetragen\\.$")))
        << output();
    EXPECT_FALSE(QFile::exists(outside.filePath("elsewhere")));
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

} // namespace
