// Peers that never answer, drip or hold a lock, and what the real program does meanwhile: every database
// call ends on time, a stop stops, --once polls once, the launched program inherits no connection, and a
// reader of standard output that stops reading does not stop the polls.
#include "common/busy.h"
#include "core/monitor.h"
#include "core/monitor_thread.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/held_thread.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"
#include "tests/support/tls_server.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDate>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
        EXPECT_EQ(program.exitCode(), 0) << program.output().toStdString() << program.errors().toStdString();
        const QStringList db = dbLines(program.lines());
        ASSERT_EQ(db.size(), 2) << program.output().toStdString();
        EXPECT_TRUE(db[0].startsWith("DB: " + protocol + ":127.0.0.1:")) << db[0].toStdString();
        EXPECT_FALSE(db[1].contains(kPassword)) << db[1].toStdString();
        EXPECT_EQ(program.dailyLines().size(), 1) << "the poll went on after the database";
    }
}

// A peer that sends a packet's head and then one byte every second: each read gets its byte well within
// the driver's own read limit, so only the limit on the whole call ends it.
TEST(DatabaseTimeLimit, HandshakeThatDripsEndsAtTheLimit) {
    struct Row {
        const char *protocol;
        QByteArray head;
    };
    // MariaDB: a 1000-byte packet's header; PostgreSQL: an authentication request's type byte; TDS: a
    // reply packet's header.
    const Row rows[] = {{"MariaDB-10", QByteArray("\xe8\x03\x00\x00", 4)},
                        {"postgresql-9", QByteArray("R")},
                        {"FreeTDS_MsSQL>=2005", QByteArray("\x04\x01\x03\xe8\x00\x00\x01\x00", 8)}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.protocol);
        test::DrippingPort drip(row.head, 1000);
        ASSERT_NE(drip.port(), 0);
        ScriptedHttpServer endpoint;
        endpoint.setDefault(Reply::text("192.0.2.38"));
        Program program;
        ASSERT_TRUE(program.writeFile(
            "w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n" +
                         dbSection(row.protocol, drip.port(), "INSERT INTO t (a) VALUES ($IP$)", 2)));
        ASSERT_TRUE(program.start({"--once", "--config", program.path("w.ini")}));
        // Connecting may take the Timeout and a second; the statement is never reached.
        ASSERT_TRUE(program.waitForEnd(20000)) << "still running: " << program.output().toStdString();
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_GE(drip.connections(), 1);
        const QStringList db = dbLines(program.lines());
        ASSERT_EQ(db.size(), 2) << program.output().toStdString();
        EXPECT_EQ(program.dailyLines().size(), 1) << "the poll went on after the database";
    }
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
    EXPECT_TRUE(QByteArray(buffer, int(got)).contains("192.0.2.36\naaaa"));
}

// Today's daily file in the program's folder, by the name the program gives it.
QString todaysDailyFile(const Program &program) {
    return program.path(QDate::currentDate().toString("yyMMdd") + "_Log.txt");
}

