// Peers that never answer, drip or hold a lock, and what the real program does meanwhile: every database
// call ends on time, a stop stops, --once polls once, the launched program inherits no connection, and a
// reader of standard output that stops reading does not stop the polls.
#include "core/monitor.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/mqtt_peer.h"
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
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wanlog;
using test::DbServer;
using test::ScriptedBroker;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kUser = "wanlog";
const QString kPassword = "Pa55-word";
const QString kDatabase = "wan";

// One MariaDB and one PostgreSQL server for the whole program, started side by side.
class Servers : public testing::Environment {
public:
    void SetUp() override {
        mariadb = std::make_unique<test::MariaDbServer>();
        postgres = std::make_unique<test::PostgresServer>();
        mariadb->begin();
        postgres->begin();
        mariadb->finish();
        postgres->finish();
        for (DbServer *server :
             {static_cast<DbServer *>(mariadb.get()), static_cast<DbServer *>(postgres.get())})
            if (server->ok() && !server->createUser(kUser, kPassword, kDatabase))
                ADD_FAILURE() << server->error().toStdString();
    }
    void TearDown() override {
        mariadb.reset();
        postgres.reset();
    }

    std::unique_ptr<test::MariaDbServer> mariadb;
    std::unique_ptr<test::PostgresServer> postgres;
};

test::ForAllTests<Servers> servers;

struct ServerKind {
    const char *name;
    QString protocol;
    QString qtDriver;
    bool postgres;
};

void PrintTo(const ServerKind &kind, std::ostream *out) {
    *out << kind.name;
}

const ServerKind kMariaDb{"mariadb", "MariaDB-10", "QMARIADB", false};
const ServerKind kPostgres{"postgresql", "postgresql-9", "QPSQL", true};

DbServer *serverOf(const ServerKind &kind) {
    return kind.postgres ? static_cast<DbServer *>(servers->postgres.get())
                         : static_cast<DbServer *>(servers->mariadb.get());
}

QString createTable(const ServerKind &kind) {
    return kind.postgres
               ? "DROP TABLE IF EXISTS wanip; CREATE TABLE wanip (id int PRIMARY KEY, address text); "
                 "ALTER TABLE wanip OWNER TO wanlog; INSERT INTO wanip VALUES (1, 'old')"
               : "DROP TABLE IF EXISTS wanip; CREATE TABLE wanip (id INT PRIMARY KEY, address "
                 "VARCHAR(255)) ENGINE=InnoDB; INSERT INTO wanip VALUES (1, 'old')";
}

QString updateStatement(const ServerKind &kind) {
    return kind.postgres ? "UPDATE wanip SET address = convert_from(substring(varbit_send($IP$) FROM 5), "
                           "'UTF8') WHERE id = 1"
                         : "UPDATE wanip SET address = $IP$ WHERE id = 1";
}

QByteArray dbSection(const QString &protocol, quint16 port, const QString &statement, int timeout) {
    return "[DB]\nProtocol=" + protocol.toUtf8() + "\nHostName=127.0.0.1\nPort=" + QByteArray::number(port) +
           "\nDatabase=" + kDatabase.toUtf8() + "\nUser=" + kUser.toUtf8() +
           "\nPassword=" + kPassword.toUtf8() + "\nTimeout=" + QByteArray::number(timeout) +
           "\nExecSQL=" + statement.toUtf8() + "\n";
}

using Program = test::HeadlessProgram;

QStringList dbLines(const QStringList &lines) {
    return lines.filter(QRegularExpression("^DB: "));
}

// The driver's connect to a server that takes the connection and then says nothing.
TEST(DatabaseTimeLimit, ServerThatNeverAnswersEndsTheSinglePoll) {
    for (const QString protocol : {"MariaDB-10", "postgresql-9", "FreeTDS_MsSQL>=2005"}) {
        SCOPED_TRACE(protocol.toStdString());
        test::SilentPort silent;
        ASSERT_NE(silent.port(), 0);
        ScriptedHttpServer endpoint;
        endpoint.setDefault(Reply::text("192.0.2.31"));
        Program program;
        ASSERT_TRUE(program.writeFile(
            "w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n" +
                         dbSection(protocol, silent.port(), "INSERT INTO t (a) VALUES ($IP$)", 2)));
        ASSERT_TRUE(program.start({"--once", "--config", program.path("w.ini")}));
        ASSERT_TRUE(program.waitForEnd(60000)) << "still running: " << program.output().toStdString();
        EXPECT_EQ(program.exitCode(), 0);
        const QStringList db = dbLines(program.lines());
        ASSERT_EQ(db.size(), 2) << program.output().toStdString();
        EXPECT_TRUE(db[0].startsWith("DB: " + protocol + ":127.0.0.1:")) << db[0].toStdString();
        EXPECT_FALSE(db[1].contains(kPassword)) << db[1].toStdString();
        EXPECT_EQ(program.dailyLines().size(), 1) << "the poll went on after the database";
    }
}

