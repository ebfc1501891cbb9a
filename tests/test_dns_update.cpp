// The DNS update channel's parts that need no server: [DNS] as --check reads it, TSIG key files, what a DNS
// answer means, when each name is tried again, and the state file that outlives the process.
#include "common/ini_file.h"
#include "notify/dns/retry.h"
#include "notify/dns/rfc2136.h"
#include "notify/dns/settings.h"
#include "notify/dns/state.h"
#include "tests/support/fake_clock.h"
#include "tests/support/refused_writes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

using namespace wanlog;
using namespace std::chrono_literals;

namespace {

const QByteArray kToken = "Zq9-cloudflare-token_0123456789abcdefXYZ";
const QString kTokenText = QString::fromLatin1(kToken);

const QByteArray kKeyFile = "key \"wanlog-key\" {\n\talgorithm hmac-sha256;\n"
                            "\tsecret \"c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3I=\";\n};\n";

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(DnsUpdateSettings, ReadsEachProtocolAndNamesWhatIsWrong) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = dir.filePath("wanlog.key");
    ASSERT_TRUE(writeFile(key, kKeyFile));
    const QByteArray keyLine = "KeyFile=" + QFile::encodeName(key) + "\n";
    const struct {
        QByteArray section;
        bool on;
        const char *warning; // empty: none at all
    } cases[] = {
        {"Protocol=rfc2136\nServer=ns1.example.net:5353\nNames=Home.Example.NET., www.example.net\n" +
             keyLine,
         true, ""},
        {"Protocol=RFC2136\nServer=[2001:db8::1]:53\nNames=home.example.net\nTTL=300\n" + keyLine, true, ""},
        {"Protocol=dyndns2\nServer=https://members.example.net/"
         "\nNames=home.example.net\nUser=u\nPassword=p\n",
         true, ""},
        {"Protocol=dyndns2\nServer=http://127.0.0.1:8080\nNames=home.example.net\nUser=u\nPassword=p\n", true,
         ""},
        {"Protocol=dyndns2\nServer=http://members.example.net\nNames=home.example.net\nUser=u\nPassword=p\n",
         false, "not https"},
        {"Protocol=nsupdate\nServer=ns1.example.net\nNames=home.example.net\n", false,
         "'nsupdate' is not known"},
        {"Protocol=rfc2136\nNames=home.example.net\n" + keyLine, false, "Server is empty"},
        {"Protocol=rfc2136\nServer=ns1.example.net\nNames=home\n" + keyLine, false,
         "'home' is no fully qualified"},
        {"Protocol=rfc2136\nServer=ns1.example.net\nNames=-bad.example.net\n" + keyLine, false,
         "no fully qualified"},
        {"Protocol=rfc2136\nServer=ns1.example.net\nNames=home.example.net\nKeyFile=" +
             QFile::encodeName(dir.filePath("missing.key")) + "\n",
         false, "Cannot open"},
        {"Protocol=rfc2136\nServer=ns1.example.net:99999\nNames=home.example.net\n" + keyLine, false,
         "no host or address"},
        {"Protocol=rfc2136\nServer=ns1.example.net\nNames=home.example.net\nTTL=0\n" + keyLine, true,
         "TTL '0'"},
        {"Protocol=dyndns2\nServer=https://members.example.net\nNames=home.example.net\nUser=u\n", false,
         "Password is empty"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\n", true, ""},
        {"Protocol=Cloudflare\nToken=" + kToken +
             "\nZone=Example.NET.\nNames=home.example.net, example.net\nTTL=120\n"
             "Server=http://127.0.0.1:8080/client/v4/\n",
         true, ""},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\nTTL=1\n", true, ""},
        {"Protocol=cloudflare\nNames=home.example.net\n", false, "Token is empty"},
        {"Protocol=cloudflare\nToken=" + kToken + " more\nNames=home.example.net\n", false,
         "Token holds a blank"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\nServer=http://api.example.net\n",
         false, "not https: the token would cross"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\nServer=ftp://api.example.net\n",
         false, "no https:// address"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nZone=example.net\nNames=home.example.org\n", false,
         "home.example.org is not in the zone example.net"},
        // A suffix of the zone's text is not a name in it.
        {"Protocol=cloudflare\nToken=" + kToken + "\nZone=example.net\nNames=myexample.net\n", false,
         "myexample.net is not in the zone"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nZone=net\nNames=home.example.net\n", false,
         "Zone 'net' is no domain name"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\nTTL=10\n", true,
         "TTL '10' is no number of seconds from 30 to 86400"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\nTTL=86401\n", true,
         "TTL '86401'"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\nUser=u\nPassword=p\n", true,
         "User and Password are for dyndns2"},
        {"Protocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\n" + keyLine, true,
         "KeyFile is for rfc2136"},
        {"Protocol=rfc2136\nServer=ns1.example.net\nNames=home.example.net\nToken=" + kToken + "\n" + keyLine,
         true, "Token and Zone are for cloudflare"},
        {"Protocol=dnsimple\nNames=home.example.net\n", false, "(rfc2136, dyndns2 or cloudflare)"},
    };
    for (const auto &c : cases) {
        const IniFile ini = IniFile::parse("[DNS]\n" + c.section);
        QStringList warnings;
        const auto settings = readDnsUpdateSettings(ini, &warnings);
        EXPECT_EQ(settings.has_value(), c.on) << c.section.toStdString() << warnings.join('\n').toStdString();
        // The token is never shown, not even where it is wrong.
        EXPECT_FALSE(warnings.join('\n').contains(kTokenText)) << warnings.join('\n').toStdString();
        if (*c.warning == '\0')
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
        else
            EXPECT_TRUE(warnings.join('\n').contains(c.warning))
                << c.section.toStdString() << " gave: " << warnings.join('\n').toStdString();
    }

    // What the first case reads, and its report line without any secret.
    const auto first = readDnsUpdateSettings(
        IniFile::parse("[DNS]\nProtocol=rfc2136\nServer=ns1.example.net:5353\nNames=Home.Example.NET., "
                       "www.example.net,,home.example.net\nTTL=oops\n" +
                       keyLine),
        nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->names, QStringList({"home.example.net", "www.example.net"}));
    EXPECT_EQ(first->ttl, kDefaultDnsTtl);
    EXPECT_EQ(first->key.name, "wanlog-key.");
    EXPECT_EQ(first->key.algorithm, "hmac-sha256.");
    EXPECT_EQ(dnsUpdateReport(*first), "DNS: rfc2136 ns1.example.net:5353 home.example.net, www.example.net");
    // Cloudflare's: the API's address unless set, the automatic TTL unless set, the zone as a name.
    const auto plain = readDnsUpdateSettings(
        IniFile::parse("[DNS]\nProtocol=cloudflare\nToken=" + kToken + "\nNames=home.example.net\n"),
        nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->protocol, DnsProtocol::Cloudflare);
    EXPECT_EQ(plain->server, "https://api.cloudflare.com/client/v4");
    EXPECT_EQ(plain->token, kTokenText);
    EXPECT_EQ(plain->zone, "");
    EXPECT_EQ(plain->ttl, 1);
    EXPECT_EQ(dnsUpdateReport(*plain),
              "DNS: cloudflare https://api.cloudflare.com/client/v4 home.example.net");
    const auto set =
        readDnsUpdateSettings(IniFile::parse("[DNS]\nProtocol=cloudflare\nToken=" + kToken +
                                             "\nZone=Example.NET.\nNames=home.example.net\nTTL=120\n"
                                             "Server=http://127.0.0.1:8080/client/v4/\n"),
                              nullptr);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->server, "http://127.0.0.1:8080/client/v4");
    EXPECT_EQ(set->zone, "example.net");
    EXPECT_EQ(set->ttl, 120);
    EXPECT_FALSE(dnsUpdateReport(*set).contains(kTokenText));
    // No section, or one with every key empty (the packaged example), is the channel left off in silence.
    QStringList warnings;
    EXPECT_FALSE(readDnsUpdateSettings(IniFile::parse("[DNS]\nProtocol=\nServer=\n"), &warnings));
    EXPECT_TRUE(warnings.isEmpty());
}

