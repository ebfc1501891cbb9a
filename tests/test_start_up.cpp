#include "core/config_check.h"
#include "core/config_location.h"
#include "core/guarded_application.h"
#include "core/monitor.h"
#include "core/settings.h"

#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <functional>
#include <stdexcept>

using namespace wanlog;

namespace {

// --- The start-up sequence as the monitor runs it ------------------------------------------------------

class StartUp : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QStringList run(const QString &iniPath, bool ssl, const QByteArray *file = nullptr) {
        if (file) {
            QFile f(iniPath);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*file);
        }
        MonitorOptions options;
        options.sslAvailable = ssl;
        options.sslVersion = "OpenSSL 3.0.99 test";
        options.dailyLogFolder = dir.path();
        options.missingConfigurationLine = missingLine;
        monitor = std::make_unique<Monitor>(iniPath, options);
        monitor->setFetcher([this](const HttpRequest &r) {
            asked.append(r.url);
            families.append(r.family);
            return HttpResult{};
        });
        QStringList lines;
        QObject::connect(monitor.get(), &Monitor::activityLine,
                         [&lines](const QString &l) { lines.append(l); });
        monitor->guarded([this] { monitor->FormShow(); });
        return lines;
    }

    QTemporaryDir dir;
    std::unique_ptr<Monitor> monitor;
    QStringList asked;
    QList<IpFamily> families;
    QString missingLine;
};

TEST_F(StartUp, NoFileKeepsDesignedIntervalAndBuiltInEndpoints) {
    const QStringList lines = run(dir.filePath("missing.ini"), true);
    EXPECT_EQ(lines, (QStringList{"SSL: OpenSSL 3.0.99 test", "E: Keine Internetverbindung."}));
    EXPECT_EQ(monitor->timer().interval(), 15000);
    EXPECT_TRUE(monitor->timer().isActive());
    EXPECT_EQ(monitor->settings().EndpointList, builtInEndpoints(true));
    EXPECT_EQ(asked, builtInEndpoints(true)) << "the first poll runs at once";
}

TEST_F(StartUp, MissingFileLineFollowsTheReportOnlyWhenNoFileWasRead) {
    const QString line =
        missingConfigurationLine({"/usr/bin/wanlog.ini", "/home/a/.config/wanlog/wanlog.ini"});
    EXPECT_EQ(line,
              "INI: Keine Datei gefunden, gesucht: /usr/bin/wanlog.ini, /home/a/.config/wanlog/wanlog.ini");
    missingLine = line;
    EXPECT_EQ(run(dir.filePath("missing.ini"), true),
              (QStringList{"SSL: OpenSSL 3.0.99 test", line, "E: Keine Internetverbindung."}));
    const QByteArray file = "[Run]\nCmd=/bin/true\n";
    EXPECT_EQ(run(dir.filePath("w.ini"), true, &file),
              (QStringList{"SSL: OpenSSL 3.0.99 test", "Run: /bin/true ", "E: Keine Internetverbindung."}));
}

TEST_F(StartUp, FileSetsIntervalReportsAndPutsBuiltInsLast) {
    const QByteArray file = "[Prog]\nIntervall=5\n[Link]\nA=http://127.0.0.1:1/\n[Run]\nCmd=/bin/true\n";
    const QStringList lines = run(dir.filePath("w.ini"), false, &file);
    EXPECT_EQ(lines, (QStringList{"Run: /bin/true ", "E: Keine Internetverbindung."}));
    EXPECT_EQ(monitor->timer().interval(), 10000);
    EXPECT_EQ(monitor->settings().EndpointList, QStringList{"http://127.0.0.1:1/"} + builtInEndpoints(false));
}

// The family set is the report's second line, after TLS, and every endpoint the poll asks, the built-in
// ones with their IPv6 host included, is asked over it.
TEST_F(StartUp, IpVersionIsReportedAndHoldsForEveryEndpoint) {
    const struct {
        QByteArray version;
        IpFamily family;
        QStringList report;
    } cases[] = {
        {"6", IpFamily::V6, {"SSL: OpenSSL 3.0.99 test", "IP: IPv6"}},
        {"4", IpFamily::V4, {"SSL: OpenSSL 3.0.99 test", "IP: IPv4"}},
        {"", IpFamily::Any, {"SSL: OpenSSL 3.0.99 test"}},
        {"v6", IpFamily::Any, {"SSL: OpenSSL 3.0.99 test"}},
    };
    for (const auto &c : cases) {
        asked.clear();
        families.clear();
        const QByteArray file = "[Prog]\nIPVersion=" + c.version + "\n[Link]\nA=http://127.0.0.1:1/\n";
        const QStringList lines = run(dir.filePath("w.ini"), true, &file);
        EXPECT_EQ(lines, c.report + QStringList{"E: Keine Internetverbindung."}) << c.version.constData();
        const QStringList expected = QStringList{"http://127.0.0.1:1/"} + builtInEndpoints(true, c.family);
        EXPECT_EQ(asked, expected) << c.version.constData();
        EXPECT_EQ(families, QList<IpFamily>(expected.size(), c.family)) << c.version.constData();
    }
}

