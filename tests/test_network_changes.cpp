// The built program told of network changes by the kernel: in a network namespace of the test program's
// own (only loopback, brought up here), with its endpoint on 127.0.0.1 inside it, and addresses of the
// documentation ranges put on lo and taken away again. Needs root for the namespace and the addresses;
// skipped otherwise. Nothing outside the namespace is touched.
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace wanlog;
using test::HeadlessProgram;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

#if defined(__x86_64__)
constexpr quint32 kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr quint32 kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr quint32 kAuditArch = 0;
#endif

// The test program moves into a network namespace of its own before its endpoint starts, so the endpoint,
// the `ip` commands and every run of the program share it and see nothing of the host's network.
class Namespace : public testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) {
            skipReason = "not root: no network namespace and no addresses can be had";
            return;
        }
        ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
        if (ip.isEmpty()) {
            skipReason = "ip (iproute2) is not installed";
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            skipReason = std::string("no network namespace of its own: ") + std::strerror(errno);
            return;
        }
        ASSERT_TRUE(test::bringLoopbackUp()) << std::strerror(errno);
        endpoint = std::make_unique<ScriptedHttpServer>();
        endpoint->setDefault(Reply::text("192.0.2.200\r\n"));
    }
    void TearDown() override { endpoint.reset(); }

    // `ip` with the arguments, or with `batch` as its standard input (-batch -); false when it fails.
    bool runIp(const QStringList &arguments, const QByteArray &batch = {}) const {
        QProcess process;
        process.start(ip, arguments);
        if (!process.waitForStarted(10000))
            return false;
        process.write(batch);
        process.closeWriteChannel();
        if (!process.waitForFinished(20000)) {
            process.kill();
            process.waitForFinished(5000);
            return false;
        }
        if (process.exitCode() != 0)
            ADD_FAILURE() << "ip " << arguments.join(u' ').toStdString() << ": "
                          << process.readAllStandardError().toStdString();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    std::string skipReason;
    QString ip;
    std::unique_ptr<ScriptedHttpServer> endpoint;
};

test::ForAllTests<Namespace> network;

// A sandbox that refuses netlink sockets, as systemd's RestrictAddressFamilies does: a seccomp filter set
// in the child before the program is executed.
void refuseNetlink() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
        static const char message[] = "test: the seccomp filter could not be set\n";
        (void)!::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
}

class NetworkChanges : public testing::Test {
protected:
    void SetUp() override {
        if (!network->skipReason.empty())
            GTEST_SKIP() << network->skipReason;
        network->endpoint->forgetRequests();
    }

    int polls() const { return network->endpoint->requestCount(); }

    // The program with a one-hour interval, verbose; waits for its first poll.
    void startProgram(HeadlessProgram &program, const QByteArray &extra = {}, int interval = 3600) {
        ASSERT_TRUE(program.valid());
        ASSERT_TRUE(program.writeFile("wanlog.ini",
                                      "[Prog]\nIntervall=" + QByteArray::number(interval) + "\n" + extra +
                                          "[Link]\nMine=" + network->endpoint->url().toLatin1() + "\n"));
        ASSERT_TRUE(program.start({"--headless", "--verbose", "--config", program.path("wanlog.ini")}));
        ASSERT_TRUE(program.waitFor([this] { return polls() >= 1; }, 20000))
            << program.errors().toStdString();
        // The first poll is over once its verbose line is out.
        ASSERT_TRUE(program.waitFor([&] { return program.errors().contains("this answer is taken"); }, 20000))
            << program.errors().toStdString();
    }

    // Runs the program's event loop for `ms` while counting; returns the polls counted at the end.
    int pollsAfter(HeadlessProgram &program, int ms) {
        program.waitFor([] { return false; }, ms);
        return polls();
    }
};

TEST_F(NetworkChanges, AnAddressAddedBringsAPollWithinSecondsInEitherFamily) {
    const struct {
        const char *address;
        const char *shown;
    } cases[] = {{"192.0.2.5/32", "address 192.0.2.5 added on lo"},
                 {"2001:db8::5/128", "address 2001:db8::5 added on lo"}};
    for (const auto &row : cases) {
        SCOPED_TRACE(row.address);
        network->endpoint->forgetRequests();
        HeadlessProgram program;
        startProgram(program);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(network->runIp({"address", "add", row.address, "dev", "lo"}));
        EXPECT_TRUE(program.waitFor([this] { return polls() >= 2; }, 8000))
            << "no poll within 8 s of the change; " << program.errors().toStdString();
        // One line per poll that names what brought it.
        EXPECT_EQ(program.errors().count(QByteArray("wanlog: Network: ") + row.shown + "; polling now\n"), 1)
            << program.errors().toStdString();
        EXPECT_TRUE(program.stop());
        EXPECT_TRUE(network->runIp({"address", "del", row.address, "dev", "lo"}));
    }
}