// Fills a pipe until it takes no more, leaving its descriptor as it was.
void fillPipe(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const QByteArray chunk(512, 'x');
    while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

const QByteArray kLaunch = "[Run]\nCmd=/bin/sh\nParam=-c, \"echo $IP$ > l.tmp; mv l.tmp launched\"\n";

// The change line was shown: its launch and its daily line are part of it, and a stop while a channel of
// the change is still busy gives that channel up and still does them.
TEST(Stop, AChangeShownIsLaunchedAndLoggedThoughTheDatabaseIsBusy) {
    struct Row {
        const char *name;
        bool once;
        bool tableLock;
    };
    for (const Row row : {Row{"silent port, service", false, false}, Row{"silent port, once", true, false},
                          Row{"table lock, service", false, true}}) {
        SCOPED_TRACE(row.name);
        test::SilentPort silent;
        ASSERT_NE(silent.port(), 0);
        QByteArray db = dbSection("MariaDB-10", silent.port(), "INSERT INTO t (a) VALUES ($IP$)", 600);
        std::unique_ptr<TableLock> lock;
        if (row.tableLock) {
            DbServer *server = serverOf(kMariaDb);
            ASSERT_TRUE(server->ok()) << server->error().toStdString();
            ASSERT_TRUE(server->admin(createTable(kMariaDb), kDatabase)) << server->error().toStdString();
            lock = std::make_unique<TableLock>(kMariaDb, server->port(), 60000);
            ASSERT_EQ(lock->waitUntilLocked(), QString());
            db = dbSection("MariaDB-10", server->port(), updateStatement(kMariaDb), 600);
        }
        ScriptedHttpServer endpoint;
        endpoint.setDefault(Reply::text("192.0.2.39"));
        Program program;
        ASSERT_TRUE(program.writeFile(
            "w.ini", "[Prog]\nIntervall=3600\n[Link]\nA=" + endpoint.url().toUtf8() + "\n" + kLaunch + db));
        ASSERT_TRUE(program.start({row.once ? "--once" : "--headless", "--config", program.path("w.ini")}));
        ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.39$")));
        QThread::msleep(500); // into the connect, or the statement that waits on the lock
        ASSERT_TRUE(program.stop(7000)) << "SIGTERM did not end the run in time";
        EXPECT_EQ(program.exitCode(), 0);
        const QStringList daily = program.dailyLines();
        ASSERT_EQ(daily.size(), 1) << program.output().toStdString();
        EXPECT_TRUE(daily[0].endsWith(": 192.0.2.39")) << daily[0].toStdString();
        // The launched program writes its file in its own time, after the run may have ended: wait for the
        // file, not for the run.
        EXPECT_TRUE(test::waitWithoutEvents([&] { return QFile::exists(program.path("launched")); }, 20000))
            << "the launch of the change was lost";
        EXPECT_EQ(program.readFile("launched"), "192.0.2.39\n");
        EXPECT_EQ(program.errors(), "wanlog: stopped while the database was still busy; it was given up\n");
    }
}

// Nothing held: the stop is the run's own end, at once and without a word.
TEST(Stop, ACleanStopIsQuickAndSaysNothing) {
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.40"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitFor([&] { return program.dailyLines().size() == 1; }));
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(program.stop(10000));
    EXPECT_LT(elapsed.elapsed(), 3000) << "the stop waited for the guard";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.errors(), "");
}

// A call that takes no notice of a stop (here the monitor's thread is held inside the endpoint's request,
// as a call that never returns would hold it) is ended by the guard after its five seconds, and the guard
// says what held it.
TEST(Stop, TheGuardEndsACallThatHoldsTheStop) {
    ScriptedHttpServer endpoint;
    Reply slow = Reply::text("192.0.2.41");
    slow.delayMs = 30000;
    endpoint.setDefault(slow);
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitFor([&] { return endpoint.requestCount() == 1; }));
    const test::HeldThread monitor(pid_t(program.processId()), test::kMonitorThread);
    ASSERT_TRUE(monitor.held()) << "the monitor's thread could not be held";
    QElapsedTimer elapsed;
    elapsed.start();
    ASSERT_TRUE(program.stop(8000)) << "the guard did not end the run";
    EXPECT_GE(elapsed.elapsed(), 4500) << "the guard gave the run less than its five seconds";
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.errors(), "wanlog: stopped after 5 seconds while the address poll was still busy\n");
}

// A request under way looks at the stop itself: it gives up long before the guard's five seconds, so the
// guard has nothing to say; the run names the request it gave up.
TEST(Stop, ARequestUnderWayGivesUpAtTheStop) {
    ScriptedHttpServer endpoint;
    Reply silent = Reply::text("192.0.2.42");
    silent.delayMs = 60000;
    endpoint.setDefault(silent);
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitFor([&] { return endpoint.requestCount() == 1; }));
    ASSERT_TRUE(program.stop(20000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.errors(), "wanlog: stopped while the address poll was still busy; it was given up\n")
        << "the guard had to end the request, or the request given up went unnamed";
}

