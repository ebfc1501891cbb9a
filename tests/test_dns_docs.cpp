// The DNS examples as the README, the manual (German and English) and the man pages print them, run against
// a real BIND 9 and a stand-in of a dyndns2 provider. What is substituted, and nothing else: every absolute
// file path of an example lies below a temporary folder (the key that `tsig-keygen` writes to
// /etc/bind/wanlog-home.key is the one the [DNS] block's KeyFile names, as the example copies it there), the
// name server is the test's BIND on a loopback port and the provider's address the stand-in's. The zone's
// own records (its SOA, its name server) are the test's, as every user has a zone already; what the example
// adds to it (the key, the update policy) is taken as printed. The zone's name servers, which the read-back
// finds through the host's resolver, are the test's BIND too (CheckServers), and the provider's stand-in
// sets the record there before it answers, as a provider that keeps its word.
#include "tests/support/bind_server.h"
#include "tests/support/dns_tools.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/program.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <QStandardPaths>

#include <memory>
#include <optional>

using namespace wanlog;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kDaemon = QStringLiteral(WANLOGD_BINARY);
const QString kAddress = QStringLiteral("203.0.113.25");
const QString kAddress6 = QStringLiteral("2001:db8::25");

QString readSource(const QString &relative) {
    QFile file(QStringLiteral(WANLOG_SOURCE_DIR "/") + relative);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// One document's worked example: the command that makes the key, BIND's configuration of the key and the
// zone, and the two [DNS] sections.
struct Example {
    QString document;
    QString text; // the document's DNS part, where the lines it shows are looked for
    QString keygen;
    QString namedConf;
    QStringList rfc2136;
    QStringList dyndns2;
    QStringList problems; // what the document lacks, or holds twice

    QString value(const QStringList &section, const QString &key) const {
        for (const QString &line : section)
            if (line.startsWith(key + u'='))
                return line.mid(key.size() + 1);
        return {};
    }
};

// Sorts the document's code blocks into the example's parts. Comment lines of a [DNS] block are dropped.
Example exampleOf(const QString &document, const QString &text, const QStringList &blocks) {
    Example example{document, text, {}, {}, {}, {}, {}};
    const auto take = [&](QString &part, const QString &found, const char *what) {
        if (!part.isEmpty())
            example.problems.append(QStringLiteral("a second ") + QLatin1String(what));
        part = found;
    };
    const auto takeSection = [&](QStringList &part, const QStringList &found, const char *what) {
        if (!part.isEmpty())
            example.problems.append(QStringLiteral("a second ") + QLatin1String(what));
        part = found;
    };
    for (const QString &block : blocks) {
        QStringList lines = block.split(u'\n', Qt::SkipEmptyParts);
        if (block.startsWith(QStringLiteral("[DNS]\n"))) {
            lines.removeIf([](const QString &line) { return line.startsWith(u';'); });
            if (lines.contains(QStringLiteral("Protocol=rfc2136")))
                takeSection(example.rfc2136, lines, "rfc2136 section");
            else if (lines.contains(QStringLiteral("Protocol=dyndns2")))
                takeSection(example.dyndns2, lines, "dyndns2 section");
        } else if (block.contains(QStringLiteral("update-policy"))) {
            take(example.namedConf, block, "named.conf part");
        }
        for (const QString &line : lines)
            if (line.startsWith(QStringLiteral("tsig-keygen ")))
                take(example.keygen, line, "tsig-keygen command");
    }
    if (example.keygen.isEmpty())
        example.problems.append(QStringLiteral("no tsig-keygen command"));
    if (example.namedConf.isEmpty())
        example.problems.append(QStringLiteral("no named.conf part with update-policy"));
    if (example.rfc2136.isEmpty())
        example.problems.append(QStringLiteral("no [DNS] section with Protocol=rfc2136"));
    if (example.dyndns2.isEmpty())
        example.problems.append(QStringLiteral("no [DNS] section with Protocol=dyndns2"));
    return example;
}

QString htmlText(QString text) {
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"))
        .replace(QStringLiteral("&gt;"), QStringLiteral(">"))
        .replace(QStringLiteral("&quot;"), QStringLiteral("\""))
        .replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    return text;
}

QStringList matches(const QString &text, const QRegularExpression &pattern) {
    QStringList found;
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        found.append(it.next().captured(1));
    return found;
}

Example readmeExample() {
    const QString readme = readSource(QStringLiteral("README.md"));
    const qsizetype from = readme.indexOf(QStringLiteral("\n## Keeping a DNS name on the address\n"));
    const QString part =
        from < 0 ? QString() : readme.mid(from, readme.indexOf(QStringLiteral("\n## "), from + 1) - from);
    return exampleOf(QStringLiteral("README.md"), part,
                     matches(part, QRegularExpression(QStringLiteral("```[a-z]*\n(.*?)```"),
                                                      QRegularExpression::DotMatchesEverythingOption)));
}

Example manualExample(const QString &page) {
    QString text = readSource(page);
    QStringList blocks = matches(text, QRegularExpression(QStringLiteral("<pre>\n(.*?)</pre>"),
                                                          QRegularExpression::DotMatchesEverythingOption));
    for (QString &block : blocks)
        block = htmlText(block.remove(QRegularExpression(QStringLiteral("<[^>]+>"))));
    return exampleOf(page, htmlText(text.remove(QRegularExpression(QStringLiteral("<[^>]+>")))), blocks);
}

// The man pages' part (one text shared by both pages), roff escapes undone.
Example manPageExample() {
    QString page = readSource(QStringLiteral("packaging/configuration.man.in"));
    page.replace(QStringLiteral("\\-"), QStringLiteral("-"))
        .replace(QStringLiteral("\\(aq"), QStringLiteral("'"))
        .replace(QStringLiteral("\\(dq"), QStringLiteral("\""))
        .replace(QStringLiteral("\\(:a"), QStringLiteral("ä"))
        .replace(QStringLiteral("\\(:u"), QStringLiteral("ü"))
        .replace(QStringLiteral("\\&"), QString())
        .replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    const qsizetype from = page.indexOf(QStringLiteral(".SS DNS UPDATES"));
    const QString part = from < 0 ? QString() : page.mid(from);
    return exampleOf(QStringLiteral("wanlogd(8)"), part,
                     matches(part, QRegularExpression(QStringLiteral("\\.EX\n(.*?)\\.EE"),
                                                      QRegularExpression::DotMatchesEverythingOption)));
}

QList<Example> allExamples() {
    return {readmeExample(), manualExample(QStringLiteral("resources/help/Ini_DNS.htm")),
            manualExample(QStringLiteral("resources/help/en/Ini_DNS.htm")), manPageExample()};
}

// Runs a program to its end within ten seconds; its standard output, or nothing when it failed.
std::optional<QByteArray> run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// BIND with the README's key and zone, the endpoint and the provider's stand-in, once for every test.
class Peers {
public:
    void SetUp() {
        ASSERT_TRUE(root.isValid());
        example = readmeExample();
        ASSERT_TRUE(example.problems.isEmpty()) << example.problems.join(u'\n').toStdString();

        // tsig-keygen -a hmac-sha256 NAME > FILE, run as printed with its output below the folder.
        const QStringList command = example.keygen.section(QStringLiteral(" > "), 0, 0).split(u' ');
        keyFile = local(example.keygen.section(QStringLiteral(" > "), 1).trimmed());
        ASSERT_GT(command.size(), 1) << example.keygen.toStdString();
        const QString program = QStandardPaths::findExecutable(
            command.first(), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
        ASSERT_FALSE(program.isEmpty()) << "tsig-keygen is missing (install bind9)";
        const std::optional<QByteArray> key = run(program, command.mid(1));
        ASSERT_TRUE(key) << example.keygen.toStdString();
        ASSERT_TRUE(write(keyFile, *key));
        secret = QRegularExpression(QStringLiteral("secret \"([^\"]+)\""))
                     .match(QString::fromLatin1(*key))
                     .captured(1);
        ASSERT_FALSE(secret.isEmpty());

        // The zone the example names, with records of the test's own, in the file it names.
        const QRegularExpressionMatch zoneBlock =
            QRegularExpression(QStringLiteral("zone \"([^\"]+)\".*?file \"([^\"]+)\""),
                               QRegularExpression::DotMatchesEverythingOption)
                .match(example.namedConf);
        ASSERT_TRUE(zoneBlock.hasMatch()) << example.namedConf.toStdString();
        zone = zoneBlock.captured(1);
        const QByteArray origin = zone.toUtf8() + '.';
        ASSERT_TRUE(write(local(zoneBlock.captured(2)), "$TTL 3600\n@ IN SOA ns1." + origin + " hostmaster." +
                                                            origin + " 1 3600 600 86400 300\n@ IN NS ns1." +
                                                            origin + "\nns1 IN A 127.0.0.1\n"));
        QString statements = example.namedConf;
        statements.replace(QRegularExpression(QStringLiteral("\"(/[^\"]+)\"")),
                           u'"' + root.path() + QStringLiteral("\\1\""));
        bind = std::make_unique<test::BindServer>(statements.toUtf8(), QStringLiteral("ns1.") + zone);
        ASSERT_TRUE(bind->ok()) << bind->error().toStdString();

        endpoint = std::make_unique<ScriptedHttpServer>();
        endpoint->setRoute("/ip", Reply::text(kAddress.toUtf8()));
        endpoint->setRoute("/ip6", Reply::text(kAddress6.toUtf8()));
        provider = std::make_unique<ScriptedHttpServer>();
    }
    void TearDown() {}

    // An absolute path of an example, below the test's folder.
    QString local(const QString &path) const { return root.path() + path; }
    static bool write(const QString &path, const QByteArray &bytes) {
        QFile file(path);
        return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
               file.write(bytes) == bytes.size();
    }

    QTemporaryDir root;
    Example example;
    QString keyFile;
    QString secret;
    QString zone;
    std::unique_ptr<test::BindServer> bind;
    std::unique_ptr<ScriptedHttpServer> endpoint;
    std::unique_ptr<ScriptedHttpServer> provider;
};

test::ForAllTests<Peers> peers;

// The section as printed, with the substitutions above in place of its server, key file and provider.
QByteArray localSection(const QStringList &section) {
    QByteArray text;
    for (const QString &line : section) {
        const QString key = line.section(u'=', 0, 0);
        if (key == u"Server" && peers->example.value(section, QStringLiteral("Protocol")) == u"rfc2136")
            text += "Server=" + peers->bind->server().toUtf8() + '\n';
        else if (key == u"Server")
            text += "Server=" + peers->provider->url().chopped(1).toUtf8() + '\n';
        else if (key == u"KeyFile")
            text += "KeyFile=" + peers->keyFile.toUtf8() + '\n';
        else
            text += line.toUtf8() + '\n';
    }
    return text + "CheckServers=" + peers->bind->server().toUtf8() + '\n';
}

QByteArray configuration(const QString &route, const QByteArray &dns) {
    return "[Prog]\nNetworkEvents=0\n[Link]\nA=" + peers->endpoint->url(route).toUtf8() + "\n" + dns;
}

QProcessEnvironment english() {
    QProcessEnvironment env = test::HeadlessProgram::environment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
    return env;
}

int runDaemon(test::HeadlessProgram &program, const QStringList &options,
              const QProcessEnvironment &env = test::HeadlessProgram::environment()) {
    if (!program.startProgram(
            kDaemon, options + QStringList{QStringLiteral("--config"), program.path(QStringLiteral("w.ini"))},
            env) ||
        !program.waitForEnd(60000))
        return -1;
    return program.exitCode();
}

QString everything(const test::HeadlessProgram &program) {
    return QString::fromUtf8(program.output() + program.errors());
}

} // namespace

// Every document prints the same example, complete, so running the README's runs theirs.
TEST(DnsDocs, EveryDocumentPrintsTheSameExample) {
    const Example readme = readmeExample();
    for (const Example &example : allExamples()) {
        SCOPED_TRACE(example.document.toStdString());
        EXPECT_TRUE(example.problems.isEmpty()) << example.problems.join(u'\n').toStdString();
        EXPECT_EQ(example.keygen, readme.keygen);
        EXPECT_EQ(example.namedConf, readme.namedConf);
        EXPECT_EQ(example.rfc2136, readme.rfc2136);
        EXPECT_EQ(example.dyndns2, readme.dyndns2);
    }
}

// The BIND example: the printed section passes the check, sets the record of every name it names, and the
// lines the documents show are the lines the run writes. The key may change those names and nothing else.
TEST(DnsDocs, TheRfc2136ExampleSetsTheRecordOnBind) {
    const Example &example = peers->example;
    const QStringList names = example.value(example.rfc2136, QStringLiteral("Names")).split(u',');
    const QString server = example.value(example.rfc2136, QStringLiteral("Server"));
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(QStringLiteral("w.ini"),
                                  configuration(QStringLiteral("/ip"), localSection(example.rfc2136))));

    EXPECT_EQ(runDaemon(program, {QStringLiteral("--check")}), 0) << everything(program).toStdString();
    EXPECT_EQ(program.errors(), QByteArray()) << "the printed section draws no warning";

    EXPECT_EQ(runDaemon(program, {QStringLiteral("--once"), QStringLiteral("--verbose")}), 0)
        << everything(program).toStdString() << peers->bind->log().toStdString();
    QString report =
        QStringLiteral("DNS: rfc2136 %1 %2").arg(peers->bind->server(), names.join(QStringLiteral(", ")));
    EXPECT_TRUE(program.lines().contains(report)) << program.output().toStdString();
    report.replace(peers->bind->server(), server);
    const QString confirmed = QStringLiteral("DNS: %1 zeigt auf %2.");
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(peers->bind->lookUp(name.trimmed(), QStringLiteral("A")), kAddress);
        EXPECT_TRUE(program.lines().contains(confirmed.arg(name.trimmed(), kAddress)))
            << program.output().toStdString();
    }
    EXPECT_FALSE(everything(program).contains(peers->secret)) << "the key's secret shows nowhere";
    for (const Example &shown : allExamples()) {
        SCOPED_TRACE(shown.document.toStdString());
        EXPECT_TRUE(shown.text.contains(report)) << report.toStdString();
    }
    for (const Example &shown :
         {readmeExample(), manualExample(QStringLiteral("resources/help/Ini_DNS.htm")), manPageExample()})
        EXPECT_TRUE(shown.text.contains(confirmed.arg(names.first().trimmed(), kAddress)))
            << shown.document.toStdString();

    // An IPv6 answer sets AAAA, which the policy grants as well; in English this time.
    test::HeadlessProgram six;
    ASSERT_TRUE(six.valid());
    ASSERT_TRUE(six.writeFile(QStringLiteral("w.ini"),
                              configuration(QStringLiteral("/ip6"), localSection(example.rfc2136))));
    EXPECT_EQ(runDaemon(six, {QStringLiteral("--once")}, english()), 0) << everything(six).toStdString();
    const QString points = QStringLiteral("DNS: %1 points to %2.");
    EXPECT_TRUE(six.lines().contains(points.arg(names.first().trimmed(), kAddress6)))
        << six.output().toStdString();
    EXPECT_EQ(peers->bind->lookUp(names.first().trimmed(), QStringLiteral("AAAA")), kAddress6);
    for (const Example &shown :
         {readmeExample(), manualExample(QStringLiteral("resources/help/en/Ini_DNS.htm"))})
        EXPECT_TRUE(shown.text.contains(points.arg(names.first().trimmed(), kAddress)))
            << shown.document.toStdString();

    // Another name of the same zone is not the key's to change: final, as the documents say.
    QStringList other = example.rfc2136;
    for (QString &line : other)
        if (line.startsWith(QStringLiteral("Names=")))
            line = QStringLiteral("Names=www.") + peers->zone;
    test::HeadlessProgram refused;
    ASSERT_TRUE(refused.valid());
    ASSERT_TRUE(refused.writeFile(QStringLiteral("w.ini"),
                                  configuration(QStringLiteral("/ip"), localSection(other))));
    EXPECT_EQ(runDaemon(refused, {QStringLiteral("--once")}), 1) << everything(refused).toStdString();
    EXPECT_EQ(
        refused.lines()
            .filter(QRegularExpression(QStringLiteral(
                "^DNS: www\\.\\S+ endgültig nicht gesetzt \\(the server refuses the update \\(REFUSED\\)")))
            .size(),
        1)
        << refused.output().toStdString();
    EXPECT_EQ(peers->bind->lookUp(QStringLiteral("www.") + peers->zone, QStringLiteral("A")), QString());
}

