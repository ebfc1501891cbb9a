// The database channel against SQLite files, against MariaDB and PostgreSQL servers started here, and the
// drivers of the other protocols against a closed port.
#include "core/channels.h"
#include "core/monitor.h"
#include "notify/database/database.h"
#include "notify/database/database_channel.h"
#include "tests/support/db_servers.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_messages.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;
using wanlog::test::DbServer;
using wanlog::test::FakeClock;
using wanlog::test::MariaDbServer;
using wanlog::test::PostgresServer;

namespace {

bool dbConnected(const Monitor &monitor) {
    return findChannel<DatabaseChannel>(monitor.channels())->connected();
}

// Everything Qt and its drivers print, so a test can check that no password reaches any output.
const test::ForAllTests<test::QtMessageLog> qtMessageLog;

const QString kCaption = "15.12.26 10:20:30";
const QString kNoRow = "DB: Befehl hat keinen Datensatz geändert!";
const QString kPassword = "Pa55;w}rd=x";

// --- The recipes of the README and the manual, as they are printed ---------------------------------------

struct Recipe {
    QString document;
    QString title;
    QString setup;        // the SQL that makes the table
    QStringList ini;      // the [DB] block's lines
    QStringList execSqls; // its ExecSQL and every other ExecSQL offered beside it
    QString protocol() const { return value("Protocol"); }
    QString value(const QString &key) const {
        for (const QString &line : ini)
            if (line.startsWith(key + "="))
                return line.mid(key.size() + 1);
        return {};
    }
};

QString readSource(const QString &relative) {
    QFile file(QStringLiteral(WANLOG_SOURCE_DIR "/") + relative);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString htmlText(QString text) {
    text.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&amp;", "&");
    return text;
}

// Each piece of `section` that starts at a match of `title` is one recipe: its first code block is the
// SQL, the code block that begins with "[DB]" the configuration, and every "ExecSQL=..." shown inline after
// it one more statement for the same table.
QList<Recipe> recipesIn(const QString &document, const QString &section, const QRegularExpression &title,
                        const QRegularExpression &block, const QRegularExpression &inlineCode) {
    QList<Recipe> recipes;
    QList<QRegularExpressionMatch> titles;
    for (auto it = title.globalMatch(section); it.hasNext();)
        titles.append(it.next());
    for (qsizetype i = 0; i < titles.size(); ++i) {
        const qsizetype end = i + 1 < titles.size() ? titles[i + 1].capturedStart() : section.size();
        const QString piece = section.mid(titles[i].capturedEnd(), end - titles[i].capturedEnd());
        Recipe recipe{document, titles[i].captured(1), {}, {}, {}};
        qsizetype afterIni = -1;
        for (auto it = block.globalMatch(piece); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const QString text = htmlText(m.captured(1));
            if (text.startsWith("[DB]\n") && recipe.ini.isEmpty()) {
                recipe.ini = text.split('\n', Qt::SkipEmptyParts);
                afterIni = m.capturedEnd();
            } else if (recipe.setup.isEmpty() && recipe.ini.isEmpty()) {
                recipe.setup = text;
            }
        }
        if (recipe.ini.isEmpty())
            continue; // a server without a recipe
        recipe.execSqls.append(recipe.value("ExecSQL"));
        for (auto it = inlineCode.globalMatch(piece, afterIni); it.hasNext();)
            recipe.execSqls.append(htmlText(it.next().captured(1)));
        recipes.append(recipe);
    }
    return recipes;
}

QList<Recipe> readmeRecipes() {
    const QString readme = readSource("README.md");
    const qsizetype from = readme.indexOf("\n## Database statement\n");
    const QString section = readme.mid(from, readme.indexOf("\n## ", from + 1) - from);
    return recipesIn(
        "README.md", section, QRegularExpression(R"(\n\*\*([^*]+)\*\* —)"),
        QRegularExpression(R"(```(?:sql|ini)\n(.*?)```)", QRegularExpression::DotMatchesEverythingOption),
        QRegularExpression(R"(`ExecSQL=([^`]+)`)"));
}

QList<Recipe> manualRecipes() {
    const QString page = readSource("resources/help/Ini_DB.htm");
    const qsizetype from = page.indexOf("<a name=\"befehle\">");
    const QString section = page.mid(from, page.indexOf("<h2>", from) - from);
    QList<Recipe> recipes =
        recipesIn("Ini_DB.htm", section, QRegularExpression("<h3>(.*?)</h3>"),
                  QRegularExpression("<pre>\n(.*?)</pre>", QRegularExpression::DotMatchesEverythingOption),
                  QRegularExpression("<code>ExecSQL=(.*?)</code>"));
    // The worked example further down: a table made with the sqlite3 tool, then its [DB] lines.
    const qsizetype example = page.indexOf("<h2>Beispiel: jede Adresse in einer SQLite-Datei</h2>");
    const QString piece = page.mid(example, page.indexOf("<h2>", example + 1) - example);
    const QRegularExpressionMatch table =
        QRegularExpression(R"re(sqlite3 \S+ \\\n\s*"(CREATE TABLE[^"]*)")re").match(piece);
    const QRegularExpressionMatch ini =
        QRegularExpression("<pre>\n(\\[DB\\]\n.*?)</pre>", QRegularExpression::DotMatchesEverythingOption)
            .match(piece);
    if (table.hasMatch() && ini.hasMatch()) {
        Recipe recipe{"Ini_DB.htm",
                      "Beispiel",
                      table.captured(1),
                      htmlText(ini.captured(1)).split('\n', Qt::SkipEmptyParts),
                      {}};
        recipe.execSqls.append(recipe.value("ExecSQL"));
        recipes.append(recipe);
    }
    return recipes;
}

// The man pages' recipes (one text shared by both pages), roff escapes undone.
QList<Recipe> manPageRecipes() {
    QString page = readSource("packaging/configuration.man.in");
    page.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\");
    const qsizetype from = page.indexOf(".SS DATABASE RECIPES");
    return recipesIn("wanlogd(8)", page.mid(from), QRegularExpression("\n\\.B \"([^\"]+)\"\n\\\\\\(em"),
                     QRegularExpression("\\.EX\n(.*?)\\.EE", QRegularExpression::DotMatchesEverythingOption),
                     QRegularExpression("\\.EX\nExecSQL=([^\n]*)\n\\.EE"));
}

// The statements of a script, split at the semicolons that end its lines.
QStringList statementsOf(const QString &script) {
    QStringList statements;
    for (const QString &part : script.split(QRegularExpression(";\\s*(\n|$)")))
        if (!part.trimmed().isEmpty())
            statements.append(part.trimmed());
    return statements;
}

// The [DB] block with the test's own server in place of the example's, everything else as printed.
QByteArray localSection(const Recipe &recipe, const QString &execSql, const QString &database, quint16 port,
                        const QString &password, const QString &protocol = {}) {
    QByteArray section;
    for (const QString &line : recipe.ini) {
        const QString key = line.section('=', 0, 0);
        if (key == "HostName")
            section += "HostName=127.0.0.1\nPort=" + QByteArray::number(port) + "\n";
        else if (key == "Password")
            section += "Password=" + password.toUtf8() + "\n";
        else if (key == "Database" && recipe.protocol() == "sqlite-3")
            section += "Database=" + database.toUtf8() + "\n";
        else if (key == "ExecSQL")
            section += "ExecSQL=" + execSql.toUtf8() + "\n";
        else if (key == "Protocol" && !protocol.isEmpty())
            section += "Protocol=" + protocol.toUtf8() + "\n";
        else
            section += line.toUtf8() + "\n";
    }
    return section;
}

// Takes one connection on a loopback port, keeps what the client sends until it pauses, then hangs up:
// enough to see the first packet of a protocol without answering it.
class FirstPacket {
public:
    explicit FirstPacket(int waitMs = 3000) : waitMs_(waitMs) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FirstPacket() {
        thread_.join();
        ::close(fd_);
    }
    quint16 port() const { return port_; }
    QByteArray bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    void run() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, waitMs_) != 1)
            return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        timeval wait{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
            std::lock_guard lock(mutex_);
            bytes_.append(buffer, n);
        }
        ::close(client);
    }

    int waitMs_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::mutex mutex_;
    QByteArray bytes_;
    std::thread thread_;
};

TEST(HexLiteral, UpperCaseDigitsOfTheUtf8Bytes) {
    const struct {
        QString text;
        QString literal;
    } cases[] = {
        {"1.2.3.4", "x'312E322E332E34'"},
        {"", "x''"},
        {"a\r\nb", "x'610D0A62'"},
        {"ä€😀", "x'C3A4E282ACF09F9880'"},
        {"' OR 1=1 --", "x'27204F5220313D31202D2D'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(HexLiteral(c.text), c.literal);
}

TEST(WithoutStatement, HidesEveryLongPieceOfTheStatement) {
    const QString statement = "UPDATE wanip SET address = x'3139322E302E322E3130' WHERE id = 1";
    const struct {
        QString text;
        QString shown;
    } cases[] = {
        {"no such table: wanip Unable to execute statement",
         "no such table: wanip Unable to execute statement"},
        {"ERROR: syntax error LINE 1: " + statement + " ^", "ERROR: syntax error LINE 1: ... ^"},
        {"near 'SET address = x'3139322E30' at line 1", "near '...' at line 1"},
        // Nineteen characters in common stay; twenty go.
        {"at 'x'3139322E302E322E31'", "at '...'"},
        {"at 'x'3139322E302E322E3' end", "at 'x'3139322E302E322E3' end"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withoutStatement(c.text, statement), c.shown) << c.text.toStdString();
    EXPECT_EQ(withoutStatement("short text", ""), "short text");
}

TEST(DriverMapping, ProtocolsToQtDrivers) {
    const QList<std::pair<QString, QString>> cases{
        {"sqlite-3", "QSQLITE"},
        {"MariaDB-10", "QMARIADB"},
        {"mysql-5", "QMYSQL"},
        {"postgresql-9", "QPSQL"},
        {"FreeTDS_MsSQL>=2005", "QODBC"},
        {"sybase", "QODBC"},
        {"firebird", "QIBASE"},
        {"interbase", "QIBASE"},
        {"oracle", "QOCI"},
        {"ado", ""},
        {"asa", ""},
        {"SQLITE-3", ""},
        {"sqlite3", ""},
    };
    for (const auto &[protocol, driver] : cases)
        EXPECT_EQ(qtDriverFor(protocol), driver) << protocol.toStdString();
}

// A monitor whose one [Link] endpoint answers whatever `answer` holds, with a [DB] section of the test's.
class DbChannel : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        test::QtMessageLog::clear();
    }

    void TearDown() override {
        for (const QString &line : lines) {
            EXPECT_FALSE(line.contains(kPassword)) << line.toStdString();
            if (line.startsWith("DB: ")) {
                EXPECT_FALSE(line.contains('\n') || line.contains('\r'))
                    << "one line: " << line.toStdString();
            }
        }
        for (const QString &message : test::QtMessageLog::messages())
            EXPECT_FALSE(message.contains(kPassword)) << message.toStdString();
    }

    void start(const QByteArray &dbSection) {
        QFile ini(dir.filePath("wanlog.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Link]\nA=http://a.test/ip\n" + dbSection);
        ini.close();
        MonitorOptions options;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        monitor = std::make_unique<Monitor>(ini.fileName(), options);
        monitor->setFetcher([this](const HttpRequest &) {
            HttpResult result;
            result.ok = true;
            result.status = 200;
            result.body = answer.toUtf8();
            return result;
        });
        QObject::connect(monitor.get(), &Monitor::activityLine,
                         [this](const QString &l) { lines.append(l); });
    }

    QByteArray sqliteSection(const QString &execSql) const {
        return "[DB]\nProtocol=sqlite-3\nDatabase=" + dbPath().toUtf8() + "\nExecSQL=" + execSql.toUtf8() +
               "\n";
    }

    // The first poll is the one that ends the start-up.
    void poll() {
        monitor->guarded([this] {
            if (std::exchange(started, true))
                monitor->Timer1Timer();
            else
                monitor->FormShow();
        });
    }

    QString dbPath() const { return dir.filePath("wan.db"); }

    // The file as a second, independent connection sees it.
    QStringList query(const QString &sql) const {
        QStringList result;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
            db.setDatabaseName(dbPath());
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
            while (q.next())
                result.append(q.value(0).toString());
        }
        QSqlDatabase::removeDatabase("check");
        return result;
    }

    void exec(const QString &sql) const { query(sql); }

    // Type and bytes of both columns of every row, in insertion order.
    QStringList rows() const {
        return query(
            "SELECT typeof(a) || ' ' || hex(a) || ' ' || typeof(b) || ' ' || hex(b) FROM t ORDER BY rowid");
    }

    QTemporaryDir dir;
    FakeClock clock;
    std::unique_ptr<Monitor> monitor;
    QString answer = "1.2.3.4";
    QStringList lines;
    bool started = false;
};

struct SqliteCase {
    const char *name;
    QString setup;       // run on the file before start
    QString execSql;     // [DB] ExecSQL
    QString answer;      // the endpoint's body
    QStringList dbLines; // the "DB: " lines after the change line
    QStringList rows;    // typeof/hex of columns a and b afterwards
};

void PrintTo(const SqliteCase &c, std::ostream *out) {
    *out << c.name;
}

class SqliteTable : public DbChannel, public testing::WithParamInterface<SqliteCase> {};

TEST_P(SqliteTable, FirstPollRunsTheStatement) {
    const SqliteCase &c = GetParam();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)");
    if (!c.setup.isEmpty())
        exec(c.setup);
    answer = c.answer;
    start(sqliteSection(c.execSql));
    poll();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[0], "DB: sqlite-3:" + dbPath());
    EXPECT_TRUE(lines[1].startsWith(kCaption + ": ")) << lines[1].toStdString();
    EXPECT_EQ(lines.mid(2), c.dbLines);
    EXPECT_EQ(rows(), c.rows);
    // The statement was committed while the connection is still open.
    EXPECT_TRUE(dbConnected(*monitor));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SqliteTable,
    testing::Values(SqliteCase{"insert_literal",
                               "",
                               "INSERT INTO t (a) VALUES ($IP$)",
                               "1.2.3.4",
                               {},
                               {"blob 312E322E332E34 null "}},
                    SqliteCase{"update_literal",
                               "INSERT INTO t (id, a) VALUES (1, 'old')",
                               "update t SET a = $IP$ WHERE id = 1",
                               "1.2.3.4",
                               {},
                               {"blob 312E322E332E34 null "}},
                    SqliteCase{"placeholder_twice",
                               "",
                               "INSERT INTO t (a, b) VALUES ($IP$, $IP$)",
                               "10.0.0.1",
                               {},
                               {"blob 31302E302E302E31 blob 31302E302E302E31"}},
                    SqliteCase{"small_letters_not_replaced",
                               "",
                               "INSERT INTO t (a) VALUES ('$ip$')",
                               "1.2.3.4",
                               {},
                               {"text 24697024 null "}},
                    SqliteCase{"statement_without_placeholder",
                               "",
                               "INSERT INTO t (a) VALUES ('fixed')",
                               "1.2.3.4",
                               {},
                               {"text 6669786564 null "}},
                    SqliteCase{"two_line_answer_keeps_crlf",
                               "",
                               "INSERT INTO t (a) VALUES ($IP$)",
                               "192.0.2.1<br>router",
                               {},
                               {"blob 3139322E302E322E310D0A726F75746572 null "}},
                    SqliteCase{"placeholder_in_double_quotes",
                               "",
                               "INSERT INTO t (a) VALUES (\"$IP$\")",
                               "1.2.3.4",
                               {},
                               {"blob 312E322E332E34 null "}},
                    SqliteCase{"text_form_of_the_readme",
                               "",
                               "INSERT INTO t (a) VALUES (CAST($IP$ AS TEXT))",
                               "203.0.113.9 Köln ✓",
                               {},
                               {"text 3230332E302E3131332E39204BC3B66C6E20E29C93 null "}},
                    SqliteCase{"answer_cannot_inject",
                               "",
                               "INSERT INTO t (a) VALUES ($IP$)",
                               "1'); DROP TABLE t; --",
                               {},
                               {"blob 3127293B2044524F50205441424C4520743B202D2D null "}},
                    SqliteCase{"update_matching_no_row",
                               "INSERT INTO t (id, a) VALUES (1, 'old')",
                               "UPDATE t SET a = $IP$ WHERE id = 2",
                               "1.2.3.4",
                               {kNoRow},
                               {"text 6F6C64 null "}},
                    SqliteCase{"statement_error",
                               "",
                               "INSERT INTO nope (a) VALUES ($IP$)",
                               "1.2.3.4",
                               {"DB: no such table: nope Unable to execute statement"},
                               {}}));