TEST(DnsUpdateSettings, TheReadBackKeysWithTheirRangesAndDefaults) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString key = dir.filePath("wanlog.key");
    ASSERT_TRUE(writeFile(key, kKeyFile));
    const QByteArray base = "Protocol=rfc2136\nServer=ns1.example.net\nNames=home.example.net\nKeyFile=" +
                            QFile::encodeName(key) + "\n";
    const struct {
        QByteArray keys;
        QStringList servers;
        int wait;
        int interval;
        const char *warning; // empty: none at all
    } cases[] = {
        {"", {}, 300, 3600, ""},
        {"CheckServers=ns1.example.net, 192.0.2.1:5353,[2001:db8::1]:53 ,2001:db8::2\nCheckWait=10\n"
         "CheckInterval=0\n",
         {"ns1.example.net", "192.0.2.1:5353", "[2001:db8::1]:53", "2001:db8::2"},
         10,
         0,
         ""},
        {"CheckWait=86400\nCheckInterval=10\n", {}, 86400, 10, ""},
        {"CheckInterval=604800\n", {}, 300, 604800, ""},
        {"CheckWait=9\n",
         {},
         300,
         3600,
         "CheckWait '9' is no number of seconds from 10 to 86400; 300 is used"},
        {"CheckWait=0\n", {}, 300, 3600, "CheckWait '0'"},
        {"CheckWait=86401\n", {}, 300, 3600, "CheckWait '86401'"},
        {"CheckWait=five\n", {}, 300, 3600, "CheckWait 'five'"},
        {"CheckInterval=9\n",
         {},
         300,
         3600,
         "CheckInterval '9' is no number of seconds from 10 to 604800 (or 0 for off); 3600 is used"},
        {"CheckInterval=-1\n", {}, 300, 3600, "CheckInterval '-1'"},
        {"CheckServers=ns1.example.net:0, ns2.example.net\n",
         {"ns2.example.net"},
         300,
         3600,
         "CheckServers: 'ns1.example.net:0' is no host or address"},
        {"CheckServers=ns2.example.net,NS2.example.net\n", {"ns2.example.net"}, 300, 3600, "stands twice"},
        {"CheckServers=bad_host!\n", {}, 300, 3600, "the zone's own name servers are asked"},
    };
    for (const auto &c : cases) {
        QStringList warnings;
        const auto settings = readDnsUpdateSettings(IniFile::parse("[DNS]\n" + base + c.keys), &warnings);
        ASSERT_TRUE(settings) << c.keys.toStdString() << warnings.join('\n').toStdString();
        EXPECT_EQ(settings->checkServers, c.servers) << c.keys.toStdString();
        EXPECT_EQ(settings->checkWait.count(), c.wait) << c.keys.toStdString();
        EXPECT_EQ(settings->checkInterval.count(), c.interval) << c.keys.toStdString();
        if (*c.warning == '\0')
            EXPECT_TRUE(warnings.isEmpty()) << c.keys.toStdString() << warnings.join('\n').toStdString();
        else
            EXPECT_TRUE(warnings.join('\n').contains(c.warning))
                << c.keys.toStdString() << " gave: " << warnings.join('\n').toStdString();
    }
    // The configuration check knows the keys, and a read-back key alone still makes the section one that
    // is checked (and found to do nothing without its server).
    const QStringList keys = dnsUpdateSection().keys;
    for (const char *name : {"CheckServers", "CheckWait", "CheckInterval"})
        EXPECT_TRUE(keys.contains(name)) << name;
    QStringList warnings;
    EXPECT_FALSE(readDnsUpdateSettings(IniFile::parse("[DNS]\nCheckWait=60\n"), &warnings));
    EXPECT_TRUE(warnings.join('\n').contains("Protocol is empty")) << warnings.join('\n').toStdString();
    // Where the read-back asks changes nothing an update sends.
    DnsUpdateSettings asked;
    asked.checkServers = {"192.0.2.1"};
    asked.checkWait = 60s;
    EXPECT_EQ(dnsSettingsFingerprint(asked), dnsSettingsFingerprint(DnsUpdateSettings{}));
}