// The database call names itself with the limit its own settings give it (both phases and the stop's
// grace), which the service's watchdog keeps to: an hour's Timeout is more than an HTTP request's limit.
TEST(DatabaseTimeLimit, TheBusyDatabaseCallBringsItsOwnLimit) {
    test::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ini(dir.filePath("w.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Prog]\nIntervall=3600\n[Link]\nA=http://a.test/ip\n" +
              dbSection("MariaDB-10", silent.port(), "INSERT INTO t (a) VALUES ($IP$)", 3600));
    ini.close();
    Busy busy;
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    options.busy = &busy;
    options.singlePoll = true;
    MonitorThread host(ini.fileName(), options);
    host.monitor().setFetcher([](const HttpRequest &) {
        return HttpResult{true, 200, "192.0.2.43", {}, {}};
    });
    host.start();
    ASSERT_TRUE(test::waitWithoutEvents(
        [&] { return busy.what() && QByteArray(busy.what()) == "the database"; }, 30000));
    EXPECT_GE(busy.limit(), std::chrono::seconds(2 * 3600));
    EXPECT_TRUE(host.stop(Deadline::in(std::chrono::seconds(30)))) << "the stop gave the call up";
}

// The lines of a change that a stop lets finish are written after the event loop has ended: here the
// database is given up and the daily line fails, as the working folder was deleted, and both reach the
// reader of standard output.
TEST(Stop, EveryLineOfTheChangeAStopLetsFinishIsWritten) {
    test::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.38"));
    Program program;
    ASSERT_TRUE(program.writeFile(
        "w.ini", "[Prog]\nIntervall=3600\n[Link]\nA=" + endpoint.url().toUtf8() + "\n" +
                     dbSection("MariaDB-10", silent.port(), "INSERT INTO t (a) VALUES ($IP$)", 600)));
    ASSERT_TRUE(QDir(program.folder()).mkdir("work"));
    ASSERT_TRUE(program.startProgram("/bin/sh", {"-c", "cd work && exec \"$0\" \"$@\"", Program::binary(),
                                                 "--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.38$")));
    ASSERT_TRUE(QDir(program.path("work")).removeRecursively());
    QThread::msleep(300); // into the database's connect
    ASSERT_TRUE(program.stop(8000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.lines().contains("Log: Cannot create " + QDate::currentDate().toString("yyMMdd") +
                                         "_Log.txt: its folder has been deleted"))
        << program.output().toStdString();
    EXPECT_EQ(program.errors(), "wanlog: stopped while the database was still busy; it was given up\n");
}

// Standard output and error on one pipe that is full and never read: nothing on the way out may wait on
// it, neither the stop of a busy database nor the guard's own line.
TEST(Stop, EndsOnTimeThoughStandardErrorIsAFullPipe) {
    for (const bool guard : {false, true}) {
        SCOPED_TRACE(guard ? "the guard ends the run" : "the database is given up");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ::fcntl(out[1], F_SETPIPE_SZ, 4096);
        fillPipe(out[1]);
        test::SilentPort silent;
        ASSERT_NE(silent.port(), 0);
        ScriptedHttpServer endpoint;
        endpoint.setDefault(Reply::text("192.0.2.42"));
        QByteArray ini = "[Prog]\nIntervall=3600\n[Link]\nA=" + endpoint.url().toUtf8() + "\n";
        const QString daily = dir.filePath(QDate::currentDate().toString("yyMMdd") + "_Log.txt");
        if (!guard)
            ini += dbSection("MariaDB-10", silent.port(), "INSERT INTO t (a) VALUES ($IP$)", 600);
        {
            QFile file(dir.filePath("w.ini"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(ini);
        }
        const pid_t pid = spawnProgram({"--headless", "--verbose", "--config", dir.filePath("w.ini")},
                                       dir.path(), out[1], out[1]);
        ASSERT_GT(pid, 0);
        QDeadlineTimer asked(20000);
        while (endpoint.requestCount() < 1 && !asked.hasExpired())
            QThread::msleep(20);
        QThread::msleep(1000); // into the database's connect
        // A call that does not come back: the monitor's thread held where it stands.
        std::optional<test::HeldThread> held;
        if (guard) {
            held.emplace(pid, test::kMonitorThread);
            ASSERT_TRUE(held->held());
        }
        ::kill(pid, SIGTERM);
        int status = 0;
        EXPECT_TRUE(endsWithin(pid, 8000, status)) << "the stop waited on the full pipe";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!guard) {
            QFile file(daily);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the change's daily line was lost";
            EXPECT_TRUE(file.readAll().endsWith(": 192.0.2.42\r\n"));
        }
        ::close(out[0]);
        ::close(out[1]);
    }
}

// A reader of standard output or error that has gone (a pipe closed at its end, a restarted journal) ends
// nothing: the run goes on, writes its daily line and ends with its usual status.
TEST(ClosedOutput, AReaderThatWentAwayEndsNothing) {
    struct Row {
        const char *name;
        const char *redirection;
        bool once;
    };
    for (const Row row : {Row{"standard output, single poll", "> >(true)", true},
                          Row{"standard error, single poll", "2> >(true)", true},
                          Row{"both, single poll", "> >(true) 2> >(true)", true},
                          Row{"standard output, service", "> >(true)", false}}) {
        SCOPED_TRACE(row.name);
        ScriptedHttpServer endpoint;
        endpoint.setDefault(Reply::text("192.0.2.43"));
        Program program;
        ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n" + kLaunch));
        // The reader, a process substitution, is gone long before the first line is written.
        ASSERT_TRUE(program.startProgram("/bin/bash", {"-c", QString("exec \"$0\" \"$@\" ") + row.redirection,
                                                       Program::binary(), row.once ? "--once" : "--headless",
                                                       "--verbose", "--config", program.path("w.ini")}));
        if (row.once) {
            ASSERT_TRUE(program.waitForEnd(30000)) << "ended by a signal, or never";
            EXPECT_EQ(program.exitCode(), 0);
        } else {
            ASSERT_TRUE(program.waitFor([&] { return program.dailyLines().size() == 1; }));
            ASSERT_TRUE(program.stop(10000)) << "the service did not outlive its first line";
            EXPECT_EQ(program.exitCode(), 0);
        }
        EXPECT_EQ(program.dailyLines().size(), 1);
        EXPECT_TRUE(test::waitWithoutEvents([&] { return QFile::exists(program.path("launched")); }, 20000));
    }
}

// A file-size limit (ulimit -f, LimitFSIZE=) that today's daily file would pass fails that line as a "Log: "
// line; the lines that were there stay and the run goes on to its end, where the line that waited is tried
// once more and, still refused, told as lost.
TEST(FileSizeLimit, ADailyLineOverTheLimitFailsAsALogLine) {
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.44"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", "[Link]\nA=" + endpoint.url().toUtf8() + "\n"));
    QByteArray earlier;
    for (int i = 0; i < 20; ++i) // 1000 bytes; the limit below is 1024 (bash counts kilobytes)
        earlier += "15.12.26 10:20:" + QByteArray::number(10 + i) + ": 198.51.100." +
                   QByteArray::number(100 + i) + QByteArray(15, ' ') + "\r\n";
    ASSERT_EQ(earlier.size(), 1000);
    QFile file(todaysDailyFile(program));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(earlier) == earlier.size());
    file.close();
    ASSERT_TRUE(
        program.startProgram("/bin/bash", {"-c", "ulimit -f 1 && exec \"$0\" \"$@\"", Program::binary(),
                                           "--once", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForEnd(30000)) << "ended by a signal, or never";
    EXPECT_EQ(program.exitCode(), 0);
    const QStringList log = program.lines().filter(QRegularExpression("^Log: "));
    ASSERT_EQ(log.size(), 2) << program.output().toStdString();
    EXPECT_TRUE(log[0].startsWith("Log: Cannot write ")) << log[0].toStdString();
    EXPECT_EQ(log[1],
              "Log: 1 Zeile(n) konnte(n) nicht in die Tagesdatei geschrieben werden und gehen verloren.");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), earlier);
}