TEST_F(DbChannel, ChangeWritesOnceAndNextPollCloses) {
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)");
    start(sqliteSection("INSERT INTO t (a) VALUES (CAST($IP$ AS TEXT))"));
    EXPECT_FALSE(dbConnected(*monitor)) << "closed at start-up";
    poll();
    EXPECT_TRUE(dbConnected(*monitor));
    EXPECT_EQ(query("SELECT a FROM t"), QStringList{"1.2.3.4"});

    // The same answer: the open connection is closed and the database is left alone.
    poll();
    EXPECT_FALSE(dbConnected(*monitor));
    EXPECT_EQ(query("SELECT a FROM t"), QStringList{"1.2.3.4"});

    answer = "5.6.7.8";
    poll();
    EXPECT_TRUE(dbConnected(*monitor));
    EXPECT_EQ(query("SELECT a FROM t ORDER BY id"), (QStringList{"1.2.3.4", "5.6.7.8"}));
    EXPECT_EQ(lines.size(), 3) << lines.join('|').toStdString();

    monitor.reset();
    EXPECT_EQ(QSqlDatabase::connectionNames(), QStringList{}) << "the connection goes with the monitor";
}

// A reload makes its channels afresh: a file that no longer has a [DB] section writes no row at the next
// change, though the channel of the old file was armed.
TEST_F(DbChannel, AReloadWithoutTheSectionWritesNoRowAtTheNextChange) {
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)");
    start(sqliteSection("INSERT INTO t (a) VALUES (CAST($IP$ AS TEXT))"));
    poll();
    ASSERT_EQ(query("SELECT a FROM t"), QStringList{"1.2.3.4"});

    QFile ini(dir.filePath("wanlog.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Link]\nA=http://a.test/ip\n");
    ini.close();
    answer = "5.6.7.8";
    monitor->guarded([this] { monitor->reload(); });
    poll();
    ASSERT_TRUE(lines.filter(QRegularExpression(": 5\\.6\\.7\\.8$")).size() == 1)
        << lines.join('|').toStdString();
    EXPECT_EQ(query("SELECT a FROM t"), QStringList{"1.2.3.4"}) << "the dropped section still wrote";
}