TEST(DnsUpdateSettings, TheFingerprintFollowsEverySettingThatChangesAnUpdate) {
    DnsUpdateSettings base;
    base.server = "ns1.example.net";
    base.key = {"k.", "hmac-sha256.", "c2VjcmV0"};
    const QByteArray fingerprint = dnsSettingsFingerprint(base);
    EXPECT_EQ(fingerprint, dnsSettingsFingerprint(base));
    EXPECT_FALSE(fingerprint.contains("c2VjcmV0"));
    std::vector<DnsUpdateSettings> changed(5, base);
    changed[0].server = "ns2.example.net";
    changed[1].key.secret = "b3RoZXI=";
    changed[2].key.name = "j.";
    changed[3].ttl = 61;
    changed[4].protocol = DnsProtocol::Dyndns2;
    for (const DnsUpdateSettings &c : changed)
        EXPECT_NE(dnsSettingsFingerprint(c), fingerprint);
    DnsUpdateSettings dyndns = base;
    dyndns.protocol = DnsProtocol::Dyndns2;
    DnsUpdateSettings otherPassword = dyndns;
    otherPassword.password = "new";
    EXPECT_NE(dnsSettingsFingerprint(otherPassword), dnsSettingsFingerprint(dyndns));

    DnsUpdateSettings cloudflare;
    cloudflare.protocol = DnsProtocol::Cloudflare;
    cloudflare.server = kCloudflareApi;
    cloudflare.token = kTokenText;
    cloudflare.ttl = kCloudflareAutomaticTtl;
    const QByteArray cloudflareFingerprint = dnsSettingsFingerprint(cloudflare);
    EXPECT_FALSE(cloudflareFingerprint.contains(kToken));
    std::vector<DnsUpdateSettings> cloudflareChanged(4, cloudflare);
    cloudflareChanged[0].token = "other-token";
    cloudflareChanged[1].zone = "example.net";
    cloudflareChanged[2].ttl = 300;
    cloudflareChanged[3].server = "http://127.0.0.1:8080/client/v4";
    for (const DnsUpdateSettings &c : cloudflareChanged)
        EXPECT_NE(dnsSettingsFingerprint(c), cloudflareFingerprint);
}