// The descriptor numbers the process has open.
QSet<int> descriptorsOf(qint64 pid) {
    QSet<int> used;
    for (const QString &name :
         QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System))
        used.insert(name.toInt());
    return used;
}

// The lowest descriptor number the process does not use: with its soft limit there, it can open no more.
rlim_t lowestFreeDescriptor(qint64 pid) {
    QSet<int> used;
    for (const QString &name :
         QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System))
        used.insert(name.toInt());
    int lowest = 0;
    while (used.contains(lowest))
        ++lowest;
    return rlim_t(lowest);
}

// Every descriptor the service may have is in use (a leak, a low LimitNOFILE=), so its polls cannot open a
// socket: that is told once, with its reason, is not an outage, and the polls go on once descriptors are
// free again.
TEST(DescriptorLimit, ReachedIsToldOnceAndIsNoOutage) {
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.38"));
    Program program;
    ASSERT_TRUE(
        program.writeFile("w.ini", "[Prog]\nIntervall=10\n[Link]\nA=" + endpoint.url().toUtf8() + "\n"));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.38$")))
        << program.output().toStdString();

    // The change is done, its daily line included, before the limit is lowered.
    ASSERT_TRUE(program.waitFor([&] { return program.dailyLines().size() == 1; }, 20000));
    const pid_t pid = pid_t(program.processId());
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = lowestFreeDescriptor(pid);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    const int asked = endpoint.requestCount();
    const QRegularExpression told("^E: Cannot open a socket: " +
                                  QRegularExpression::escape(QString::fromLocal8Bit(std::strerror(EMFILE))) +
                                  "$");
    const bool toldInTime = program.waitForLine(told, 30000);
    // The next poll comes while the limit still holds.
    if (toldInTime)
        program.waitFor([] { return false; }, 12000);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0)
        << "limit " << tight.rlim_cur << "; " << program.output().toStdString()
        << program.errors().toStdString();
    EXPECT_TRUE(toldInTime) << program.output().toStdString();
    EXPECT_EQ(endpoint.requestCount(), asked) << "no request went out while the limit held";
    EXPECT_TRUE(program.waitFor([&] { return endpoint.requestCount() > asked; }, 30000))
        << "the polls did not go on";
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    const QStringList lines = program.lines();
    EXPECT_EQ(lines.filter(told).size(), 1) << program.output().toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("Keine Internetverbindung")).size(), 0)
        << program.output().toStdString();
}