TEST_F(DbChannel, NoRowLineAtEveryChangeAndConnectionClosedAtNextPoll) {
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)");
    start(sqliteSection("UPDATE t SET a = $IP$ WHERE id = 1"));
    poll();
    EXPECT_EQ(lines.mid(2), QStringList{kNoRow});
    EXPECT_TRUE(dbConnected(*monitor));
    poll();
    EXPECT_FALSE(dbConnected(*monitor));
    answer = "5.6.7.8";
    poll();
    EXPECT_EQ(lines.mid(2), (QStringList{kNoRow, kCaption + ": 5.6.7.8", kNoRow}));
}

// Another program that holds the file locked is waited for as long as [DB] Timeout says, in seconds.
TEST_F(DbChannel, LockedSqliteFileIsWaitedForAsLongAsTheTimeout) {
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
        holder.setDatabaseName(dbPath());
        ASSERT_TRUE(holder.open());
        ASSERT_TRUE(QSqlQuery(holder).exec("BEGIN EXCLUSIVE"));
        start(sqliteSection("INSERT INTO t (a) VALUES ($IP$)") + "Timeout=1\n");
        QElapsedTimer elapsed;
        elapsed.start();
        poll();
        EXPECT_GE(elapsed.elapsed(), 900) << "the lock was not waited for";
        ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
        EXPECT_TRUE(lines[2].startsWith("DB: database is locked")) << lines[2].toStdString();
        QSqlQuery(holder).exec("ROLLBACK");
        holder.close();
    }
    QSqlDatabase::removeDatabase("holder");
    EXPECT_EQ(rows(), QStringList{});
}