TEST(DnsUpdateSettings, KeyFilesAsTsigKeygenAndPeopleWriteThem) {
    const struct {
        QByteArray text;
        const char *name;      // empty: no key
        const char *algorithm; // or the error's words
    } cases[] = {
        {kKeyFile, "wanlog-key.", "hmac-sha256."},
        {"# made by hand\nkey Other.Key { algorithm HMAC-SHA512; // strong\n secret \"c2VjcmV0\"; };\n",
         "other.key.", "hmac-sha512."},
        {"/* old */ options { directory \"/x\"; };\nkey \"k\" { secret \"c2VjcmV0\"; };", "k.",
         "hmac-md5.sig-alg.reg.int."},
        {"", "", "no key statement"},
        {"key \"k\" { algorithm hmac-sha256; };", "", "no secret"},
        {"key \"k\" { algorithm hmac-whirlpool; secret \"c2VjcmV0\"; };", "", "not known"},
        {"key \"k\" { algorithm hmac-sha256; secret \"not base64!\"; };", "", "not base64"},
        {"key \"k\" { algorithm hmac-sha256; secret \"c2VjcmV0\";", "", "not closed"},
        {"key \"k\" { secret \"c2VjcmV0; };", "", "unclosed"},
    };
    for (const auto &c : cases) {
        const TsigKeyRead read = parseTsigKeyFile(c.text);
        if (*c.name == '\0') {
            EXPECT_FALSE(read.key) << c.text.toStdString();
            EXPECT_TRUE(read.error.contains(c.algorithm)) << read.error.toStdString();
            EXPECT_FALSE(read.error.contains("c2VjcmV0"));
        } else {
            ASSERT_TRUE(read.key) << c.text.toStdString() << ": " << read.error.toStdString();
            EXPECT_EQ(read.key->name, c.name);
            EXPECT_EQ(read.key->algorithm, c.algorithm);
        }
    }
}