TEST(Stop, SigtermEndsTheRunWhileTheDatabaseHangsAndSaysSo) {
    test::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.32"));
    Program program;
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n" +
                     dbSection("MariaDB-10", silent.port(), "INSERT INTO t (a) VALUES ($IP$)", 600)));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.32$")));
    QThread::msleep(500); // into the driver's connect
    ASSERT_TRUE(program.stop(30000)) << "SIGTERM did not end the run";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.errors(), "wanlog: stopped after 5 seconds while the database was still busy\n");
}

// The interval's tick that came due while the poll ran must not start another poll in a single run.
TEST(Once, PollsOnceThoughThePollOutlastsTheInterval) {
    test::TestPki pki;
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    ScriptedHttpServer api(pki.identity(test::CertKind::Trusted));
    Reply slow = Reply::text(R"({"ok":true})");
    slow.delayMs = 12000; // longer than the 10 s interval
    api.setDefault(slow);
    ScriptedBroker broker; // never answers, so the run waits for the publish after the poll
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.33"));
    Program program;
    ASSERT_TRUE(
        program.writeFile("w.ini", "[Prog]\nIntervall=10\n[Link]\nA=" + endpoint.url().toUtf8() +
                                       "\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker.port()) +
                                       "\nTopic=t\n[Telegram]\nToken=1:x\nChatID=1\nApi=https://localhost:" +
                                       QByteArray::number(api.port()) + "\n"));
    QProcessEnvironment env = Program::environment();
    env.insert("SSL_CERT_FILE", pki.caFile());
    ASSERT_TRUE(program.start({"--once", "--config", program.path("w.ini")}, env));
    ASSERT_TRUE(program.waitForEnd(60000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(endpoint.requestCount(), 1);
    EXPECT_EQ(api.requestCount(), 1);
    EXPECT_EQ(program.dailyLines().size(), 1);
}

// Sockets of a process, as its descriptor table shows them.
int socketsOf(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int count = 0;
    for (const QString &name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[256] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(name));
        if (::readlink(link.constData(), target, sizeof target - 1) > 0 &&
            QByteArray(target).startsWith("socket:"))
            ++count;
    }
    return count;
}

class Inheritance : public testing::TestWithParam<ServerKind> {};

TEST_P(Inheritance, LaunchedProgramGetsNoConnectionOfOurs) {
    const ServerKind &kind = GetParam();
    DbServer *server = serverOf(kind);
    ASSERT_TRUE(server->ok()) << server->error().toStdString();
    ASSERT_TRUE(server->admin(createTable(kind), kDatabase)) << server->error().toStdString();
    ScriptedBroker broker; // holds the MQTT connection open, waiting for a CONNACK
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.34"));
    Program program;
    // The shell is the launched program itself; its descriptor table is what it was handed.
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\n[Link]\nA=" + endpoint.url().toUtf8() +
                     "\n[Run]\nCmd=/bin/sh\nParam=-c, \"ls -l /proc/$$/fd > l.tmp; mv l.tmp list\"\n"
                     "[MQTT]\nHost=127.0.0.1\nPort=" +
                     QByteArray::number(broker.port()) + "\nTopic=t\n" +
                     dbSection(kind.protocol, server->port(), updateStatement(kind), 10)));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    program.waitFor([&] { return QFile::exists(program.path("list")); }, 20000);
    QFile list(program.path("list"));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly)) << program.output().toStdString();
    const QString listing = QString::fromUtf8(list.readAll());
    // Both connections are open in the program at this moment: the database's until the next poll, the
    // broker's while it waits.
    EXPECT_GE(socketsOf(program.processId()), 2);
    EXPECT_FALSE(listing.contains("socket:")) << listing.toStdString();
    EXPECT_TRUE(program.stop(30000));
    EXPECT_EQ(dbLines(program.lines()).size(), 1) << "the statement ran: " << program.output().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Servers, Inheritance, testing::Values(kMariaDb, kPostgres),
                         [](const testing::TestParamInfo<ServerKind> &info) {
                             return std::string(info.param.name);
                         });

// Holds a lock on the table from a connection of its own, on a thread of its own, until released or for
// at most holdMs.
class TableLock {
public:
    TableLock(const ServerKind &kind, quint16 port, int holdMs) {
        std::promise<QString> locked;
        result_ = locked.get_future();
        thread_ = std::thread([this, kind, port, holdMs, locked = std::move(locked)]() mutable {
            const QString name = QStringLiteral("lock-holder");
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(kind.qtDriver, name);
                db.setHostName("127.0.0.1");
                db.setPort(port);
                db.setDatabaseName(kDatabase);
                db.setUserName(kUser);
                db.setPassword(kPassword);
                QString problem;
                if (!db.open()) {
                    problem = db.lastError().text();
                } else {
                    QSqlQuery query(db);
                    if (kind.postgres && !db.transaction())
                        problem = db.lastError().text();
                    else if (!query.exec(kind.postgres ? "LOCK TABLE wanip IN ACCESS EXCLUSIVE MODE"
                                                       : "LOCK TABLES wanip WRITE"))
                        problem = query.lastError().text();
                }
                locked.set_value(problem);
                if (problem.isEmpty()) {
                    std::unique_lock<std::mutex> lock(mutex_);
                    released_.wait_for(lock, std::chrono::milliseconds(holdMs), [this] { return release_; });
                    QSqlQuery(db).exec(kind.postgres ? "ROLLBACK" : "UNLOCK TABLES");
                }
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        });
    }
    ~TableLock() {
        release();
        thread_.join();
    }