TEST_F(DbChannel, OpenFailureIsOneLinePerChangeAndThePollGoesOn) {
    start("[DB]\nProtocol=sqlite-3\nDatabase=" + dir.filePath("missing/wan.db").toUtf8() +
          "\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n");
    poll();
    answer = "5.6.7.8";
    poll();
    const QString failure = "DB: unable to open database file Error opening database";
    EXPECT_EQ(lines.mid(1), (QStringList{kCaption + ": 1.2.3.4", failure, kCaption + ": 5.6.7.8", failure}));
    EXPECT_FALSE(dbConnected(*monitor));
    EXPECT_TRUE(monitor->lastPollOk());
    EXPECT_TRUE(QFile::exists(dir.filePath("261215_Log.txt"))) << "the poll went on to the daily log";
}

TEST_F(DbChannel, DisarmedChannelLeavesTheDatabaseAlone) {
    for (const QByteArray &section :
         {QByteArray("[DB]\nProtocol=sqlite-3\nDatabase=" + dbPath().toUtf8() + "\nExecSQL=DELETE FROM t\n"),
          QByteArray("[DB]\nProtocol=sqlite-3\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n"),
          QByteArray("[DB]\nProtocol=\nDatabase=" + dbPath().toUtf8() +
                     "\nExecSQL=INSERT INTO t (a) VALUES (1)\n")}) {
        lines.clear();
        started = false;
        start(section);
        poll();
        EXPECT_EQ(lines, QStringList{kCaption + ": 1.2.3.4"});
        EXPECT_FALSE(dbConnected(*monitor));
        EXPECT_FALSE(QFile::exists(dbPath()));
    }
}