TEST(DnsUpdateAnswer, EachCodeIsConfirmedPassingOrFinal) {
    using R = DnsUpdateResult;
    const struct {
        DnsAnswerCode code;
        R result;
        const char *reason;
    } cases[] = {
        {{0, 0, true}, R::Confirmed, "took the update"},
        {{0, 0, false}, R::Passing, "not signed"},
        {{2, 0, false}, R::Passing, "SERVFAIL"},
        {{5, 0, false}, R::Final, "REFUSED"},
        {{9, 16, false}, R::Final, "BADSIG"},
        {{9, 17, false}, R::Final, "BADKEY"},
        {{9, 18, false}, R::Passing, "BADTIME"},
        {{9, 0, false}, R::Final, "NOTAUTH"},
        {{10, 0, false}, R::Final, "NOTZONE"},
        {{1, 0, false}, R::Final, "FORMERR"},
        {{4, 0, false}, R::Final, "NOTIMP"},
        {{8, 0, false}, R::Passing, "NXRRSET"},
    };
    for (const auto &c : cases) {
        const DnsUpdateOutcome outcome = classifyDnsAnswer(c.code, "home.example.net", "wanlog-key.");
        EXPECT_EQ(outcome.result, c.result) << c.reason;
        EXPECT_TRUE(outcome.reason.contains(c.reason)) << outcome.reason.toStdString();
    }
}

TEST(DnsRetryPolicy, TriesSoonThenAMinuteApartAndRestsWhenAsked) {
    test::FakeMonotonic time;
    const auto start = time.now();
    DnsRetryPolicy policy(time);
    EXPECT_FALSE(policy.nextWakeUp());
    policy.want("a.example.net", "192.0.2.1");
    EXPECT_EQ(policy.due(), QStringList{"a.example.net"});
    EXPECT_EQ(policy.nextWakeUp(), start);

    const DnsUpdateOutcome down{DnsUpdateResult::Passing, "down", {}, 0s};
    // The waits after each passing failure in a row, in seconds.
    const int waits[] = {5, 10, 20, 40, 60, 60, 60};
    auto now = start;
    for (const int wait : waits) {
        policy.tried("a.example.net", "192.0.2.1", down);
        EXPECT_TRUE(policy.due().isEmpty());
        EXPECT_EQ(policy.nextWakeUp(), now + std::chrono::seconds(wait));
        time.advance(std::chrono::seconds(wait));
        now = time.now();
        EXPECT_EQ(policy.due(), QStringList{"a.example.net"});
    }
    // A 911 rests its 30 minutes, and a network change of the host does not cut that short.
    policy.tried("a.example.net", "192.0.2.1", {DnsUpdateResult::Passing, "911", "911", 30min});
    policy.networkChanged();
    EXPECT_TRUE(policy.due().isEmpty());
    EXPECT_EQ(policy.retryAt("a.example.net"), now + 1800s);
    time.advance(1799s);
    EXPECT_TRUE(policy.due().isEmpty());
    time.advance(1s);
    EXPECT_EQ(policy.due(), QStringList{"a.example.net"});

    policy.tried("a.example.net", "192.0.2.1", {DnsUpdateResult::Confirmed, "ok", "good", 0s});
    EXPECT_EQ(policy.phase("a.example.net"), DnsRetryPolicy::Phase::Confirmed);
    EXPECT_FALSE(policy.nextWakeUp());
    // The same address again needs nothing; a new one is due at once.
    policy.want("a.example.net", "192.0.2.1");
    EXPECT_FALSE(policy.nextWakeUp());
    policy.want("a.example.net", "192.0.2.2");
    EXPECT_EQ(policy.due(), QStringList{"a.example.net"});
}