// The descriptor limit reached just as the database driver is first needed: the "DB: " line names the
// shortage, not a missing driver, and the drivers are looked for again at the next change, which is stored
// once descriptors are free. The sanitized build checks a call's dynamic type the first time it meets it
// with a pipe of its own, which a full descriptor table refuses; so the first configuration fails the same
// way (a protocol without a driver, and today's daily file a folder) before a reload names SQLite.
TEST(DescriptorLimit, ReachedAsTheDatabaseDriverIsFirstNeededIsNamedAndPassesOver) {
    Program program;
    const QString dbFile = program.path("wan.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "driver-limit");
        db.setDatabaseName(dbFile);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("CREATE TABLE wanip (id INTEGER PRIMARY KEY, address TEXT)"));
    }
    QSqlDatabase::removeDatabase("driver-limit");
    ASSERT_TRUE(QDir().mkdir(todaysDailyFile(program)));
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.49"));
    const auto ini = [&](const QByteArray &protocol) {
        return "[Prog]\nIntervall=10\n[Link]\nA=" + endpoint.url().toUtf8() + "\n[DB]\nProtocol=" + protocol +
               "\nHostName=127.0.0.1\nDatabase=" + dbFile.toUtf8() +
               "\nExecSQL=INSERT INTO wanip (address) VALUES ($IP$)\n";
    };
    ASSERT_TRUE(program.writeFile("w.ini", ini("postgresql9")));
    ASSERT_TRUE(program.start({"--headless", "--config", program.path("w.ini")}));
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^DB: No database driver for protocol \"postgresql9\"$")))
        << program.output().toStdString();
    ASSERT_TRUE(program.waitForLine(QRegularExpression("^Log: "))) << program.output().toStdString();
    const pid_t pid = pid_t(program.processId());
    const QSet<int> kept = descriptorsOf(pid);

    // The reload's poll waits long enough for the limit to be set; its answer is a change.
    Reply slow = Reply::text("192.0.2.50");
    slow.delayMs = 3000;
    endpoint.setDefault(slow);
    const int asked = endpoint.requestCount();
    ASSERT_TRUE(program.writeFile("w.ini", ini("sqlite-3")));
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    ASSERT_TRUE(program.waitFor([&] { return endpoint.requestCount() > asked; }, 30000))
        << program.output().toStdString();
    const QSet<int> polling = descriptorsOf(pid) - kept;
    ASSERT_FALSE(polling.isEmpty()) << "the request has a socket";
    // Every number below the limit is in use but the lowest of the request's own: once the request is done,
    // the change has that one descriptor, and reading the driver folder takes two.
    rlimit old{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(*std::min_element(polling.begin(), polling.end()) + 1);
    ASSERT_LE(tight.rlim_cur, lowestFreeDescriptor(pid));
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    endpoint.setDefault(Reply::text("192.0.2.51"));
    const auto failures = [&program] {
        return dbLines(program.lines())
            .filter(QRegularExpression("^DB: No database driver for protocol \"sqlite"));
    };
    const bool told = program.waitFor([&] { return !failures().isEmpty(); }, 30000);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0)
        << program.output().toStdString() << program.errors().toStdString();
    ASSERT_TRUE(told) << program.output().toStdString();
    const QStringList first = failures();
    ASSERT_EQ(first.size(), 1);
    const QString shortage = QRegularExpression::escape(QString::fromLocal8Bit(std::strerror(EMFILE)));
    EXPECT_TRUE(QRegularExpression("^DB: No database driver for protocol \"sqlite-3\": the Qt SQL drivers "
                                   "cannot be read now: /\\S+: " +
                                   shortage + "$")
                    .match(first[0])
                    .hasMatch())
        << first[0].toStdString();

    // The next change, with descriptors to spare, finds the driver and is stored.
    const auto stored = [&dbFile] {
        QStringList rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "driver-limit-read");
            db.setDatabaseName(dbFile);
            QSqlQuery query(db);
            if (db.open() && query.exec("SELECT address FROM wanip ORDER BY id"))
                while (query.next())
                    rows << query.value(0).toString();
        }
        QSqlDatabase::removeDatabase("driver-limit-read");
        return rows;
    };
    EXPECT_TRUE(program.waitFor([&] { return !stored().isEmpty(); }, 30000))
        << program.output().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(stored(), QStringList{"192.0.2.51"});
    EXPECT_EQ(failures(), first) << program.output().toStdString();
}

} // namespace