// Protocols whose driver Debian ships, pointed at a port where nothing listens: the driver loads, tries,
// and its own text reaches the log.
struct ClosedPortCase {
    QString protocol;
    QString expected; // a piece of the driver's text
};

TEST_F(DbChannel, DriversReportAClosedPort) {
    const quint16 port = test::pickFreePort();
    const QList<ClosedPortCase> cases{
        {"MariaDB-10", "Can't connect to server on '127.0.0.1'"},
        {"mysql-5", "Can't connect to server on '127.0.0.1'"},
        {"postgresql-9", "Connection refused"},
        {"FreeTDS_MsSQL>=2005", "[FreeTDS]"},
        {"sybase", "[FreeTDS]"},
        {"firebird", "Unable to complete network request"},
        {"interbase", "Unable to complete network request"},
    };
    for (const ClosedPortCase &c : cases) {
        SCOPED_TRACE(c.protocol.toStdString());
        lines.clear();
        started = false;
        answer = "1.2.3.4";
        start("[DB]\nProtocol=" + c.protocol.toUtf8() + "\nHostName=127.0.0.1\nPort=" +
              QByteArray::number(port) + "\nDatabase=wan\nUser=wanlog\nPassword=" + kPassword.toUtf8() +
              "\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n");
        poll();
        answer = "5.6.7.8";
        poll();
        ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
        EXPECT_EQ(lines[0], QString("DB: %1:127.0.0.1:%2:wan").arg(c.protocol).arg(port));
        EXPECT_EQ(lines[1], kCaption + ": 1.2.3.4");
        EXPECT_TRUE(lines[2].startsWith("DB: ")) << lines[2].toStdString();
        EXPECT_TRUE(lines[2].contains(c.expected)) << lines[2].toStdString();
        EXPECT_EQ(lines[3], kCaption + ": 5.6.7.8");
        EXPECT_EQ(lines[4], lines[2]);
        EXPECT_FALSE(dbConnected(*monitor));
    }
}

// No SQL Server or Sybase server here, but the first packet shows what the driver was told: TDS 7.x opens
// with a pre-login packet (type 0x12), TDS 5.0 with its login record (type 0x02), which carries the user and
// the password in the clear, so the braces of the connection string can be checked.
TEST_F(DbChannel, OdbcSpeaksTheTdsVersionOfItsProtocol) {
    for (const QString protocol : {"FreeTDS_MsSQL>=2005", "sybase"}) {
        SCOPED_TRACE(protocol.toStdString());
        FirstPacket peer;
        lines.clear();
        started = false;
        start("[DB]\nProtocol=" + protocol.toUtf8() +
              "\nHostName=127.0.0.1\nPort=" + QByteArray::number(peer.port()) +
              "\nDatabase=wan\nUser=wan;log\nPassword=" + kPassword.toUtf8() +
              "\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n");
        poll();
        ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[2].contains("[FreeTDS]")) << lines[2].toStdString();
        const QByteArray packet = peer.bytes();
        ASSERT_FALSE(packet.isEmpty());
        if (protocol == "sybase") {
            EXPECT_EQ(packet.at(0), 0x02);
            EXPECT_TRUE(packet.contains(QByteArray("wan;log\0", 8)));
            EXPECT_TRUE(packet.contains(kPassword.toUtf8() + '\0'));
        } else {
            EXPECT_EQ(packet.at(0), 0x12);
        }
    }
}

TEST_F(DbChannel, OdbcValueThatCannotBeWrittenIsRefused) {
    FirstPacket peer(500);
    start("[DB]\nProtocol=sybase\nHostName=127.0.0.1\nPort=" + QByteArray::number(peer.port()) +
          "\nDatabase=wan\nUser=wanlog\nPassword=ab};cd\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n");
    poll();
    EXPECT_EQ(lines.mid(2),
              QStringList{"DB: PWD contains \"};\", which an ODBC connection string cannot carry"});
    EXPECT_TRUE(peer.bytes().isEmpty());
}

TEST_F(DbChannel, OdbcLibraryLocationNamesTheDriverLibrary) {
    const quint16 port = test::pickFreePort();
    const QByteArray base =
        "[DB]\nProtocol=FreeTDS_MsSQL>=2005\nHostName=127.0.0.1\nPort=" + QByteArray::number(port) +
        "\nDatabase=wan\nUser=wanlog\nPassword=" + kPassword.toUtf8() +
        "\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n";
    const QString missing = dir.filePath("no/libtdsodbc.so");
    start(base + "LibraryLocation=" + missing.toUtf8() + "\n");
    poll();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[2].startsWith("DB: [unixODBC][Driver Manager]Can't open lib '" + missing + "'"))
        << lines[2].toStdString();

    lines.clear();
    started = false;
    start(base + "LibraryLocation=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so\n");
    poll();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[2].contains("[FreeTDS]")) << lines[2].toStdString();
}