TEST(DnsRetryPolicy, ChangesReplaceRetriesAndFinalStopsTheName) {
    test::FakeMonotonic time;
    const auto start = time.now();
    DnsRetryPolicy policy(time);
    const DnsUpdateOutcome down{DnsUpdateResult::Passing, "down", {}, 0s};
    policy.want("a.example.net", "192.0.2.1");
    policy.want("b.example.net", "192.0.2.1");
    policy.tried("a.example.net", "192.0.2.1", down);
    policy.tried("a.example.net", "192.0.2.1", down); // now 10 s away
    policy.tried("b.example.net", "192.0.2.1", down);
    EXPECT_TRUE(policy.due().isEmpty());

    // The host's network changed: both retries are due now.
    policy.networkChanged();
    EXPECT_EQ(policy.due(), QStringList({"a.example.net", "b.example.net"}));

    // A new address while a try of the old one is under way: the old try's outcome changes nothing.
    policy.tried("a.example.net", "192.0.2.1", down);
    policy.want("a.example.net", "192.0.2.9");
    policy.tried("a.example.net", "192.0.2.1", {DnsUpdateResult::Confirmed, "ok", {}, 0s});
    EXPECT_EQ(policy.phase("a.example.net"), DnsRetryPolicy::Phase::Pending);
    EXPECT_TRUE(policy.due().contains("a.example.net"));
    // And the new address starts its waits from the shortest again.
    policy.tried("a.example.net", "192.0.2.9", down);
    EXPECT_EQ(policy.retryAt("a.example.net"), start + 5s);

    // Final: no more tries for that name, whatever address comes, until its settings change.
    policy.tried("b.example.net", "192.0.2.1", {DnsUpdateResult::Final, "badauth", "badauth", 0s});
    EXPECT_EQ(policy.phase("b.example.net"), DnsRetryPolicy::Phase::Final);
    EXPECT_EQ(policy.lastReason("b.example.net"), "badauth");
    policy.want("b.example.net", "192.0.2.5");
    policy.networkChanged();
    EXPECT_EQ(policy.due(), QStringList{"a.example.net"});
    policy.forget("b.example.net");
    policy.want("b.example.net", "192.0.2.5");
    EXPECT_TRUE(policy.due().contains("b.example.net"));
    // A final failure kept from an earlier run is one as well.
    policy.setFinal("c.example.net");
    policy.want("c.example.net", "192.0.2.5");
    EXPECT_FALSE(policy.due().contains("c.example.net"));
}