    // Empty once the lock is held, else why it could not be taken.
    QString waitUntilLocked() {
        return result_.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? result_.get()
                                                                                       : "no answer";
    }

    void release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

private:
    std::future<QString> result_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

class Locked : public testing::TestWithParam<ServerKind> {};

// A statement that waits on a table lock ends with the database's limit, reported like any failure, and
// does not change the row once the lock is gone.
TEST_P(Locked, StatementWaitingOnALockEndsAtTheLimitAndChangesNothingLater) {
    const ServerKind &kind = GetParam();
    DbServer *server = serverOf(kind);
    ASSERT_TRUE(server->ok()) << server->error().toStdString();
    ASSERT_TRUE(server->admin(createTable(kind), kDatabase)) << server->error().toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        QFile ini(dir.filePath("w.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write(dbSection(kind.protocol, server->port(), updateStatement(kind), 2));
    }

    TableLock lock(kind, server->port(), 30000);
    ASSERT_EQ(lock.waitUntilLocked(), QString());
    const test::FakeClock clock;
    MonitorOptions options;
    options.clock = &clock;
    options.dailyLogFolder = dir.path();
    Monitor monitor(dir.filePath("w.ini"), options);
    QStringList lines;
    QObject::connect(&monitor, &Monitor::activityLine, [&](const QString &line) { lines.append(line); });
    monitor.setFetcher([](const HttpRequest &) { return HttpResult{true, 200, "192.0.2.35", {}, {}}; });
    monitor.FormShow();
    lock.release();

    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[1], "15.12.26 10:20:30: 192.0.2.35");
    EXPECT_TRUE(lines[2].startsWith("DB: ")) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains(kind.postgres ? "statement timeout" : "Lock wait timeout"))
        << lines[2].toStdString();
    QThread::msleep(1500); // time for a statement the server still held to go through
    const QString stored = server->admin("SELECT address FROM wanip WHERE id = 1", kDatabase).value_or("?");
    EXPECT_EQ(stored.trimmed(), "old");
}

INSTANTIATE_TEST_SUITE_P(Servers, Locked, testing::Values(kMariaDb, kPostgres),
                         [](const testing::TestParamInfo<ServerKind> &info) {
                             return std::string(info.param.name);
                         });

// Starts the program with its standard output on a descriptor of the test's choosing.
pid_t spawnProgram(const QStringList &arguments, const QString &folder, int out, int err) {
    std::vector<QByteArray> argBytes{QFile::encodeName(Program::binary())};
    for (const QString &a : arguments)
        argBytes.push_back(a.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envBytes;
    for (const QString &e : Program::environment().toStringList())
        envBytes.push_back(e.toUtf8());
    std::vector<char *> envp;
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    const QByteArray dir = QFile::encodeName(folder);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child to end by itself; kills it when it does not, so it never outlives the test.
bool endsWithin(pid_t pid, int ms, int &status) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return true;
        QThread::msleep(20);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

TEST(StandardOutput, PollsGoOnWhileNobodyReadsIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    QFile errors(dir.filePath("errors"));
    ASSERT_TRUE(errors.open(QIODevice::WriteOnly));
    ScriptedHttpServer endpoint;
    // Each change line alone is larger than the pipe holds.
    endpoint.setDefault(Reply::text("192.0.2.36<br>" + QByteArray(6000, 'a')));
    {
        QFile ini(dir.filePath("w.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Prog]\nIntervall=10\n[Link]\nA=" + endpoint.url().toUtf8() + "\n");
    }
    const pid_t pid =
        spawnProgram({"--headless", "--config", dir.filePath("w.ini")}, dir.path(), out[1], errors.handle());
    ::close(out[1]);
    ASSERT_GT(pid, 0);

    QDeadlineTimer first(20000);
    while (endpoint.requestCount() < 1 && !first.hasExpired())
        QThread::msleep(20);
    endpoint.setDefault(Reply::text("192.0.2.37<br>" + QByteArray(6000, 'b')));
    // The second poll comes ten seconds after the first, with the pipe still full.
    QDeadlineTimer second(40000);
    QStringList daily;
    while (daily.size() < 2 && !second.hasExpired()) {
        QThread::msleep(100);
        daily.clear();
        for (const QString &name : QDir(dir.path()).entryList({"*_Log.txt"}, QDir::Files)) {
            QFile f(dir.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                daily += QString::fromUtf8(f.readAll()).split("\r\n", Qt::SkipEmptyParts);
        }
    }
    EXPECT_EQ(daily.size(), 2) << "the polls stopped while standard output was full";

    ::kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(endsWithin(pid, 30000, status)) << "SIGTERM did not end the run";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // What the pipe held is the beginning of the output, in order.
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    ::close(out[0]);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(QByteArray(buffer, int(got)).contains("192.0.2.36\r\naaaa"));
}

} // namespace