TEST_F(DbChannel, NoDriverAtEveryChange) {
    const struct {
        QString protocol;
        QString startLine; // empty: no "DB:" line at start-up
        QString failure;
    } cases[] = {
        {"oracle", "DB: oracle:db.example:wan",
         "DB: No database driver for protocol \"oracle\": the Qt SQL driver QOCI is not installed"},
        {"ado", "DB: ado:db.example:wan", "DB: No database driver for protocol \"ado\""},
        {"ASA", "DB: asa:db.example:wan", "DB: No database driver for protocol \"asa\""},
        {"postgresql9", "", "DB: No database driver for protocol \"postgresql9\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol.toStdString());
        lines.clear();
        started = false;
        answer = "1.2.3.4";
        start("[DB]\nProtocol=" + c.protocol.toUtf8() + "\nHostName=db.example\nDatabase=wan\nPassword=" +
              kPassword.toUtf8() + "\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n");
        poll();
        answer = "5.6.7.8";
        poll();
        poll();
        QStringList expected;
        if (!c.startLine.isEmpty())
            expected << c.startLine;
        expected << kCaption + ": 1.2.3.4" << c.failure << kCaption + ": 5.6.7.8" << c.failure;
        EXPECT_EQ(lines, expected);
    }
}

// The answers every recipe is run with: the first has two lines and letters beyond ASCII.
const QStringList kRecipeAnswers{"203.0.113.5<br>Zürich ✓", "198.51.100.7"};
const QStringList kRecipeStored{"203.0.113.5\r\nZürich ✓", "198.51.100.7"};

TEST(DocumentedRecipes, ReadmeAndManualPrintTheSameRecipes) {
    const QList<Recipe> readme = readmeRecipes();
    const QList<Recipe> manual = manualRecipes();
    const auto byProtocol = [](const QList<Recipe> &recipes, const QString &protocol) {
        QList<Recipe> found;
        for (const Recipe &r : recipes)
            if (r.protocol() == protocol)
                found.append(r);
        return found;
    };
    const auto normalised = [](const QString &sql) {
        QStringList statements;
        for (const QString &statement : statementsOf(sql))
            statements.append(statement.simplified().replace("( ", "(").replace(" )", ")"));
        return statements;
    };
    const QList<Recipe> manPage = manPageRecipes();
    for (const QString protocol : {"sqlite-3", "MariaDB-10", "postgresql-9"}) {
        SCOPED_TRACE(protocol.toStdString());
        const QList<Recipe> inReadme = byProtocol(readme, protocol);
        ASSERT_EQ(inReadme.size(), 1);
        const Recipe &a = inReadme.first();
        EXPECT_FALSE(a.setup.isEmpty());
        EXPECT_EQ(a.execSqls.size(), protocol == "sqlite-3" ? 1 : 2);
        for (const QList<Recipe> &other : {byProtocol(manual, protocol), byProtocol(manPage, protocol)}) {
            ASSERT_GE(other.size(), 1);
            const Recipe &b = other.first();
            SCOPED_TRACE(b.document.toStdString());
            EXPECT_EQ(normalised(a.setup), normalised(b.setup));
            EXPECT_EQ(a.execSqls, b.execSqls);
            for (const char *key : {"Protocol", "HostName", "Database", "User"})
                EXPECT_EQ(a.value(key), b.value(key)) << key;
        }
    }
    // The packaged example configuration offers the SQLite recipe's [DB] lines, commented out.
    const Recipe sqlite = byProtocol(readme, "sqlite-3").first();
    QStringList packaged;
    bool inDb = false;
    for (const QString &line : readSource("packaging/wanlog.ini").split('\n')) {
        if (line.startsWith('['))
            inDb = line == "[DB]";
        else if (inDb && line.startsWith(';') && line.contains('=') && !line.startsWith("; "))
            packaged.append(line.mid(1));
    }
    EXPECT_EQ(packaged, sqlite.ini.mid(1));
}

// Every SQLite recipe of both documents: the table and the [DB] lines as printed, the file the test's own.
TEST_F(DbChannel, SqliteRecipesRunAsPrinted) {
    int runs = 0;
    for (const Recipe &recipe : readmeRecipes() + manualRecipes() + manPageRecipes()) {
        if (recipe.protocol() != "sqlite-3")
            continue;
        for (const QString &execSql : recipe.execSqls) {
            SCOPED_TRACE((recipe.document + " " + recipe.title + ": " + execSql).toStdString());
            QFile::remove(dbPath());
            for (const QString &statement : statementsOf(recipe.setup))
                exec(statement);
            lines.clear();
            started = false;
            start(localSection(recipe, execSql, dbPath(), 0, {}));
            for (qsizetype i = 0; i < kRecipeAnswers.size(); ++i) {
                answer = kRecipeAnswers[i];
                poll();
                EXPECT_EQ(
                    query("SELECT typeof(address) || ' ' || address FROM wanip ORDER BY id DESC LIMIT 1"),
                    QStringList{"text " + kRecipeStored[i]});
            }
            ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
            EXPECT_EQ(lines[0], "DB: sqlite-3:" + dbPath());
            EXPECT_EQ(lines.filter("DB: "), QStringList{lines[0]}) << "no complaint at any change";
            monitor.reset();
            ++runs;
        }
    }
    EXPECT_EQ(runs, 4) << "the README's, the manual's, the manual's worked example and the man pages'";
}

// One MariaDB and one PostgreSQL server for all of the cases below, each with a login that has a password.
const QString kUser = "wanlog";
const QString kUserPassword = "Pa55;w}rd=x"; // the same secret that no output may show
const QString kDatabase = "wan";

struct ServerKind {
    const char *name;
    QString protocol;
    bool postgres;
    QString createTable; // an id the server counts itself and a text column
    QString readmeUpdate;
    QString readmeInsert;
    QString addressHex; // the stored text's UTF-8 bytes in capital hex, in insertion order
    QString authFailure;
    QString refused;
};

void PrintTo(const ServerKind &k, std::ostream *out) {
    *out << k.name;
}

const QString kMariaTable = "DROP TABLE IF EXISTS wanip; "
                            "CREATE TABLE wanip (id INT AUTO_INCREMENT PRIMARY KEY, address VARCHAR(255)) "
                            "CHARACTER SET utf8mb4";
const QString kMariaUpdate = "UPDATE wanip SET address = $IP$ WHERE id = 1";
const QString kMariaInsert = "INSERT INTO wanip (address) VALUES ($IP$)";
const QString kMariaHex = "SELECT HEX(address) FROM wanip ORDER BY id";

class Servers : public DbChannel, public testing::WithParamInterface<ServerKind> {
public:
    static void SetUpTestSuite() {
        mariadb = new MariaDbServer;
        postgres = new PostgresServer;
        // Side by side: the initialisation tools spend most of their time waiting.
        mariadb->begin();
        postgres->begin();
        mariadb->finish();
        postgres->finish();
        for (DbServer *server : {static_cast<DbServer *>(mariadb), static_cast<DbServer *>(postgres)})
            if (server->ok() && !server->createUser(kUser, kUserPassword, kDatabase))
                ADD_FAILURE() << server->error().toStdString();
    }

    static void TearDownTestSuite() {
        delete mariadb;
        delete postgres;
        mariadb = nullptr;
        postgres = nullptr;
    }

protected:
    void SetUp() override {
        DbChannel::SetUp();
        ASSERT_TRUE(server()->ok()) << server()->error().toStdString();
        ASSERT_TRUE(server()->admin(GetParam().createTable, kDatabase)) << server()->error().toStdString();
    }

    DbServer *server() const {
        return GetParam().postgres ? static_cast<DbServer *>(postgres) : static_cast<DbServer *>(mariadb);
    }

    QByteArray section(const QString &execSql, const QString &user = kUser,
                       const QString &password = kUserPassword) const {
        return "[DB]\nProtocol=" + GetParam().protocol.toUtf8() +
               "\nHostName=127.0.0.1\nPort=" + QByteArray::number(server()->port()) +
               "\nDatabase=" + kDatabase.toUtf8() + "\nUser=" + user.toUtf8() +
               "\nPassword=" + password.toUtf8() + "\nExecSQL=" + execSql.toUtf8() + "\n";
    }

    QString startLine() const {
        return QString("DB: %1:127.0.0.1:%2:%3")
            .arg(GetParam().protocol)
            .arg(server()->port())
            .arg(kDatabase);
    }

    QStringList stored() const {
        return server()
            ->admin(GetParam().addressHex, kDatabase)
            .value_or("?")
            .split('\n', Qt::SkipEmptyParts);
    }

    // Sessions end a moment after the client closed them.
    bool waitForSessions(int count) const {
        QDeadlineTimer deadline(10000);
        while (server()->sessionsOf(kUser) != count && !deadline.hasExpired())
            QThread::msleep(50);
        return server()->sessionsOf(kUser) == count;
    }

    static QString hex(const QString &text) { return QString::fromLatin1(text.toUtf8().toHex().toUpper()); }

    static MariaDbServer *mariadb;
    static PostgresServer *postgres;
};

MariaDbServer *Servers::mariadb = nullptr;
PostgresServer *Servers::postgres = nullptr;

TEST_P(Servers, ReadmeUpdateStoresTheAnswerAsText) {
    ASSERT_TRUE(server()->admin("INSERT INTO wanip (address) VALUES ('old')", kDatabase));
    answer = "203.0.113.5<br>Zürich ✓ 😀";
    start(section(GetParam().readmeUpdate));
    poll();
    EXPECT_EQ(lines, (QStringList{startLine(), kCaption + ": 203.0.113.5\r\nZürich ✓ 😀"}));
    // Committed while the connection is still open.
    EXPECT_EQ(stored(), QStringList{hex("203.0.113.5\r\nZürich ✓ 😀")});
    EXPECT_TRUE(dbConnected(*monitor));
    EXPECT_TRUE(waitForSessions(1));

    poll();
    EXPECT_FALSE(dbConnected(*monitor));
    EXPECT_TRUE(waitForSessions(0)) << "the next poll closes the connection";
    EXPECT_EQ(lines.size(), 2);

    answer = "198.51.100.7";
    poll();
    EXPECT_EQ(stored(), QStringList{hex("198.51.100.7")});
    EXPECT_EQ(lines.size(), 3) << lines.join('|').toStdString();
}

TEST_P(Servers, ReadmeInsertAddsOneRowPerChange) {
    start(section(GetParam().readmeInsert));
    for (const char *a : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "Ä 1"}) {
        answer = a;
        poll();
    }
    EXPECT_EQ(stored(), (QStringList{hex("192.0.2.1"), hex("192.0.2.2"), hex("Ä 1")}));
    EXPECT_EQ(lines.size(), 4) << lines.join('|').toStdString();
}

