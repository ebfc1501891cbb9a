// The built program on a dual-stack name: one port on 127.0.0.1 and ::1 that answers a different address
// per family, reached by a name that resolves to both. The program runs in a private mount namespace with
// a hosts file of its own bound over /etc/hosts, so the real resolver is asked and gives both families: as
// root, or as the root of a user namespace of its own; where neither can be had, the tests are skipped.
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QByteArray kDualName = "dual.wanlog.test";
const QByteArray kV4OnlyName = "v4only.wanlog.test";
const QByteArray kAnswerV4 = "192.0.2.4";
const QByteArray kAnswerV6 = "2001:db8::6";
const QByteArray kAnswerV4Only = "192.0.2.44";

// One port on both loopback addresses; each family's socket answers its own address, so the answer tells
// which family the client came over, and on the path /swapped the other family's: an endpoint that lies
// about the family it was reached over. One request per connection, answered at once.
class DualStackEndpoint {
public:
    DualStackEndpoint() {
        // The port picked for IPv4 may be taken on ::1: a few tries find one free on both.
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt)
            tryListen();
        if (port_ == 0)
            return;
        if (::pipe2(wake_, O_CLOEXEC) != 0) {
            closeAll();
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~DualStackEndpoint() {
        if (thread_.joinable()) {
            stopping_ = true;
            const char byte = 0;
            (void)!::write(wake_[1], &byte, 1);
            thread_.join();
        }
        closeAll();
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
    }
    DualStackEndpoint(const DualStackEndpoint &) = delete;
    DualStackEndpoint &operator=(const DualStackEndpoint &) = delete;

    // 0 when no port could be had on both addresses.
    quint16 port() const { return port_; }
    int requestsV4() const { return requests_[0]; }
    int requestsV6() const { return requests_[1]; }

private:
    void tryListen() {
        const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a4;
        bool ok = v4 >= 0 && v6 >= 0 && ::bind(v4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) == 0 &&
                  ::getsockname(v4, reinterpret_cast<sockaddr *>(&a4), &length) == 0;
        if (ok) {
            sockaddr_in6 a6{};
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = in6addr_loopback;
            a6.sin6_port = a4.sin_port;
            ok = ::bind(v6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) == 0 && ::listen(v4, 8) == 0 &&
                 ::listen(v6, 8) == 0;
        }
        if (!ok) {
            for (int fd : {v4, v6})
                if (fd >= 0)
                    ::close(fd);
            return;
        }
        listen_[0] = v4;
        listen_[1] = v6;
        port_ = ntohs(a4.sin_port);
    }

    void closeAll() {
        for (int &fd : listen_) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }

    void run() {
        while (!stopping_) {
            pollfd fds[3] = {{listen_[0], POLLIN, 0}, {listen_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 3, 1000) < 0 && errno != EINTR)
                return;
            for (int family = 0; family < 2; ++family) {
                if (!(fds[family].revents & POLLIN))
                    continue;
                const int client = ::accept4(listen_[family], nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    continue;
                QByteArray head;
                if (readHead(client, head)) {
                    ++requests_[family];
                    const bool swapped = head.startsWith("GET /swapped ");
                    const QByteArray body = ((family == 0) != swapped ? kAnswerV4 : kAnswerV6) + "\r\n";
                    const QByteArray reply =
                        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
                    (void)!::send(client, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
                }
                ::close(client);
            }
        }
    }

    // The request head, within 5 seconds.
    bool readHead(int client, QByteArray &head) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!head.contains("\r\n\r\n") && std::chrono::steady_clock::now() < deadline && !stopping_) {
            pollfd fd{client, POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0)
                continue;
            char buffer[1024];
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            head.append(buffer, got);
        }
        return head.contains("\r\n\r\n");
    }

    int listen_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_[2] = {0, 0};
    std::thread thread_;
};

// The peers and the private hosts file, once for the whole program; `skipReason` says why the program
// cannot be given its own names here.
class Peers : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(files.isValid());
        dual = std::make_unique<DualStackEndpoint>();
        if (dual->port() == 0) {
            skipReason = "no port could be had on both 127.0.0.1 and ::1 (IPv6 on loopback is off)";
            return;
        }
        v4Only = std::make_unique<ScriptedHttpServer>();
        v4Only->setDefault(Reply::text(kAnswerV4Only + "\r\n"));
        const QByteArray hosts = "127.0.0.1 localhost " + kV4OnlyName + "\n127.0.0.1 " + kDualName +
                                 "\n::1 localhost ip6-localhost " + kDualName + "\n";
        // Files alone: a name the file lacks must fail at once, not wait on a DNS server.
        if (!writeFile("hosts", hosts) || !writeFile("nsswitch.conf", "hosts: files\n")) {
            skipReason = "the hosts file could not be written";
            return;
        }
        // The namespace is made the way each run makes it; the real resolver must give both families.
        QProcess probe;
        probe.start("unshare", wrapped({"getent", "ahosts", QString::fromLatin1(kDualName)}));
        if (!probe.waitForStarted(10000)) {
            skipReason = "unshare could not be started";
            return;
        }
        if (!probe.waitForFinished(20000)) {
            probe.kill();
            probe.waitForFinished(5000);
            skipReason = "a private mount namespace did not come up within 20 seconds";
            return;
        }
        const QByteArray out = probe.readAllStandardOutput();
        if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0 ||
            !out.contains("127.0.0.1") || !out.contains("::1"))
            skipReason = "no private mount namespace with its own /etc/hosts (root or user namespaces "
                         "needed): " +
                         (probe.readAllStandardError() + out).trimmed().toStdString();
    }
    void TearDown() override {
        v4Only.reset();
        dual.reset();
    }

    // The command after `unshare`: a new mount namespace (as a user namespace's root when not root
    // already), the private files bound over the system's, then the command itself.
    QStringList wrapped(const QStringList &command) const {
        QStringList arguments;
        if (::geteuid() != 0)
            arguments << "--map-root-user";
        arguments << "--mount"
                  << "--propagation"
                  << "private"
                  << "--"
                  << "/bin/sh"
                  << "-c"
                  << "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/nsswitch.conf && shift 2 && "
                     "exec \"$@\""
                  << "sh" << files.filePath("hosts") << files.filePath("nsswitch.conf");
        return arguments + command;
    }

    QTemporaryDir files;
    std::unique_ptr<DualStackEndpoint> dual;
    std::unique_ptr<ScriptedHttpServer> v4Only;
    std::string skipReason;

