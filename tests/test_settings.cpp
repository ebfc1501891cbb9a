#include "app/ini_file.h"
#include "app/monitor.h"
#include "app/settings.h"
#include "app/tls_detect.h"

#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

using namespace wanlog;

namespace {

struct Loaded {
    MonitorSettings settings;
    DbConnectionSettings db;
    QStringList report;
};

Loaded load(const QByteArray &file, bool ssl = true) {
    Loaded l;
    l.report = applyConfiguration(IniFile::parse(file), ssl, l.settings, l.db);
    return l;
}

TEST(Settings, IntervalClamps) {
    const struct {
        const char *file;
        qint32 seconds;
    } cases[] = {
        {"[Prog]\nIntervall=5", 10},  {"[Prog]\nIntervall=100000", 3600}, {"[Prog]\nIntervall=-1", 10},
        {"[Prog]\nIntervall=", 60},   {"[Prog]\nIntervall=abc", 60},      {"[Other]\nx=1", 60},
        {"[Prog]\nIntervall=10", 10}, {"[Prog]\nIntervall=3600", 3600},   {"[prog]\nintervall=120", 120}};
    for (const auto &c : cases)
        EXPECT_EQ(load(c.file).settings.PollInterval, c.seconds) << c.file;
}

TEST(Settings, LinkValuesInLineOrderAsWritten) {
    const Loaded l =
        load("[Link]\nURL2=http://b/\n;Old=http://old/\nURL=\"https://a/x\"\nEmpty=\nurl2=ignored\n"
             "Bare=example.net/ip\n");
    EXPECT_EQ(l.settings.EndpointList,
              (QStringList{"http://b/", "https://a/x", "http://b/", "example.net/ip"}));
}

TEST(Settings, RunLine) {
    EXPECT_EQ(load("[Run]\nCmd=/usr/bin/notify me\nParam=--ip $IP$").report,
              QStringList{"Run: /usr/bin/notify me --ip $IP$"});
    EXPECT_EQ(load("[Run]\nCmd=/bin/true").report, QStringList{"Run: /bin/true "});
    EXPECT_TRUE(load("[Run]\nParam=$IP$").report.isEmpty());
}

TEST(Settings, MqttLineNeedsHostPortAndTopic) {
    const struct {
        const char *file;
        QStringList report;
    } cases[] = {
        {"[MQTT]\nHost=broker\nPort=1883\nTopic=wan/ip\nUsername=u\nPassword=secret",
         {"MQTT: broker:1883:wan/ip"}},
        {"[MQTT]\nHost=broker\nTopic=wan/ip", {}},
        {"[MQTT]\nHost=broker\nPort=0\nTopic=t", {}},
        {"[MQTT]\nHost=broker\nPort=65536\nTopic=t", {}},
        {"[MQTT]\nHost=broker\nPort=65535\nTopic=t", {"MQTT: broker:65535:t"}},
        {"[MQTT]\nPort=1\nTopic=t", {}},
        {"[MQTT]\nHost=b\nPort=1", {}},
        {"[MQTT]\nHost=fe80::1%2\nPort=1883\nTopic=a%1b", {"MQTT: fe80::1%2:1883:a%1b"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(load(c.file).report, c.report) << c.file;
    const Loaded l = load(cases[0].file);
    EXPECT_EQ(l.settings.MqttUsername, "u");
    EXPECT_EQ(l.settings.MqttPassword, "secret");
}

TEST(Settings, TelegramOnlyWithTls) {
    const QByteArray file = "[Telegram]\nToken=123:abc\nChatID=42\n";
    const Loaded with = load(file, true);
    EXPECT_EQ(with.report, QStringList{"Telegram: aktiv."});
    EXPECT_EQ(with.settings.TelegramToken, "123:abc");
    const Loaded without = load(file, false);
    EXPECT_TRUE(without.report.isEmpty());
    EXPECT_TRUE(without.settings.TelegramToken.isEmpty());
    EXPECT_TRUE(without.settings.TelegramChatID.isEmpty());
    EXPECT_TRUE(load("[Telegram]\nToken=123:abc\n").report.isEmpty());
}

TEST(Settings, TelegramApiAddress) {
    const QByteArray keys = "[Telegram]\nToken=123:abc\nChatID=42\n";
    const struct {
        QByteArray file;
        bool ssl;
        QString api; // empty: no usable address
        bool active;
    } cases[] = {
        {keys, true, QStringLiteral(WANLOG_TELEGRAM_API), true},
        {keys + "Api=\n", true, QStringLiteral(WANLOG_TELEGRAM_API), true},
        {keys + "Api=https://bots.example:8443/\n", true, "https://bots.example:8443", true},
        {keys + "api=\"https://bots.example/x\"\n", true, "https://bots.example/x", true},
        {keys + "Api=http://bots.example\n", true, "", false},
        {keys + "Api=https://bots.example\n", false, "", false},
    };
    for (const auto &c : cases) {
        const Loaded l = load(c.file, c.ssl);
        EXPECT_EQ(l.settings.TelegramApi, c.api) << c.file.toStdString();
        EXPECT_EQ(l.report.contains("Telegram: aktiv."), c.active) << c.file.toStdString();
    }
}

TEST(Settings, DatabaseArming) {
    const QByteArray update = "ExecSQL=UPDATE t SET ip=$IP$\n";
    const struct {
        QByteArray file;
        const char *protocol; // after start-up; empty: disarmed
        QStringList report;
    } cases[] = {
        {"[DB]\nProtocol=SQLITE-3\nDatabase=/var/lib/w.db\n" + update,
         "sqlite-3",
         {"DB: sqlite-3:/var/lib/w.db"}},
        {"[DB]\nProtocol=MariaDB-10\nDatabase=w\n" + update, "", {}},
        {"[DB]\nProtocol=mariadb-10\nHostName=db\nPort=3306\nDatabase=w\nUser=u\nPassword=p\n" + update,
         "MariaDB-10",
         {"DB: MariaDB-10:db:3306:w"}},
        {"[DB]\nProtocol=postgresql-9\nHostName=db\nPort=0\nDatabase=w\n" + update,
         "postgresql-9",
         {"DB: postgresql-9:db:w"}},
        {"[DB]\nProtocol=sqlite-3\n" + update, "", {}},
        {"[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=update t set a=1\n", "sqlite-3", {"DB: sqlite-3:w"}},
        {"[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=   INSERT INTO t VALUES($IP$)\n",
         "sqlite-3",
         {"DB: sqlite-3:w"}},
        {"[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=UPDATE\n", "", {}},
        {"[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=UPDATE\tt set a=1\n", "", {}},
        {"[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=DELETE FROM t\n", "", {}},
        {"[DB]\nProtocol=sqlite-3\nDatabase=C:\\data\\w.db\n" + update,
         "sqlite-3",
         {"DB: sqlite-3:\"C:\\data\\w.db\""}},
        {"[DB]\nProtocol=sqlite-3\nHostName=h:1\nDatabase=a\"b\n" + update,
         "sqlite-3",
         {"DB: sqlite-3:\"h:1\":\"a\"\"b\""}},
        {"[DB]\nProtocol=nosuchdb\nDatabase=w\n" + update, "nosuchdb", {}},
    };
    for (const auto &c : cases) {
        const Loaded l = load(c.file);
        EXPECT_EQ(l.db.Protocol, QString::fromUtf8(c.protocol)) << c.file.constData();
        EXPECT_EQ(l.report, c.report) << c.file.constData();
    }
}

TEST(Settings, DatabaseKeysReachTheConnection) {
    const Loaded l =
        load("[DB]\nProtocol=postgresql-9\nHostName=db.lan\nPort=5433\nDatabase=w\nUser=wan\n"
             "Password=s3cret\nLibraryLocation=/usr/lib/libpq.so.5\nExecSQL=UPDATE t SET a=$IP$\n");
    EXPECT_EQ(l.db.HostName, "db.lan");
    EXPECT_EQ(l.db.Port, 5433);
    EXPECT_EQ(l.db.Database, "w");
    EXPECT_EQ(l.db.User, "wan");
    EXPECT_EQ(l.db.Password, "s3cret");
    EXPECT_EQ(l.db.LibraryLocation, "/usr/lib/libpq.so.5");
}

TEST(Settings, UnknownProtocolReadsNoOtherKey) {
    const Loaded l = load("[DB]\nProtocol=x\nHostName=h\nDatabase=d\nExecSQL=UPDATE t SET a=1\n");
    EXPECT_TRUE(l.db.HostName.isEmpty());
    EXPECT_TRUE(l.db.Database.isEmpty());
    EXPECT_TRUE(l.settings.DbExecSQL.isEmpty());
}

TEST(Settings, QuotedPlaceholderLosesItsQuotesOnlyWhenArmed) {
    const Loaded armed = load("[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=  UPDATE t SET ip=\"$IP$\", "
                              "raw=$IP$, x='\"$ip$\"'  \n");
    EXPECT_EQ(armed.settings.DbExecSQL, "UPDATE t SET ip=$IP$, raw=$IP$, x='\"$ip$\"'");
    const Loaded disarmed = load("[DB]\nProtocol=sqlite-3\nExecSQL=UPDATE t SET ip=\"$IP$\"\n");
    EXPECT_EQ(disarmed.settings.DbExecSQL, "UPDATE t SET ip=\"$IP$\"");
}

TEST(Settings, ReportNeverShowsSecrets) {
    const Loaded l =
        load("[Run]\nCmd=/bin/x\n[MQTT]\nHost=h\nPort=1\nTopic=t\nUsername=mqttuser\nPassword=mqttpw\n"
             "[Telegram]\nToken=tgtoken\nChatID=1\n"
             "[DB]\nProtocol=MariaDB-10\nHostName=h\nDatabase=d\nUser=dbuser\nPassword=dbpw\n"
             "ExecSQL=UPDATE secret_table SET a=$IP$\n");
    ASSERT_EQ(l.report.size(), 4);
    const QString all = l.report.join(u'\n');
    for (const char *secret : {"mqttuser", "mqttpw", "tgtoken", "dbuser", "dbpw", "secret_table"})
        EXPECT_FALSE(all.contains(QString::fromUtf8(secret))) << secret;
}

// A configuration check names each value that falls back or is clamped and each channel left off.
TEST(Settings, WarningsNameFallbacksAndChannelsLeftOff) {
    const QByteArray armedDb = "[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=UPDATE t SET a=$IP$\n";
    const struct {
        QByteArray file;
        bool ssl;
        QStringList warnings;
    } cases[] = {
        {"", true, {}},
        {"[Prog]\nIntervall=60\n[Link]\nA=http://a/\n[Run]\nCmd=/bin/true\n"
         "[MQTT]\nHost=h\nPort=1883\nTopic=t\n[Telegram]\nToken=1:x\nChatID=2\n" +
             armedDb,
         true,
         {}},
        {"[Prog]\nIntervall=5\n", true, {"[Prog] Intervall 5 is outside 10 to 3600; 10 seconds are used"}},
        {"[Prog]\nIntervall=100000\n",
         true,
         {"[Prog] Intervall 100000 is outside 10 to 3600; 3600 seconds are used"}},
        {"[Prog]\nIntervall=1m\n", true, {"[Prog] Intervall '1m' is not a whole number; 60 is used"}},
        {"[Prog]\nIntervall=\n", true, {"[Prog] Intervall '' is not a whole number; 60 is used"}},
        {"[Link]\nA=\n;B=\n", true, {"[Link] A is empty and not asked"}},
        {"[Run]\nParam=$IP$\n", true, {"program launch off: [Run] Cmd is empty"}},
        {"[MQTT]\nHost=h\nTopic=t\n", true, {"MQTT off: [MQTT] Port 0 is not in 1 to 65535"}},
        {"[MQTT]\nHost=h\nPort=x\nTopic=t\n",
         true,
         {"[MQTT] Port 'x' is not a whole number; 0 is used",
          "MQTT off: [MQTT] Port 0 is not in 1 to 65535"}},
        {"[MQTT]\nPort=65536\n",
         true,
         {"MQTT off: [MQTT] Host is empty", "MQTT off: [MQTT] Port 65536 is not in 1 to 65535",
          "MQTT off: [MQTT] Topic is empty"}},
        {"[Telegram]\nToken=1:x\n", true, {"Telegram off: [Telegram] ChatID is empty"}},
        {"[Telegram]\nChatID=2\n", true, {"Telegram off: [Telegram] Token is empty"}},
        {"[Telegram]\nToken=1:x\nChatID=2\nApi=http://bots.example\n",
         true,
         {"Telegram off: [Telegram] Api 'http://bots.example' is no https:// address with a host"}},
        {"[Telegram]\nToken=1:x\nChatID=2\n",
         false,
         {"Telegram off: TLS (OpenSSL 3) is not available, [Telegram] is not read"}},
        {"[DB]\nProtocol=mssql\n",
         true,
         {"DB off: [DB] Protocol 'mssql' is none of " + DbProtocols().join(", ")}},
        {"[DB]\nProtocol=sqlite-3\nPort=abc\nDatabase=w\nExecSQL=UPDATE t SET a=1\n",
         true,
         {"[DB] Port 'abc' is not a whole number; 0 is used"}},
        {"[DB]\nProtocol=MariaDB-10\nExecSQL=DELETE FROM secret_table\n",
         true,
         {"DB off: [DB] Database is empty",
          "DB off: [DB] ExecSQL does not begin with \"UPDATE \" or \"INSERT \"",
          "DB off: [DB] HostName is empty, which only sqlite-3 allows"}},
    };
    for (const auto &c : cases) {
        Loaded l;
        QStringList warnings;
        l.report = applyConfiguration(IniFile::parse(c.file), c.ssl, l.settings, l.db, &warnings);
        EXPECT_EQ(warnings, c.warnings) << c.file.constData();
        EXPECT_EQ(l.report, load(c.file, c.ssl).report) << "warnings change nothing else";
    }
}

TEST(Settings, IniPathBesideProgram) {
    EXPECT_EQ(iniPathForProgram("/opt/wanlog/wanlog"), "/opt/wanlog/wanlog.ini");
    EXPECT_EQ(iniPathForProgram("C:/Tools/monitor.exe"), "C:/Tools/monitor.ini");
    EXPECT_EQ(iniPathForProgram("/opt/a.b/wanlog"), "/opt/a.b/wanlog.ini");
    EXPECT_EQ(iniPathForProgram("/opt/wanlog/wanlog.x86.bin"), "/opt/wanlog/wanlog.x86.ini");
}

TEST(Settings, BuiltInEndpointsFollowTls) {
    const QStringList https = builtInEndpoints(true);
    ASSERT_EQ(https.size(), 4);
    EXPECT_TRUE(https[0].startsWith("https://") && https[0].endsWith("/wanlog.php"));
    EXPECT_TRUE(https[1].endsWith("/ip") && https[2].endsWith("/plain") && https[3].endsWith("/ip"));
    for (const QString &url : builtInEndpoints(false))
        EXPECT_TRUE(url.startsWith("http://")) << url.toStdString();
}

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
        monitor = std::make_unique<Monitor>(iniPath, options);
        monitor->setFetcher([this](const HttpRequest &r) {
            asked.append(r.url);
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
};

TEST_F(StartUp, NoFileKeepsDesignedIntervalAndBuiltInEndpoints) {
    const QStringList lines = run(dir.filePath("missing.ini"), true);
    EXPECT_EQ(lines, (QStringList{"SSL: OpenSSL 3.0.99 test", "E: Keine Internetverbindung."}));
    EXPECT_EQ(monitor->timer().interval(), 15000);
    EXPECT_TRUE(monitor->timer().isActive());
    EXPECT_EQ(monitor->settings().EndpointList, builtInEndpoints(true));
    EXPECT_EQ(asked, builtInEndpoints(true)) << "the first poll runs at once";
}

TEST_F(StartUp, FileSetsIntervalReportsAndPutsBuiltInsLast) {
    const QByteArray file = "[Prog]\nIntervall=5\n[Link]\nA=http://127.0.0.1:1/\n[Run]\nCmd=/bin/true\n";
    const QStringList lines = run(dir.filePath("w.ini"), false, &file);
    EXPECT_EQ(lines, (QStringList{"Run: /bin/true ", "E: Keine Internetverbindung."}));
    EXPECT_EQ(monitor->timer().interval(), 10000);
    EXPECT_EQ(monitor->settings().EndpointList, QStringList{"http://127.0.0.1:1/"} + builtInEndpoints(false));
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

TEST(TlsDetection, FindsTheSystemLibraries) {
    const TlsLibraries tls;
    ASSERT_TRUE(tls.available());
    EXPECT_TRUE(tls.versionText().startsWith("OpenSSL 3")) << tls.versionText().toStdString();
}

TEST(TlsDetection, MissingLibraryMeansNoTls) {
    const TlsLibraries noSsl("libcrypto.so.3", "libssl-missing.so.3");
    EXPECT_FALSE(noSsl.available());
    EXPECT_TRUE(noSsl.versionText().isEmpty());
    const TlsLibraries noCrypto("libcrypto-missing.so.3", "libssl.so.3");
    EXPECT_FALSE(noCrypto.available());
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