TEST_P(Servers, NoRowLineOnlyWhenTheUpdateFindsNoRow) {
    ASSERT_TRUE(server()->admin("INSERT INTO wanip (address) VALUES ('1.2.3.4')", kDatabase));
    // The row already holds the answer, as after a restart: found, so no report.
    start(section(GetParam().readmeUpdate));
    poll();
    EXPECT_EQ(lines.mid(1), QStringList{kCaption + ": 1.2.3.4"});

    lines.clear();
    started = false;
    start(section(QString(GetParam().readmeUpdate).replace("id = 1", "id = 99")));
    poll();
    EXPECT_EQ(lines.mid(1), (QStringList{kCaption + ": 1.2.3.4", kNoRow}));
}

TEST_P(Servers, WrongPasswordIsOneLinePerChange) {
    start(section(GetParam().readmeInsert, kUser, "not-the-password"));
    poll();
    answer = "5.6.7.8";
    poll();
    ASSERT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[1], kCaption + ": 1.2.3.4");
    EXPECT_TRUE(lines[2].startsWith("DB: ") && lines[2].contains(GetParam().authFailure))
        << lines[2].toStdString();
    EXPECT_EQ(lines[3], kCaption + ": 5.6.7.8");
    EXPECT_EQ(lines[4], lines[2]);
    EXPECT_TRUE(monitor->lastPollOk());
    EXPECT_EQ(stored(), QStringList{});
}