// What a load that fails says; empty when it read the file.
QString loadProblem(const QString &path) {
    try {
        DnsUpdateState::load(path);
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

TEST(DnsUpdateStateFile, RoundTripDamageAndPlantedLinks) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("dns-state");
    EXPECT_TRUE(DnsUpdateState::load(path).isEmpty());

    DnsUpdateState state;
    state.setConfirmed("a.example.net", "192.0.2.1", "f1");
    state.setConfirmed("b.example.net", "2001:db8::1", "f1");
    state.setFailed("c.example.net", "f2", "the provider does not accept\nthe user name (badauth)");
    state.setMemo("a.example.net", "f1",
                  "example.net/023e105f4ecef8ad9ca31a8372d0c353/A/372e67954025e0ba6aaa6d586b9e0b59");
    state.save(path);
    const DnsUpdateState loaded = DnsUpdateState::load(path);
    EXPECT_TRUE(loaded == state);
    EXPECT_EQ(loaded.confirmed("a.example.net", "f1"), "192.0.2.1");
    EXPECT_FALSE(loaded.confirmed("a.example.net", "f9")); // settings changed since
    EXPECT_EQ(loaded.failed("c.example.net", "f2"), "the provider does not accept the user name (badauth)");
    EXPECT_FALSE(loaded.failed("c.example.net", "f1"));
    EXPECT_EQ(loaded.memo("a.example.net", "f1"),
              "example.net/023e105f4ecef8ad9ca31a8372d0c353/A/372e67954025e0ba6aaa6d586b9e0b59");
    EXPECT_FALSE(loaded.memo("a.example.net", "f9"));
    EXPECT_FALSE(loaded.memo("b.example.net", "f1"));
    EXPECT_EQ(QFile(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // Nothing is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"dns-state"});

    // Damage anywhere counts as nothing confirmed, and is named.
    const QByteArray good = readFile(path);
    const QByteArray damaged[] = {"",
                                  "wanlog-dns-state 2\n",
                                  good.left(good.size() - 5),
                                  good + "confirmed x.example.net\n",
                                  good + "garbage\n",
                                  good + "memo x.example.net f1\n",
                                  QByteArray("\0\1\2", 3)};
    for (const QByteArray &bytes : damaged) {
        ASSERT_TRUE(writeFile(path, bytes));
        const QString problem = loadProblem(path);
        EXPECT_TRUE(problem.contains("damaged")) << bytes.toStdString() << problem.toStdString();
    }

    // A file as it was written before memos reads as it always did.
    const QByteArray before =
        "wanlog-dns-state 1\nconfirmed a.example.net 192.0.2.1 f1\n"
        "failed c.example.net f2 the provider does not accept the user name (badauth)\n";
    const DnsUpdateState old = DnsUpdateState::parse(before, path);
    EXPECT_EQ(old.confirmed("a.example.net", "f1"), "192.0.2.1");
    EXPECT_TRUE(old.failed("c.example.net", "f2"));
    EXPECT_EQ(old.serialize(), before);
    // A memo is kept beside a confirmation or a failure and replaced by the next; one that a line could not
    // hold is none, and forgetting the name forgets it too.
    DnsUpdateState memos;
    memos.setMemo("m.example.net", "f1", "first");
    memos.setFailed("m.example.net", "f1", "final");
    memos.setConfirmed("m.example.net", "192.0.2.9", "f1");
    EXPECT_EQ(memos.memo("m.example.net", "f1"), "first");
    memos.setMemo("m.example.net", "f1", "second");
    EXPECT_EQ(memos.memo("m.example.net", "f1"), "second");
    memos.setMemo("m.example.net", "f1", "two words");
    EXPECT_FALSE(memos.memo("m.example.net", "f1"));
    memos.setMemo("m.example.net", "f1", "third");
    memos.forget("m.example.net");
    EXPECT_TRUE(memos.isEmpty());

    // A link planted in its place is neither read nor written through.
    const QString target = dir.filePath("elsewhere");
    ASSERT_TRUE(writeFile(target, good));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()), 0);
    const QString linked = loadProblem(path);
    EXPECT_TRUE(linked.contains("symbolic link")) << linked.toStdString();
    DnsUpdateState other;
    other.setConfirmed("z.example.net", "192.0.2.99", "f3");
    other.save(path);
    EXPECT_EQ(readFile(target), good);
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_TRUE(DnsUpdateState::load(path) == other);

    // A folder that takes no file, and a full disk: the save says so and leaves the old file as it was.
    const QString refusing = dir.filePath("ro");
    ASSERT_TRUE(QDir().mkdir(refusing));
    const QString blocked = refusing + "/dns-state";
    state.save(blocked);
    {
        const test::RefusingFolder folder(refusing);
        if (folder.refuses()) {
            EXPECT_THROW(other.save(blocked), std::runtime_error);
            EXPECT_TRUE(DnsUpdateState::load(blocked) == state);
        }
    }
    {
        const test::FileSizeLimit full(10);
        try {
            other.save(blocked);
            ADD_FAILURE() << "a save beyond the file size limit did not fail";
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(QString(e.what()).contains("Cannot write " + blocked)) << e.what();
        }
    }
    EXPECT_TRUE(DnsUpdateState::load(blocked) == state);
    EXPECT_EQ(QDir(refusing).entryList(QDir::Files | QDir::Hidden), QStringList{"dns-state"});
}
