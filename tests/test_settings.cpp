#include "common/ini_file.h"
#include "core/channels.h"
#include "core/config_check.h"
#include "core/config_location.h"
#include "core/name_check.h"
#include "core/settings.h"
#include "notify/database/database_channel.h"
#include "notify/mqtt/mqtt_channel.h"
#include "notify/telegram/telegram_channel.h"

#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace wanlog;

namespace {

// What a configuration file gives the poll and each channel.
// `ssl`: whether the channels' HTTP client can speak https.
struct Loaded {
    explicit Loaded(bool ssl = true) {
        ChannelContext context;
        context.tlsAvailable = ssl;
        channels = makeChannels(context);
    }
    MonitorSettings settings;
    ChannelList channels;
    QStringList report;

    const MqttSettings &mqtt() const { return findChannel<MqttChannel>(channels)->settings(); }
    const TelegramSettings &telegram() const { return findChannel<TelegramChannel>(channels)->settings(); }
    const DbConnectionSettings &db() const { return findChannel<DatabaseChannel>(channels)->settings(); }
    QString statement() const { return findChannel<DatabaseChannel>(channels)->statement(); }
};

Loaded load(const QByteArray &file, bool ssl = true) {
    Loaded l(ssl);
    l.report = applyConfiguration(IniFile::parse(file), l.settings, l.channels);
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

TEST(Settings, NetworkEventsOnUnlessZero) {
    const struct {
        const char *file;
        bool on;
    } cases[] = {{"[Prog]\nNetworkEvents=0", false}, {"[prog]\nnetworkevents=0", false},
                 {"[Prog]\nNetworkEvents=1", true},  {"[Prog]\nNetworkEvents=", true},
                 {"[Prog]\nNetworkEvents=no", true}, {"[Other]\nNetworkEvents=0", true},
                 {"[Prog]\nIntervall=10", true}};
    for (const auto &c : cases)
        EXPECT_EQ(load(c.file).settings.networkEvents, c.on) << c.file;
    EXPECT_TRUE(MonitorSettings{}.networkEvents);
}

TEST(Settings, BuiltInOnUnlessZero) {
    const struct {
        const char *file;
        bool on;
    } cases[] = {{"[Prog]\nBuiltIn=0", false},     {"[prog]\nbuiltin=0", false},
                 {"[Prog]\nBuiltIn=\"0\"", false}, {"[Prog]\nBuiltIn=1", true},
                 {"[Prog]\nBuiltIn=", true},       {"[Prog]\nBuiltIn=no", true},
                 {"[Other]\nBuiltIn=0", true},     {"[Prog]\nIntervall=10", true}};
    for (const auto &c : cases)
        EXPECT_EQ(load(c.file).settings.builtIn, c.on) << c.file;
    EXPECT_TRUE(MonitorSettings{}.builtIn);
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
    // An updater's address with its login: the report shows who, never the password.
    EXPECT_EQ(load("[Run]\nCmd=/usr/bin/curl\nParam=-s \"https://anna:Secr3t@dyn.example/u?ip=$IP$\"").report,
              QStringList{"Run: /usr/bin/curl -s \"https://anna:*****@dyn.example/u?ip=$IP$\""});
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
    EXPECT_EQ(l.mqtt().userName, "u");
    EXPECT_EQ(l.mqtt().password, "secret");
}

TEST(Settings, TelegramOnlyWithTls) {
    const QByteArray file = "[Telegram]\nToken=123:abc\nChatID=42\n";
    const Loaded with = load(file, true);
    EXPECT_EQ(with.report, QStringList{"Telegram: aktiv."});
    EXPECT_EQ(with.telegram().token, "123:abc");
    const Loaded without = load(file, false);
    EXPECT_TRUE(without.report.isEmpty());
    EXPECT_TRUE(without.telegram().token.isEmpty());
    EXPECT_TRUE(without.telegram().chatId.isEmpty());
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
        EXPECT_EQ(l.telegram().api, c.api) << c.file.toStdString();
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
        EXPECT_EQ(l.db().Protocol, QString::fromUtf8(c.protocol)) << c.file.constData();
        EXPECT_EQ(l.report, c.report) << c.file.constData();
    }
}

TEST(Settings, DatabaseKeysReachTheConnection) {
    const Loaded l =
        load("[DB]\nProtocol=postgresql-9\nHostName=db.lan\nPort=5433\nDatabase=w\nUser=wan\n"
             "Password=s3cret\nLibraryLocation=/usr/lib/libpq.so.5\nExecSQL=UPDATE t SET a=$IP$\n");
    EXPECT_EQ(l.db().HostName, "db.lan");
    EXPECT_EQ(l.db().Port, 5433);
    EXPECT_EQ(l.db().Database, "w");
    EXPECT_EQ(l.db().User, "wan");
    EXPECT_EQ(l.db().Password, "s3cret");
    EXPECT_EQ(l.db().LibraryLocation, "/usr/lib/libpq.so.5");
}

TEST(Settings, UnknownProtocolReadsNoOtherKey) {
    const Loaded l = load("[DB]\nProtocol=x\nHostName=h\nDatabase=d\nExecSQL=UPDATE t SET a=1\n");
    EXPECT_TRUE(l.db().HostName.isEmpty());
    EXPECT_TRUE(l.db().Database.isEmpty());
    EXPECT_TRUE(l.statement().isEmpty());
}

TEST(Settings, QuotedPlaceholderLosesItsQuotesOnlyWhenArmed) {
    const Loaded armed = load("[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=  UPDATE t SET ip=\"$IP$\", "
                              "raw=$IP$, x='\"$ip$\"'  \n");
    EXPECT_EQ(armed.statement(), "UPDATE t SET ip=$IP$, raw=$IP$, x='\"$ip$\"'");
    const Loaded disarmed = load("[DB]\nProtocol=sqlite-3\nExecSQL=UPDATE t SET ip=\"$IP$\"\n");
    EXPECT_EQ(disarmed.statement(), "UPDATE t SET ip=\"$IP$\"");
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
        // Without the built-in endpoints and without one of its own, a poll has nobody to ask.
        {"[Prog]\nBuiltIn=0\n[Link]\nA=\n",
         true,
         {"[Link] A is empty and not asked", "[Prog] BuiltIn is 0 and [Link] names no endpoint: nothing is "
                                             "asked, and every poll ends without an "
                                             "answer"}},
        {"[Prog]\nBuiltIn=0\n[Link]\nA=http://a/\n", true, {}},
        {"[Prog]\nBuiltIn=x\n", true, {"[Prog] BuiltIn 'x' is not a whole number; 1 is used"}},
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
        // Sections whose keys are all empty or absent, as in the packaged example: channels left off on
        // purpose, without a word.
        {"[Run]\n[MQTT]\n[Telegram]\n[DB]\n", true, {}},
        {"[Run]\nCmd=\nParam=\"\"\n[MQTT]\nHost=\nPort=\nTopic=''\n[Telegram]\nToken=\nChatID=\nApi=\n"
         "[DB]\nProtocol=\nTimeout=\nExecSQL=\n",
         true,
         {}},
        {"[Telegram]\nToken=\n", false, {}},
        {"[Telegram]\nApi=https://bots.example\n",
         true,
         {"Telegram off: [Telegram] Token is empty", "Telegram off: [Telegram] ChatID is empty"}},
        {"[DB]\nTimeout=5\n", true, {"DB off: [DB] Protocol is empty"}},
        {"[MQTT]\nUsername=u\n",
         true,
         {"MQTT off: [MQTT] Host is empty", "MQTT off: [MQTT] Port 0 is not in 1 to 65535",
          "MQTT off: [MQTT] Topic is empty"}},
        {"[Telegram]\nToken=1:x\nChatID=2\nApi=http://anna:Secr3t@bots.example\n",
         true,
         {"Telegram off: [Telegram] Api 'http://anna:*****@bots.example' is no https:// address with a "
          "host"}},
        // The literal is complete already: quoted, the statement fails at the first change.
        {"[DB]\nProtocol=sqlite-3\nDatabase=w\nExecSQL=UPDATE t SET a = '$IP$' WHERE id = 1\n",
         true,
         {"[DB] ExecSQL has $IP$ inside single quotes; $IP$ becomes a complete hexadecimal literal (x'...') "
          "that must stand without quotes, so the statement fails at the first change: write $IP$ alone"}},
        // A scheme the poll does not speak never answers; none at all is http.
        {"[Link]\nA=htp://192.0.2.1/ip\nB=192.0.2.1/ip\nC=HTTPS://a/\nD=host:8080/ip\n"
         "E=ftp://anna:Secr3t@a/ip\n",
         true,
         {"[Link] A has the scheme 'htp', which the poll does not speak (only http and https); it can never "
          "answer",
          "[Link] E has the scheme 'ftp', which the poll does not speak (only http and https); it can never "
          "answer"}},
        {"[DB]\nProtocol=\"\"\nDatabase=w\n", true, {"DB off: [DB] Protocol is empty"}},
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
        Loaded l(c.ssl);
        QStringList warnings;
        l.report = applyConfiguration(IniFile::parse(c.file), l.settings, l.channels, &warnings);
        EXPECT_EQ(warnings, c.warnings) << c.file.constData();
        EXPECT_EQ(l.report, load(c.file, c.ssl).report) << "warnings change nothing else";
    }
}