TEST_P(Servers, UserNamedLikeThePasswordIsNotShown) {
    // The server names the refused user in its text; here that name is the password.
    start(section(GetParam().readmeInsert, kUserPassword, kUserPassword));
    poll();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[2].contains(GetParam().authFailure)) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains("*****")) << lines[2].toStdString();
    // TearDown checks that the secret appears in no line and no message.
}

TEST_P(Servers, StoppedServerIsOneLinePerChangeAndThePollGoesOn) {
    start(section(GetParam().readmeInsert));
    poll();
    EXPECT_EQ(stored(), QStringList{hex("1.2.3.4")});
    ASSERT_TRUE(server()->stop());
    answer = "5.6.7.8";
    poll();
    answer = "9.9.9.9";
    poll();
    const bool restarted = server()->restart();
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[2], kCaption + ": 5.6.7.8");
    EXPECT_TRUE(lines[3].startsWith("DB: ") && lines[3].contains(GetParam().refused))
        << lines[3].toStdString();
    EXPECT_EQ(lines[4], kCaption + ": 9.9.9.9");
    EXPECT_EQ(lines[5], lines[3]);
    EXPECT_TRUE(monitor->lastPollOk());
    ASSERT_TRUE(restarted) << server()->error().toStdString();

    // Back up: the next change is written again.
    answer = "1.1.1.1";
    poll();
    EXPECT_EQ(stored(), (QStringList{hex("1.2.3.4"), hex("1.1.1.1")}));
}

// The recipes for this server in both documents, run as printed: the table made by the login Wanlog uses,
// and two changes of the answer.
TEST_P(Servers, RecipesRunAsPrinted) {
    int runs = 0;
    for (const Recipe &recipe : readmeRecipes() + manualRecipes() + manPageRecipes()) {
        // The MariaDB recipe is the MySQL one too; there, only the protocol differs.
        const QString printed = GetParam().protocol == "mysql-5" ? "MariaDB-10" : GetParam().protocol;
        if (recipe.protocol() != printed)
            continue;
        for (const QString &execSql : recipe.execSqls) {
            SCOPED_TRACE((recipe.document + " " + recipe.title + ": " + execSql).toStdString());
            ASSERT_TRUE(server()->admin("DROP TABLE IF EXISTS wanip", kDatabase))
                << server()->error().toStdString();
            {
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(GetParam().postgres ? "QPSQL" : "QMARIADB", "recipe");
                db.setHostName("127.0.0.1");
                db.setPort(server()->port());
                db.setDatabaseName(recipe.value("Database"));
                db.setUserName(recipe.value("User"));
                db.setPassword(kUserPassword);
                ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
                for (const QString &statement : statementsOf(recipe.setup)) {
                    QSqlQuery q(db);
                    EXPECT_TRUE(q.exec(statement))
                        << statement.toStdString() << ": " << q.lastError().text().toStdString();
                }
            }
            QSqlDatabase::removeDatabase("recipe");
            const auto rows = [this] {
                return server()->admin("SELECT COUNT(*) FROM wanip", kDatabase).value_or("?").trimmed();
            };
            const QString rowsBefore = rows();

            lines.clear();
            started = false;
            start(localSection(recipe, execSql, {}, server()->port(), kUserPassword, GetParam().protocol));
            for (qsizetype i = 0; i < kRecipeAnswers.size(); ++i) {
                answer = kRecipeAnswers[i];
                poll();
                EXPECT_EQ(server()
                              ->admin(GetParam().addressHex + " DESC LIMIT 1", kDatabase)
                              .value_or("?")
                              .trimmed(),
                          hex(kRecipeStored[i]));
            }
            ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
            EXPECT_EQ(lines[0], startLine());
            EXPECT_EQ(lines.filter("DB: "), QStringList{lines[0]}) << "no complaint at any change";
            const bool update = execSql.startsWith("UPDATE ");
            EXPECT_EQ(rows(), update ? rowsBefore : QString::number(rowsBefore.toInt() + 2));
            monitor.reset();
            ++runs;
        }
    }
    EXPECT_EQ(runs, 6) << "UPDATE and INSERT, in the README, the manual and the man pages";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Servers,
    testing::Values(
        ServerKind{"mariadb", "MariaDB-10", false, kMariaTable, kMariaUpdate, kMariaInsert, kMariaHex,
                   "Access denied for user", "Can't connect to server on '127.0.0.1'"},
        ServerKind{"mysql_driver_on_mariadb", "mysql-5", false, kMariaTable, kMariaUpdate, kMariaInsert,
                   kMariaHex, "Access denied for user", "Can't connect to server on '127.0.0.1'"},
        ServerKind{
            "postgresql", "postgresql-9", true,
            "DROP TABLE IF EXISTS wanip; "
            "CREATE TABLE wanip (id int GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, address text); "
            "ALTER TABLE wanip OWNER TO wanlog",
            "UPDATE wanip SET address = convert_from(substring(varbit_send($IP$) FROM 5), 'UTF8') WHERE id = "
            "1",
            "INSERT INTO wanip (address) VALUES (convert_from(substring(varbit_send($IP$) FROM 5), 'UTF8'))",
            "SELECT upper(encode(convert_to(address, 'UTF8'), 'hex')) FROM wanip ORDER BY id",
            "password authentication failed for user", "Connection refused"}),
    [](const testing::TestParamInfo<ServerKind> &info) { return std::string(info.param.name); });

} // namespace