private:
    bool writeFile(const QString &name, const QByteArray &bytes) const {
        QFile file(files.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }
};

test::ForAllTests<Peers> peers;

struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QStringList errLines;
};

class IpFamilyRun : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(program.valid());
        if (!peers->skipReason.empty())
            GTEST_SKIP() << peers->skipReason;
    }

    QString dualUrl() const {
        return "http://" + QString::fromLatin1(kDualName) + ':' + QString::number(peers->dual->port()) +
               "/ip";
    }
    QString v4OnlyUrl() const {
        return "http://" + QString::fromLatin1(kV4OnlyName) + ':' + QString::number(peers->v4Only->port()) +
               "/ip";
    }

    // One poll with --verbose, inside the private namespace.
    RunResult runOnce(const QByteArray &ini) {
        RunResult run;
        if (!program.writeFile("w.ini", ini)) {
            ADD_FAILURE() << "the configuration could not be written";
            return run;
        }
        const QStringList command{test::HeadlessProgram::binary(), "--once", "--verbose", "--config",
                                  program.path("w.ini")};
        if (!program.startProgram("unshare", peers->wrapped(command))) {
            ADD_FAILURE() << "the program did not start";
            return run;
        }
        if (!program.waitForEnd(60000))
            ADD_FAILURE() << "a single poll did not end";
        run.exitCode = program.process().exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
        run.out = program.output();
        run.errLines = QString::fromUtf8(program.errors()).split(u'\n', Qt::SkipEmptyParts);
        return run;
    }

    test::HeadlessProgram program;
};

QRegularExpression line(const QString &text) {
    return QRegularExpression("^" + text + "$");
}

QString esc(const QString &text) {
    return QRegularExpression::escape(text);
}