// What only the check looks at, past the reading: a [Run] program that cannot start, and a Param whose
// enclosing quotes the reading removes before it is split. The file read is named; no warning, no file.
TEST(Settings, CheckWarnsOfALaunchThatCannotWork) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile script(dir.filePath("update.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    const QString notExecutable = dir.filePath("update.sh");
    const QString quoted = "[Run] Param begins and ends with a quote: the reading removes that pair before "
                           "Param is split into arguments, so it keeps nothing together; to keep it, enclose "
                           "the value in one more pair";
    const struct {
        QByteArray run; // the [Run] section's lines
        QStringList warnings;
    } cases[] = {
        {"Cmd=/bin/true\nParam=$IP$\n", {}},
        {"Cmd=true\nParam=--ip $IP$\n", {}}, // a bare name is looked up in PATH
        {"Cmd=/nonexistent/update-dns\n",
         {"[Run] Cmd '/nonexistent/update-dns' does not exist; the launch fails at every change of the "
          "address"}},
        {"Cmd=" + notExecutable.toUtf8() + "\n",
         {"[Run] Cmd '" + notExecutable +
          "' is not executable; the launch fails at every change of the address"}},
        {"Cmd=/tmp\n", {"[Run] Cmd '/tmp' is a folder; the launch fails at every change of the address"}},
        {"Cmd=no-such-program-wanlog\n",
         {"[Run] Cmd 'no-such-program-wanlog' is found in no folder of PATH (" +
          qEnvironmentVariable("PATH") + "); the launch fails at every change of the address"}},
        {"Cmd=/bin/echo\nParam=\"sagt \"\"Hallo\"\"\"\"\n", {quoted}},
        {"Cmd=/bin/echo\nparam = 'after reload: $IP$'\n", {quoted}},
        {"Cmd=/bin/echo\nParam=\"a\" b \"c\"\n", {quoted}},
        {"Cmd=/bin/echo\nParam=a \"b c\"\n", {}},
        {"Cmd=/bin/echo\nParam=\"\"sagt \"\"Hallo\"\"\"\"\n", {}}, // the remedy: one more pair
        {"Cmd=/bin/echo\nParam=\"\n", {}},
        {"Cmd=/bin/echo\n;Param=\"x\"\n[Link]\nParam=\"y\"\n", {}},
    };
    for (const auto &c : cases) {
        QFile ini(dir.filePath("w.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write("[Run]\n" + c.run);
        ini.close();
        const ConfigurationCheck check = checkConfiguration(ini.fileName(), true, "OpenSSL 3");
        EXPECT_EQ(check.warnings, c.warnings) << c.run.constData();
        EXPECT_EQ(check.file, ini.fileName());
    }
    const ConfigurationCheck none = checkConfiguration(dir.filePath("none.ini"), true, "OpenSSL 3");
    EXPECT_TRUE(none.file.isEmpty());
    EXPECT_EQ(none.warnings.size(), 1);
}

// [Prog] IPVersion: the family every endpoint is asked over, its report line and what a check says of it.
TEST(Settings, IpVersionPinsOneFamily) {
    const struct {
        QByteArray value; // as written after "IPVersion="; null for no such line
        IpFamily family;
        QStringList report;
        QStringList warnings;
    } cases[] = {
        {{}, IpFamily::Any, {}, {}},
        {"", IpFamily::Any, {}, {}},
        {"4", IpFamily::V4, {"IP: IPv4"}, {}},
        {"6", IpFamily::V6, {"IP: IPv6"}, {}},
        {"  6  ", IpFamily::V6, {"IP: IPv6"}, {}},
        {"\"6\"", IpFamily::V6, {"IP: IPv6"}, {}},
        {"IPv6", IpFamily::Any, {}, {"[Prog] IPVersion 'IPv6' is neither 4 nor 6; either family is asked"}},
        {"46", IpFamily::Any, {}, {"[Prog] IPVersion '46' is neither 4 nor 6; either family is asked"}},
        {"5", IpFamily::Any, {}, {"[Prog] IPVersion '5' is neither 4 nor 6; either family is asked"}},
        {"0", IpFamily::Any, {}, {"[Prog] IPVersion '0' is neither 4 nor 6; either family is asked"}},
    };
    for (const auto &c : cases) {
        const QByteArray file = "[Prog]\nIntervall=60\n" +
                                (c.value.isNull() ? QByteArray() : "ipversion=" + c.value + "\n") +
                                "[Run]\nCmd=/bin/true\n";
        Loaded l;
        QStringList warnings;
        l.report = applyConfiguration(IniFile::parse(file), l.settings, l.channels, &warnings);
        EXPECT_EQ(l.settings.ipVersion, c.family) << file.constData();
        // The family's line comes first, as [Prog] is read first.
        EXPECT_EQ(l.report, c.report + QStringList{"Run: /bin/true "}) << file.constData();
        EXPECT_EQ(warnings, c.warnings) << file.constData();
    }
}

// An endpoint written as an address of the other family can never answer under IPVersion; a name can.
TEST(Settings, CheckWarnsOfAnAddressOfTheOtherFamily) {
    const struct {
        QByteArray version;
        QByteArray url;
        QStringList warnings;
    } cases[] = {
        {"6",
         "http://192.0.2.1/",
         {"[Link] L names an IPv4 address, which IPVersion 6 never reaches; it can "
          "never answer"}},
        {"6",
         "https://anna:Secr3t@192.0.2.1:8443/ip",
         {"[Link] L names an IPv4 address, which IPVersion 6 "
          "never reaches; it can never answer"}},
        {"6",
         "192.0.2.1/ip",
         {"[Link] L names an IPv4 address, which IPVersion 6 never reaches; it can never "
          "answer"}},
        {"4",
         "http://[2001:db8::1]:8080/ip",
         {"[Link] L names an IPv6 address, which IPVersion 4 never "
          "reaches; it can never answer"}},
        {"4",
         "[::1]/ip",
         {"[Link] L names an IPv6 address, which IPVersion 4 never reaches; it can never "
          "answer"}},
        {"6", "http://[2001:db8::1]/ip", {}},
        {"4", "http://192.0.2.1/ip", {}},
        {"6", "http://dual.example/ip", {}},
        {"6", "http://192.0.2.1.example/ip", {}},
        {"", "http://192.0.2.1/ip", {}},
        {"", "http://[::1]/ip", {}},
    };
    for (const auto &c : cases) {
        const QByteArray file = "[Prog]\nIPVersion=" + c.version + "\n[Link]\nL=" + c.url + "\n";
        Loaded l;
        QStringList warnings;
        applyConfiguration(IniFile::parse(file), l.settings, l.channels, &warnings);
        EXPECT_EQ(warnings, c.warnings) << file.constData();
        EXPECT_EQ(l.settings.EndpointList, QStringList{c.url}) << "still asked, as written";
        EXPECT_FALSE(warnings.join('\n').contains("Secr3t"));
    }
}

// What a run passes over without a word, a check names: by name and line, never with a value.
TEST(Settings, CheckNamesWhatTheReadingPassesOver) {
    const struct {
        QByteArray file;
        QStringList warnings;
    } cases[] = {
        {"[Prog]\nIntervall=60\n[Link]\nA=http://a/\nB=http://b/\n[mqtt]\nhost=h\nPORT=1\nTopic=t\n"
         "[Telegram]\nApi=https://x\n[DB]\nTimeout=5\nLibraryLocation=/l\n",
         {}},
        {"[Prog]\nInterval=300\n", {"unknown key [Prog] Interval; did you mean Intervall?"}},
        {"[prog]\ninterval=300\n", {"unknown key [Prog] interval; did you mean Intervall?"}},
        {"[Telegramm]\nToken=1:secret\n", {"unknown section [Telegramm]; did you mean [Telegram]?"}},
        {"[Datenbank]\nProtocol=sqlite-3\n", {"unknown section [Datenbank]"}},
        {"[Programm]\n", {"unknown section [Programm]; did you mean [Prog]?"}},
        {"[MQTT]\nUser=bob\nPasswort=geheim\nServer=x\n",
         {"unknown key [MQTT] User; did you mean Username?",
          "unknown key [MQTT] Passwort; did you mean Password?", "unknown key [MQTT] Server"}},
        {"[DB]\nUsername=u\nHost=h\nSQL=x\n",
         {"unknown key [DB] Username; did you mean User?", "unknown key [DB] Host; did you mean HostName?",
          "unknown key [DB] SQL"}},
        {"[Run]\nCmd=/a\nX=1\nx=2\ncmd=/b\n",
         {"unknown key [Run] X", "[Run] Cmd stands twice (lines 2 and 5); the first one counts"}},
        {"[MQTT]\nPort=1\n[Prog]\nIntervall=20\n[mqtt]\nport=2\nPort=3\n",
         {"[MQTT] Port stands twice (lines 2 and 6); the first one counts",
          "[MQTT] Port stands twice (lines 2 and 7); the first one counts"}},
        {"[DNS]\nProtocol=rfc2136\nServer=s\nNames=n\nKeyFile=k\nUser=u\nPassword=p\nTTL=60\n", {}},
        {"[dns]\nProtocl=dyndns2\nName=h.example.net\nKey=k\n",
         {"unknown key [DNS] Protocl; did you mean Protocol?", "unknown key [DNS] Name; did you mean Names?",
          "unknown key [DNS] Key; did you mean KeyFile?"}},
        {"[Link]\nA=http://a/\nB=http://b/\na=http://c/\n",
         {"[Link] A stands twice (lines 2 and 4); line 4 asks the address of line 2 again"}},
        {"Intervall=300\n[Prog]\nIntervall 300\n;Intervall 5\n\n[DB]\nPassword secret\n",
         {"line 1 stands before the first section and is ignored",
          "line 3 in [Prog] has no '=' and is ignored", "line 7 in [DB] has no '=' and is ignored"}},
    };
    for (const auto &c : cases) {
        const QStringList warnings = unknownNameWarnings(IniFile::parse(c.file));
        EXPECT_EQ(warnings, c.warnings) << c.file.constData();
        for (const char *secret : {"secret", "geheim", "bob", "300"})
            EXPECT_FALSE(warnings.join('\n').contains(secret)) << secret;
    }
}

TEST(Settings, NearestNameIsCloseOrNothing) {
    const QStringList keys{"Host", "Port", "Topic", "Username", "Password"};
    const struct {
        const char *name;
        const char *nearest;
    } cases[] = {
        {"Hots", "Host"},     {"Prot", "Port"},          {"Topc", "Topic"},    {"usename", "Username"},
        {"User", "Username"}, {"UserNames", "Username"}, {"Pass", "Password"}, {"Passwrod", "Password"},
        {"Hostname", "Host"}, {"Porto", "Port"},         {"Pt", ""},           {"Name", ""},
        {"Server", ""},       {"Passphrase", ""},        {"Us", ""},           {"Topics", "Topic"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nearestName(c.name, keys), QString(c.nearest)) << c.name;
}

// Whatever the start-up reads, the check knows: a key read without being listed would be called unknown.
TEST(Settings, CheckKnowsEveryKeyTheStartUpReads) {
    QByteArray file;
    for (const KnownSection &section : knownConfiguration()) {
        file += "[" + section.name.toUtf8() + "]\n";
        for (const QString &key : section.keys)
            file += key.toUtf8() + "=1\n";
    }
    // Every branch that reads: TLS on, a protocol that is known, all channels armed.
    file += "[DB]\nProtocol=sqlite-3\nExecSQL=UPDATE t SET a=$IP$\n[MQTT]\nHost=h\nTopic=t\n";
    const IniFile ini = IniFile::parse(file);
    EXPECT_TRUE(unknownNameWarnings(ini).filter("unknown").isEmpty())
        << unknownNameWarnings(ini).join('\n').toStdString();
    Loaded l;
    applyConfiguration(ini, l.settings, l.channels);
    EXPECT_FALSE(l.db().Protocol.isEmpty());
    ASSERT_FALSE(ini.askedFor().empty());
    for (const auto &[section, key] : ini.askedFor()) {
        const auto known = std::find_if(knownConfiguration().begin(), knownConfiguration().end(),
                                        [&](const KnownSection &s) { return s.name.toLower() == section; });
        ASSERT_NE(known, knownConfiguration().end()) << section.toStdString();
        if (key.isEmpty())
            continue;
        const bool listed = key == "*" ? known->anyKey
                                       : std::any_of(known->keys.begin(), known->keys.end(),
                                                     [&](const QString &k) { return k.toLower() == key; });
        EXPECT_TRUE(listed) << section.toStdString() << " " << key.toStdString();
    }
}

TEST(Settings, UserConfigurationFollowsXdgConfigHome) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const struct {
        const char *xdg; // nullptr: not set
        QString path;
    } cases[] = {
        {"/srv/conf", "/srv/conf/wanlog/wanlog.ini"},
        {"/srv/conf/", "/srv/conf/wanlog/wanlog.ini"},
        {nullptr, QDir::homePath() + "/.config/wanlog/wanlog.ini"},
        {"", QDir::homePath() + "/.config/wanlog/wanlog.ini"},
        {"relative/conf", QDir::homePath() + "/.config/wanlog/wanlog.ini"},
    };
    for (const auto &c : cases) {
        if (c.xdg)
            qputenv("XDG_CONFIG_HOME", c.xdg);
        else
            qunsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(userConfigurationPath(), c.path) << (c.xdg ? c.xdg : "(unset)");
    }
    qputenv("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(configurationSearchPath("/usr/bin/wanlog"),
              (QStringList{"/usr/bin/wanlog.ini", "/srv/conf/wanlog/wanlog.ini"}));
    if (saved.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
}

TEST(Settings, ChoiceTakesTheFirstFileThatExists) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.filePath("conf").toUtf8());
    const QString program = dir.filePath("bin/wanlog");
    const QString beside = dir.filePath("bin/wanlog.ini");
    const QString user = dir.filePath("conf/wanlog/wanlog.ini");

    ConfigurationChoice choice = chooseConfiguration(false, {}, program);
    EXPECT_EQ(choice.path, beside) << "nothing found: the run reads as before, from beside the program";
    EXPECT_EQ(choice.searched, (QStringList{beside, user}));
    EXPECT_FALSE(choice.named);

    ASSERT_TRUE(QDir().mkpath(dir.filePath("conf/wanlog")));
    QFile(user).open(QIODevice::WriteOnly);
    choice = chooseConfiguration(false, {}, program);
    EXPECT_EQ(choice.path, user);
    EXPECT_TRUE(choice.searched.isEmpty());

    ASSERT_TRUE(QDir().mkpath(dir.filePath("bin")));
    QFile(beside).open(QIODevice::WriteOnly);
    choice = chooseConfiguration(false, {}, program);
    EXPECT_EQ(choice.path, beside) << "beside the program comes first";
    EXPECT_TRUE(choice.searched.isEmpty());
    EXPECT_FALSE(choice.named);

    // A named file is never searched for, not even when it is missing.
    choice = chooseConfiguration(true, "missing.ini", program);
    EXPECT_EQ(choice.path, QDir::current().absoluteFilePath("missing.ini"));
    EXPECT_TRUE(choice.searched.isEmpty());
    EXPECT_TRUE(choice.named);
    EXPECT_FALSE(choice.found);
    qputenv("XDG_CONFIG_HOME", saved);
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

// A service that answers over IPv4 alone must not be the one IPv6 is left with: its IPv6 host stands in.
TEST(Settings, BuiltInEndpointsFollowTheFamily) {
    const QStringList either = builtInEndpoints(true);
    EXPECT_EQ(builtInEndpoints(true, IpFamily::Any), either);
    EXPECT_EQ(builtInEndpoints(true, IpFamily::V4), either);
    const QStringList six = builtInEndpoints(true, IpFamily::V6);
    ASSERT_EQ(six.size(), 4);
    EXPECT_EQ(six.mid(0, 3), either.mid(0, 3));
    EXPECT_EQ(either[3], "https://" WANLOG_HOST_SERVICE3 "/ip");
    EXPECT_EQ(six[3], "https://" WANLOG_HOST_SERVICE3_IPV6 "/ip");
    EXPECT_EQ(builtInEndpoints(false, IpFamily::V6)[3], "http://" WANLOG_HOST_SERVICE3_IPV6 "/ip");
}

} // namespace