// The provider example: the printed section passes the check, and its one request is the protocol's, with
// the printed login; the English line it writes is the one the documents show.
TEST(DnsDocs, TheDyndns2ExampleUpdatesTheProvider) {
    const Example &example = peers->example;
    const QString name = example.value(example.dyndns2, QStringLiteral("Names"));
    const QString user = example.value(example.dyndns2, QStringLiteral("User"));
    const QString password = example.value(example.dyndns2, QStringLiteral("Password"));
    EXPECT_TRUE(
        example.value(example.dyndns2, QStringLiteral("Server")).startsWith(QStringLiteral("https://")));
    ASSERT_FALSE(name.contains(u','));
    const QByteArray target = "/nic/update?hostname=" + name.toUtf8() + "&myip=" + kAddress.toUtf8();
    peers->provider->setRoute(target, Reply::text("good " + kAddress.toUtf8()));
    peers->provider->setHandler([target, name](const ScriptedHttpServer::Request &request) {
        if (request.target == target)
            test::runNsupdate(peers->bind->port(), peers->keyFile,
                              "update delete " + name.toUtf8() + " A\nupdate add " + name.toUtf8() +
                                  " 60 A " + kAddress.toUtf8());
        return std::optional<Reply>();
    });
    peers->provider->forgetRequests();
    test::HeadlessProgram program;
    ASSERT_TRUE(program.valid());
    ASSERT_TRUE(program.writeFile(QStringLiteral("w.ini"),
                                  configuration(QStringLiteral("/ip"), localSection(example.dyndns2))));

    EXPECT_EQ(runDaemon(program, {QStringLiteral("--check")}), 0) << everything(program).toStdString();
    EXPECT_EQ(program.errors(), QByteArray()) << "the printed section draws no warning";
    EXPECT_EQ(peers->provider->requestCount(), 0);

    EXPECT_EQ(runDaemon(program, {QStringLiteral("--once")}, english()), 0)
        << everything(program).toStdString();
    ASSERT_EQ(peers->provider->requestCount(), 1);
    const QByteArray request = peers->provider->requests().first();
    EXPECT_TRUE(request.startsWith("GET /nic/update?hostname=" + name.toUtf8() +
                                   "&myip=" + kAddress.toUtf8() + " HTTP/1.1\r\n"))
        << request.toStdString();
    EXPECT_TRUE(
        request.contains("\r\nAuthorization: Basic " + (user + u':' + password).toUtf8().toBase64() + "\r\n"))
        << request.toStdString();
    const QString line = QStringLiteral("DNS: %1 points to %2.").arg(name, kAddress);
    EXPECT_TRUE(program.lines().contains(line)) << program.output().toStdString();
    EXPECT_FALSE(everything(program).contains(password));
    EXPECT_TRUE(readmeExample().text.contains(line));
}