// Each family asked on purpose reaches the dual-stack name over that family alone, and says so.
TEST_F(IpFamilyRun, TheDualStackNameIsAskedOverTheFamilySet) {
    const struct {
        QByteArray version;
        QByteArray answer;
        QString peer;
    } cases[] = {
        {"4", kAnswerV4, "127\\.0\\.0\\.1 \\(IPv4\\)"},
        {"6", kAnswerV6, "::1 \\(IPv6\\)"},
    };
    for (const auto &c : cases) {
        const int v4Before = peers->dual->requestsV4();
        const int v6Before = peers->dual->requestsV6();
        const RunResult run = runOnce("[Prog]\nIntervall=3600\nIPVersion=" + c.version +
                                      "\n[Link]\nDual=" + dualUrl().toUtf8() + "\n");
        EXPECT_EQ(run.exitCode, 0) << c.version.constData();
        // The TLS line stands first where OpenSSL could be loaded; the family's line follows it.
        const QStringList out = QString::fromUtf8(run.out)
                                    .split(u'\n', Qt::SkipEmptyParts)
                                    .filter(QRegularExpression("^(?!SSL: )"));
        ASSERT_EQ(out.size(), 2) << run.out.toStdString();
        EXPECT_EQ(out[0], "IP: IPv" + c.version);
        EXPECT_TRUE(out[1].endsWith(": " + c.answer)) << out[1].toStdString();
        ASSERT_EQ(run.errLines.size(), 1) << run.errLines.join('\n').toStdString();
        EXPECT_TRUE(line(esc("wanlog: Poll: [Link] Dual " + dualUrl() + ": HTTP 200, ") +
                         "\\d+ bytes, \\d+ ms, " + c.peer + "; this answer is taken")
                        .match(run.errLines[0])
                        .hasMatch())
            << run.errLines[0].toStdString();
        // Not one connection over the other family, not even a first try.
        EXPECT_EQ(peers->dual->requestsV4() - v4Before, c.version == "4" ? 1 : 0);
        EXPECT_EQ(peers->dual->requestsV6() - v6Before, c.version == "6" ? 1 : 0);
    }
}