TEST_F(NetworkChanges, EachKindOfChangeBringsAPollThatNamesIt) {
    using Commands = QList<QStringList>;
    const struct {
        const char *name;
        Commands before; // run before the program starts: what it finds is no change
        Commands change;
        QByteArray shown; // the start of what the verbose line says
        Commands after;
    } cases[] = {
        {"address removed",
         {{"address", "add", "192.0.2.8/32", "dev", "lo"}},
         {{"address", "del", "192.0.2.8/32", "dev", "lo"}},
         "address 192.0.2.8 removed from lo;",
         {}},
        {"IPv4 default route added",
         {},
         {{"route", "add", "default", "dev", "lo"}},
         "IPv4 default route on lo added;",
         {{"route", "del", "default", "dev", "lo"}}},
        {"IPv6 default route removed",
         {{"-6", "route", "add", "default", "dev", "lo"}},
         {{"-6", "route", "del", "default", "dev", "lo"}},
         "IPv6 default route on lo removed;",
         {}},
        {"link down and up again",
         {},
         {{"link", "set", "lo", "down"}, {"link", "set", "lo", "up"}},
         "link lo down and ",
         {}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        for (const QStringList &command : row.before)
            ASSERT_TRUE(network->runIp(command));
        network->endpoint->forgetRequests();
        HeadlessProgram program;
        startProgram(program);
        if (HasFatalFailure())
            return;
        for (const QStringList &command : row.change)
            ASSERT_TRUE(network->runIp(command));
        EXPECT_TRUE(program.waitFor([this] { return polls() >= 2; }, 8000)) << program.errors().toStdString();
        EXPECT_TRUE(program.errors().contains("wanlog: Network: " + row.shown))
            << program.errors().toStdString();
        EXPECT_TRUE(program.stop());
        for (const QStringList &command : row.after)
            EXPECT_TRUE(network->runIp(command));
    }
}

TEST_F(NetworkChanges, TheIntervalStartsAnewFromThePollAChangeBrings) {
    HeadlessProgram program;
    startProgram(program, {}, 10);
    if (HasFatalFailure())
        return;
    // Halfway through the interval: the poll the change brings comes some 2 s later, and the timer's next
    // poll 10 s after that, not at the end of the interval that was running.
    QThread::msleep(4000);
    ASSERT_TRUE(network->runIp({"address", "add", "192.0.2.7/32", "dev", "lo"}));
    ASSERT_TRUE(program.waitFor([this] { return polls() >= 2; }, 8000)) << program.errors().toStdString();
    EXPECT_EQ(pollsAfter(program, 7000), 2) << program.errors().toStdString();
    EXPECT_TRUE(program.waitFor([this] { return polls() >= 3; }, 8000)) << program.errors().toStdString();
    EXPECT_TRUE(program.stop());
    EXPECT_TRUE(network->runIp({"address", "del", "192.0.2.7/32", "dev", "lo"}));
}

TEST_F(NetworkChanges, ABurstOfChangesBringsOneOrTwoPolls) {
    HeadlessProgram program;
    startProgram(program);
    if (HasFatalFailure())
        return;
    QByteArray batch;
    for (int i = 0; i < 40; ++i) {
        const QByteArray address = "192.0.2." + QByteArray::number(10 + i) + "/32";
        batch += "address add " + address + " dev lo\naddress del " + address + " dev lo\n";
    }
    ASSERT_TRUE(network->runIp({"-batch", "-"}, batch));
    EXPECT_TRUE(program.waitFor([this] { return polls() >= 2; }, 8000)) << program.errors().toStdString();
    // A second poll could come 10 s after the first at the earliest; wait past that.
    const int total = pollsAfter(program, 13000);
    EXPECT_GE(total, 2);
    EXPECT_LE(total, 3) << program.errors().toStdString();
    EXPECT_LE(program.errors().count("; polling now\n"), 2) << program.errors().toStdString();
    EXPECT_TRUE(program.errors().contains("more changes; polling now\n")) << program.errors().toStdString();
    EXPECT_TRUE(program.stop());
}

TEST_F(NetworkChanges, QuietSecondsAndRefreshesBringNoPoll) {
    HeadlessProgram program;
    startProgram(program);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(pollsAfter(program, 10000), 1) << program.errors().toStdString();
    // An address that is there already, announced again with new lifetimes, is no change.
    ASSERT_TRUE(network->runIp({"address", "add", "2001:db8::9/128", "dev", "lo"}));
    EXPECT_TRUE(program.waitFor([this] { return polls() >= 2; }, 8000)) << program.errors().toStdString();
    const int before = pollsAfter(program, 1000);
    ASSERT_TRUE(network->runIp(
        {"address", "change", "2001:db8::9/128", "dev", "lo", "valid_lft", "3000", "preferred_lft", "2000"}));
    EXPECT_EQ(pollsAfter(program, 14000), before) << program.errors().toStdString();
    EXPECT_TRUE(program.stop());
    EXPECT_TRUE(network->runIp({"address", "del", "2001:db8::9/128", "dev", "lo"}));
}

TEST_F(NetworkChanges, SwitchedOffAChangeBringsNoPoll) {
    HeadlessProgram program;
    startProgram(program, "NetworkEvents=0\n");
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(network->runIp({"address", "add", "192.0.2.6/32", "dev", "lo"}));
    EXPECT_EQ(pollsAfter(program, 6000), 1) << program.errors().toStdString();
    EXPECT_FALSE(program.errors().contains("Network:")) << program.errors().toStdString();
    EXPECT_TRUE(program.stop());
    EXPECT_TRUE(network->runIp({"address", "del", "192.0.2.6/32", "dev", "lo"}));
}

TEST_F(NetworkChanges, WithoutNetlinkTheRunSaysSoOnceAndTheTimerPolls) {
    if (kAuditArch == 0)
        GTEST_SKIP() << "no seccomp filter for this architecture";
    HeadlessProgram program;
    program.process().setChildProcessModifier(refuseNetlink);
    startProgram(program, {}, 10);
    if (HasFatalFailure())
        return;
    // The timer goes on alone: two more polls, ten seconds apart.
    EXPECT_TRUE(program.waitFor([this] { return polls() >= 3; }, 30000)) << program.errors().toStdString();
    const QByteArray said = "Netz: \xc3\x84nderungen werden nicht gemeldet (netlink: Address family not "
                            "supported by protocol); es fragt nur der Zeitgeber ab.\n";
    EXPECT_EQ(program.output().count(said), 1) << program.output().toStdString();
    EXPECT_TRUE(program.stop());

    // A single poll never listens, so it has nothing to say about netlink.
    HeadlessProgram once;
    once.process().setChildProcessModifier(refuseNetlink);
    ASSERT_TRUE(once.writeFile("wanlog.ini", "[Link]\nMine=" + network->endpoint->url().toLatin1() + "\n"));
    ASSERT_TRUE(once.start({"--once", "--config", once.path("wanlog.ini")}));
    EXPECT_TRUE(once.waitForEnd(30000));
    EXPECT_EQ(once.exitCode(), 0) << once.errors().toStdString();
    EXPECT_TRUE(once.output().contains("192.0.2.200")) << once.output().toStdString();
    EXPECT_FALSE(once.output().contains("Netz:")) << once.output().toStdString();
}

} // namespace