// [Prog] BuiltIn=0 keeps the address from the built-in endpoints' operators: a poll in which the own
// endpoint fails asks nobody else, the check lists the own endpoint alone, and a reload that switches them
// off or on again is heard at the next poll. Every request the monitor makes goes through the fetcher.
TEST_F(StartUp, BuiltInZeroAsksTheOwnEndpointsAlone) {
    const QString own = "http://127.0.0.1:1/own";
    const struct {
        QByteArray builtIn; // the [Prog] line; empty: none
        IpFamily family;
        bool builtInsAsked;
    } cases[] = {
        {"BuiltIn=0", IpFamily::Any, false},  {"BuiltIn=0\nIPVersion=6", IpFamily::V6, false},
        {"BuiltIn=1", IpFamily::Any, true},   {"", IpFamily::Any, true},
        {"BuiltIn=off", IpFamily::Any, true}, {"BuiltIn=1\nIPVersion=6", IpFamily::V6, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.builtIn.constData());
        asked.clear();
        const QByteArray file = "[Prog]\n" + c.builtIn + "\n[Link]\nOwn=" + own.toUtf8() + "\n";
        const QStringList lines = run(dir.filePath("w.ini"), true, &file);
        EXPECT_EQ(lines.last(), "E: Keine Internetverbindung.");
        const QStringList expected =
            QStringList{own} + (c.builtInsAsked ? builtInEndpoints(true, c.family) : QStringList{});
        EXPECT_EQ(asked, expected) << "every request of the poll";
        EXPECT_EQ(checkConfiguration(dir.filePath("w.ini"), true, "OpenSSL 3.0.99 test").endpoints, expected);
    }

    // Switched off by a reload, and on again.
    const QByteArray on = "[Link]\nOwn=" + own.toUtf8() + "\n";
    run(dir.filePath("w.ini"), true, &on);
    // run()'s own list of lines is gone.
    QObject::disconnect(monitor.get(), &Monitor::activityLine, nullptr, nullptr);
    for (const bool builtIn : {false, true}) {
        QFile f(dir.filePath("w.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write((builtIn ? "[Prog]\nBuiltIn=1\n" : "[Prog]\nBuiltIn=0\n") + on);
        f.close();
        asked.clear();
        // A reload polls at once only 10 s after the poll before; its timer is not waited for here.
        monitor->guarded([this] { monitor->reload(); });
        EXPECT_EQ(monitor->reloadProblem(), "");
        monitor->guarded([this] { monitor->Timer1Timer(); });
        EXPECT_EQ(asked, QStringList{own} + (builtIn ? builtInEndpoints(true) : QStringList{})) << builtIn;
    }
}

// A reload refused (the file gone) says why until one applies: the next good reload leaves no problem.
TEST_F(StartUp, AReloadThatAppliesEndsTheProblemOfOneRefused) {
    const QByteArray file = "[Link]\nOwn=http://127.0.0.1:1/own\n";
    run(dir.filePath("w.ini"), true, &file);
    // run()'s own list of lines is gone.
    QObject::disconnect(monitor.get(), &Monitor::activityLine, nullptr, nullptr);
    QStringList lines;
    QObject::connect(monitor.get(), &Monitor::activityLine, [&lines](const QString &l) { lines.append(l); });
    int reloaded = 0;
    QObject::connect(monitor.get(), &Monitor::reloaded, [&reloaded] { ++reloaded; });

    ASSERT_TRUE(QFile::remove(dir.filePath("w.ini")));
    monitor->guarded([this] { monitor->reload(); });
    EXPECT_EQ(reloaded, 1);
    EXPECT_TRUE(monitor->reloadProblem().contains("No such file or directory"))
        << monitor->reloadProblem().toStdString();
    EXPECT_EQ(lines.filter("E: Einstellungen nicht neu geladen").size(), 1) << lines.join('|').toStdString();

    QFile f(dir.filePath("w.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(file);
    f.close();
    monitor->guarded([this] { monitor->reload(); });
    EXPECT_EQ(reloaded, 2);
    EXPECT_EQ(monitor->reloadProblem(), "");
    EXPECT_EQ(lines.filter("E: Einstellungen nicht neu geladen").size(), 1) << lines.join('|').toStdString();
}

TEST_F(StartUp, UnreadableFileBecomesErrorLineAndTimerRuns) {
    // A folder where the file should be: it exists, yet it can't be read as a file.
    ASSERT_TRUE(QDir(dir.path()).mkdir("w.ini"));
    const QStringList lines = run(dir.filePath("w.ini"), false);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("E: ")) << lines[0].toStdString();
    EXPECT_TRUE(monitor->timer().isActive());
    EXPECT_TRUE(monitor->settings().EndpointList.isEmpty());
    EXPECT_TRUE(asked.isEmpty()) << "no poll runs at once after a failed start-up";
}

// The window, the headless run and the check start alike: the check's report is the run's, line for line.
TEST_F(StartUp, TheCheckReportsWhatTheRunReports) {
    const QByteArray all = "[Prog]\nIntervall=20\n[Link]\nA=http://127.0.0.1:1/\n"
                           "[DB]\nProtocol=sqlite-3\nDatabase=/tmp/w.db\nExecSQL=UPDATE t SET a=$IP$\n"
                           "[Telegram]\nToken=1:x\nChatID=2\n[MQTT]\nHost=h\nPort=1883\nTopic=t\n"
                           "[Run]\nCmd=/bin/true\nParam=$IP$\n[Health]\nUrl=http://127.0.0.1:1/hc/id\n";
    const struct {
        QByteArray file; // empty: no file
        bool ssl;
        QStringList report;
    } cases[] = {
        {all,
         true,
         {"SSL: OpenSSL 3.0.99 test", "Run: /bin/true $IP$", "MQTT: h:1883:t", "Telegram: aktiv.",
          "DB: sqlite-3:/tmp/w.db", "Health: aktiv."}},
        {all, false, {"Run: /bin/true $IP$", "MQTT: h:1883:t", "DB: sqlite-3:/tmp/w.db", "Health: aktiv."}},
        {"[Prog]\nIntervall=30\n", true, {"SSL: OpenSSL 3.0.99 test"}},
        {"", true, {"SSL: OpenSSL 3.0.99 test"}},
    };
    for (const auto &c : cases) {
        const QString path = dir.filePath(c.file.isEmpty() ? "none.ini" : "w.ini");
        QStringList lines = run(path, c.ssl, c.file.isEmpty() ? nullptr : &c.file);
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.takeLast(), "E: Keine Internetverbindung.") << "the first poll follows the report";
        EXPECT_EQ(lines, c.report) << c.file.constData();
        const ConfigurationCheck check = checkConfiguration(path, c.ssl, "OpenSSL 3.0.99 test");
        EXPECT_EQ(check.report, c.report) << c.file.constData();
        EXPECT_EQ(check.endpoints, monitor->settings().EndpointList) << c.file.constData();
        EXPECT_EQ(check.endpoints, asked) << "a poll asks what the check lists, in its order";
        asked.clear();
    }
}

// A check of a file already read looks at nothing but that reading: the file on the disk, replaced since,
// lends it neither a report line, an endpoint nor a warning (the quoted Param is seen in the lines as read).
TEST_F(StartUp, TheCheckOfAFileReadTakesNothingFromTheFileReplacedSince) {
    const QByteArray read = "[Link]\nA=http://127.0.0.1:1/read\n[Run]\nCmd=/bin/true\nParam=\"a b\"\n";
    const QByteArray since = "[Link]\nA=http://127.0.0.1:1/since\n[MQTT]\nHost=h\nTopic=t\n";
    QFile f(dir.filePath("w.ini"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(read);
    f.close();
    const ConfigurationCheck whole = checkConfiguration(f.fileName(), true, "OpenSSL 3.0.99 test");
    ASSERT_TRUE(whole.report.contains("Run: /bin/true a b")) << whole.report.join('|').toStdString();
    ASSERT_EQ(whole.warnings.filter("[Run] Param begins and ends with a quote").size(), 1)
        << whole.warnings.join('|').toStdString();

    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(since);
    f.close();
    const CheckedFile file{read, IniFile::parse(read)};
    const ConfigurationCheck check = checkConfiguration(f.fileName(), &file, true, "OpenSSL 3.0.99 test");
    EXPECT_EQ(check.file, f.fileName());
    EXPECT_EQ(check.report, whole.report);
    EXPECT_EQ(check.endpoints, whole.endpoints);
    EXPECT_EQ(check.warnings, whole.warnings);
}

// --- The order in which a change reaches the channels ---------------------------------------------------

// Every channel armed against real parts where they can be had without a server: a SQLite file, a program,
// a broker port that refuses. The trace tells each channel's work the moment it is done, on this thread.
TEST(ChannelOrder, AnswerGoesToMqttTelegramDatabaseAndTheLaunchComesBeforeTheDailyLine) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dbFile = dir.filePath("wan.db");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "order-setup");
        db.setDatabaseName(dbFile);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("CREATE TABLE t (a BLOB)"));
        ASSERT_TRUE(QSqlQuery(db).exec("INSERT INTO t VALUES (NULL)"));
        db.close();
    }
    QSqlDatabase::removeDatabase("order-setup");
    const test::RefusingPort broker;
    ASSERT_NE(broker.port(), 0);
    const QString ini = dir.filePath("w.ini");
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "[Link]\nA=http://endpoint.invalid/\n[Run]\nCmd=/bin/true\n[MQTT]\nHost=127.0.0.1\nPort=" +
        QByteArray::number(broker.port()) +
        "\nTopic=t\n[Telegram]\nToken=1:x\nChatID=2\nApi=https://api.invalid\n[DB]\nProtocol=sqlite-3\n"
        "Database=" +
        dbFile.toUtf8() + "\nExecSQL=UPDATE t SET a=$IP$\n");
    file.close();

    const QString logFolder = dir.filePath("log");
    ASSERT_TRUE(QDir().mkpath(logFolder));
    const auto dailyLines = [&logFolder] { return !QDir(logFolder).entryList(QDir::Files).isEmpty(); };
    const test::FakeClock clock;
    QStringList order;
    bool dailyLineBeforeLaunch = false;
    MonitorOptions options;
    options.clock = &clock;
    options.sslAvailable = true;
    options.dailyLogFolder = logFolder;
    options.trace = [&](const QString &text) {
        const QString channel = text.section(u':', 0, 0);
        if (order.isEmpty() || order.last() != channel)
            order.append(channel);
        if (text.startsWith("Run: started"))
            dailyLineBeforeLaunch = dailyLines();
    };
    Monitor monitor(ini, options);
    monitor.setFetcher([](const HttpRequest &request) {
        HttpResult result;
        result.ok = true;
        result.status = 200;
        result.body = request.url.contains("api.invalid") ? "{\"ok\":true}" : "1.2.3.4\n";
        return result;
    });
    QStringList lines;
    QObject::connect(&monitor, &Monitor::activityLine, [&lines](const QString &l) { lines.append(l); });
    monitor.guarded([&monitor] { monitor.FormShow(); });

    // The poll names its endpoint before any channel hears of the change.
    EXPECT_EQ(order, (QStringList{"Poll", "MQTT", "Telegram", "DB", "Run"}))
        << lines.join("\n").toStdString();
    EXPECT_FALSE(dailyLineBeforeLaunch) << "the program starts before the daily line is written";
    EXPECT_TRUE(dailyLines()) << "and the daily line follows it";
}

// The one guard of every handler Qt calls: whatever is thrown, a standard exception or anything else, comes
// out as one report, and a handler that does not throw reports nothing.
TEST(Guard, WhateverAHandlerThrowsIsOneReport) {
    const struct {
        const char *name;
        std::function<void()> handler;
        QStringList reports;
    } cases[] = {
        {"returns", [] {}, {}},
        {"standard exception",
         [] { throw std::runtime_error("Cannot write x: No space left on device"); },
         {"Cannot write x: No space left on device"}},
        {"not a standard exception", [] { throw 42; }, {"Unknown error"}},
    };
    for (const auto &c : cases) {
        QStringList reports;
        EXPECT_NO_THROW(runGuarded(c.handler, [&](const QString &message) { reports << message; })) << c.name;
        EXPECT_EQ(reports, c.reports) << c.name;
    }
}

} // namespace