// Under IPVersion=6 an endpoint with an IPv4 address alone is passed over, whatever it would answer, and
// the next one is asked over IPv6.
TEST_F(IpFamilyRun, AnIpv4OnlyEndpointIsPassedOverForIpv6) {
    const int v4OnlyBefore = peers->v4Only->requestCount();
    const int v4OnlyConnections = peers->v4Only->connectionCount();
    const RunResult run = runOnce("[Prog]\nIntervall=3600\nIPVersion=6\n[Link]\nOld=" + v4OnlyUrl().toUtf8() +
                                  "\nDual=" + dualUrl().toUtf8() + "\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.out.contains(": " + kAnswerV6 + "\n")) << run.out.toStdString();
    EXPECT_FALSE(run.out.contains(kAnswerV4Only)) << run.out.toStdString();
    ASSERT_EQ(run.errLines.size(), 2) << run.errLines.join('\n').toStdString();
    EXPECT_TRUE(line(esc("wanlog: Poll: [Link] Old " + v4OnlyUrl() + ": ") +
                     ".*, \\d+ ms, no address connected; failed, the next endpoint is asked")
                    .match(run.errLines[0])
                    .hasMatch())
        << run.errLines[0].toStdString();
    EXPECT_TRUE(run.errLines[1].contains("::1 (IPv6); this answer is taken"))
        << run.errLines[1].toStdString();
    EXPECT_EQ(peers->v4Only->connectionCount(), v4OnlyConnections)
        << "the IPv4-only endpoint was not reached";

    // The same endpoint under IPVersion=4 answers: it was the family that kept it out, not the endpoint.
    const RunResult four =
        runOnce("[Prog]\nIntervall=3600\nIPVersion=4\n[Link]\nOld=" + v4OnlyUrl().toUtf8() +
                "\nDual=" + dualUrl().toUtf8() + "\n");
    EXPECT_TRUE(four.out.contains(": " + kAnswerV4Only + "\n")) << four.out.toStdString();
    EXPECT_EQ(peers->v4Only->requestCount(), v4OnlyBefore + 1);
}

// Without IPVersion the name's families are both open, as before: whichever answers is named with it.
TEST_F(IpFamilyRun, WithoutIpVersionTheAnswerMatchesTheFamilyNamed) {
    const RunResult run = runOnce("[Prog]\nIntervall=3600\n[Link]\nDual=" + dualUrl().toUtf8() + "\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(run.out.contains("IP: ")) << run.out.toStdString();
    ASSERT_EQ(run.errLines.size(), 1) << run.errLines.join('\n').toStdString();
    if (run.errLines[0].contains("(IPv6)"))
        EXPECT_TRUE(run.out.contains(": " + kAnswerV6 + "\n")) << run.out.toStdString();
    else
        EXPECT_TRUE(run.out.contains(": " + kAnswerV4 + "\n")) << run.out.toStdString();
}

// Under a set IPVersion an endpoint reached over that family that answers an address of the other one is a
// failed endpoint, and the next one is asked; an answer that is no address at all keeps the usual rule. The
// endpoints are written as loopback addresses; the namespace's hosts file keeps the built-in ones from
// answering after them.
TEST_F(IpFamilyRun, AnAnswerOfTheOtherFamilyIsAFailedEndpoint) {
    const QString port = QString::number(peers->dual->port());
    const QString v4 = "http://127.0.0.1:" + port;
    const QString v6 = "http://[::1]:" + port;
    ScriptedHttpServer word;
    word.setDefault(Reply::text("router\r\n"));
    const struct {
        const char *name;
        QByteArray version;
        QStringList links;
        QStringList verdicts; // the end of each endpoint's "Poll: " line, in order
        QByteArray answer;    // the address taken, empty when none
    } rows[] = {
        {"an IPv6 answer over IPv4",
         "4",
         {v4 + "/swapped", v4 + "/ip"},
         {"127.0.0.1 (IPv4); failed, as the answer is an IPv6 address and IPVersion is 4, the next endpoint "
          "is asked",
          "127.0.0.1 (IPv4); this answer is taken"},
         kAnswerV4},
        {"an IPv4 answer over IPv6",
         "6",
         {v6 + "/swapped", v6 + "/ip"},
         {"::1 (IPv6); failed, as the answer is an IPv4 address and IPVersion is 6, the next endpoint is "
          "asked",
          "::1 (IPv6); this answer is taken"},
         kAnswerV6},
        {"the last endpoint's answer of the other family",
         "4",
         {v4 + "/swapped"},
         // The built-in endpoints follow; their names are not in the namespace's hosts file.
         {"127.0.0.1 (IPv4); failed, as the answer is an IPv6 address and IPVersion is 4, the next endpoint "
          "is asked"},
         {}},
        {"a word is passed over as before",
         "4",
         {word.url("/ip"), v4 + "/swapped", v4 + "/ip"},
         {"127.0.0.1 (IPv4); passed over, as the answer does not begin with a digit, the next endpoint is "
          "asked",
          "127.0.0.1 (IPv4); failed, as the answer is an IPv6 address and IPVersion is 4, the next endpoint "
          "is asked",
          "127.0.0.1 (IPv4); this answer is taken"},
         kAnswerV4},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (const QString &name : program.dailyFiles())
            QFile::remove(program.path(name));
        QByteArray links;
        for (qsizetype i = 0; i < row.links.size(); ++i)
            links += "L" + QByteArray::number(i) + "=" + row.links[i].toUtf8() + "\n";
        const RunResult run =
            runOnce("[Prog]\nIntervall=3600\nIPVersion=" + row.version + "\n[Link]\n" + links);
        const QStringList polls = run.errLines.filter(QRegularExpression("^wanlog: Poll: \\[Link\\] "));
        ASSERT_EQ(polls.size(), row.verdicts.size()) << run.errLines.join(u'\n').toStdString();
        for (qsizetype i = 0; i < polls.size(); ++i)
            EXPECT_TRUE(polls[i].endsWith(", " + row.verdicts[i])) << polls[i].toStdString();
        const QByteArray &out = run.out;
        if (row.answer.isEmpty()) {
            EXPECT_EQ(run.exitCode, 1) << "no endpoint answered";
            EXPECT_TRUE(program.dailyLines().isEmpty());
        } else {
            EXPECT_EQ(run.exitCode, 0);
            EXPECT_TRUE(out.contains(": " + row.answer + "\n")) << out.toStdString();
            ASSERT_EQ(program.dailyLines().size(), 1);
            EXPECT_TRUE(program.dailyLines()[0].endsWith(": " + row.answer));
        }
        for (const QByteArray &other : {kAnswerV4, kAnswerV6}) {
            if (other != row.answer) {
                EXPECT_FALSE(out.contains(other))
                    << "an address of the other family was taken: " << out.toStdString();
            }
        }
    }
}

} // namespace