// A DNS name whose server was unreachable is tried again as soon as the host's network changes, not when its
// retry comes due: after three failed tries the fourth would wait 20 s, and an address added brings it within
// seconds.
TEST_F(NetworkChanges, APendingDnsRetryGoesAtOnceWhenTheNetworkChanges) {
    const test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    HeadlessProgram program;
    startProgram(program,
                 "[DNS]\nProtocol=dyndns2\nServer=http://127.0.0.1:" + QByteArray::number(refusing.port()) +
                     "\nNames=net.example.net\nUser=anna\nPassword=pw\n");
    if (HasFatalFailure())
        return;
    const auto tries = [&] {
        return program.errors().count("wanlog: DNS: dyndns2 update of net.example.net");
    };
    // 0 s, then 5 and 10 s later: the next is 20 s away.
    ASSERT_TRUE(program.waitFor([&] { return tries() >= 3; }, 40000)) << program.errors().toStdString();
    const qsizetype before = tries();
    ASSERT_TRUE(network->runIp({"address", "add", "192.0.2.77/32", "dev", "lo"}));
    EXPECT_TRUE(program.waitFor([&] { return tries() > before; }, 12000))
        << "no try within 12 s of the change; " << program.errors().toStdString();
    EXPECT_TRUE(program.stop());
    EXPECT_TRUE(network->runIp({"address", "del", "192.0.2.77/32", "dev", "lo"}));
}
