// How soon a DNS name follows the address, against a real BIND 9: from a change of the host's own
// addresses (announced by the kernel) to the name server answering the new address, and from the name
// server's return after an outage to the record being right, with the tries made while it was away. Runs
// the real daemon in a network namespace of this program's own (only loopback); the endpoint and BIND listen
// on 127.0.0.1 inside it, BIND behind a front that plays the outage by answering nothing.
//
//   bench_dns [CHANGES [OUTAGE_SECONDS [IDLE_SECONDS]]]     5 changes, a 600-second outage and 120 idle
//                                                          seconds unless given
//
// Goals: a median of at most 3 s from the change to the record, and to the activity line that the name
// servers confirmed it (the read-back, asking BIND directly as [DNS] CheckServers); at most 60 s from the
// server's return to the record; at most one try a minute during the outage once the first minute is over
// (the tries back off to a minute); and while all is well, no DNS query but the drift check's, one per
// CheckInterval (a second daemon with CheckInterval=30 over IDLE_SECONDS, its queries counted at a front).
// Needs root (the namespace, the addresses). Exit status: 0 goals met, 1 missed, 2 the run could not be set
// up.
#include "bench/median.h"
#include "tests/support/bind_server.h"
#include "tests/support/dns_front.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sched.h>
#include <unistd.h>

using namespace wanlog;
using bench::median;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

const QString kName = QStringLiteral("bench.example.test");

bool runIp(const QString &ip, const QStringList &arguments) {
    QProcess process;
    process.start(ip, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// Milliseconds until the name server answers `address` for the name, asked every 20 ms; -1 after limitMs.
qint64 waitForRecord(const test::BindServer &bind, const QString &address, const QElapsedTimer &since,
                     qint64 limitMs) {
    while (since.elapsed() < limitMs) {
        if (bind.lookUp(kName, QStringLiteral("A")) == address)
            return since.elapsed();
        QThread::msleep(20);
    }
    return -1;
}

// Milliseconds until the file holds `count` lines with `text`, looked at every 10 ms; -1 after limitMs.
qint64 waitForLines(const QString &path, const QByteArray &text, int count, const QElapsedTimer &since,
                    qint64 limitMs) {
    while (since.elapsed() < limitMs) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().count(text) >= count)
            return since.elapsed();
        QThread::msleep(10);
    }
    return -1;
}

// The tries the daemon's verbose trace names so far.
int tries(const QString &traceFile) {
    QFile file(traceFile);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count("DNS: rfc2136 update of ")) : 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int outageSeconds = argc > 2 ? std::max(10, std::atoi(argv[2])) : 600;
    const int idleSeconds = argc > 3 ? std::max(30, std::atoi(argv[3])) : 120;
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (::geteuid() != 0 || ip.isEmpty()) {
        std::fprintf(stderr, "bench_dns: needs root and ip (iproute2)\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !test::bringLoopbackUp()) {
        std::fprintf(stderr, "bench_dns: no network namespace: %s\n", std::strerror(errno));
        return 2;
    }
    const test::BindServer bind;
    if (!bind.ok()) {
        std::fprintf(stderr, "bench_dns: %s\n", qPrintable(bind.error()));
        return 2;
    }
    test::DnsFront front(bind.port());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.100\r\n"));
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("wanlog.ini")));
    if (!front.ok() || !dir.isValid() || !ini.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "bench_dns: cannot set up the front or the folder\n");
        return 2;
    }
    ini.write("[Prog]\nIntervall=3600\nNetworkEvents=1\n[Link]\nMine=" + endpoint.url().toLatin1() +
              "\n[DNS]\nProtocol=rfc2136\nServer=127.0.0.1:" + QByteArray::number(front.port()) +
              "\nNames=" + kName.toLatin1() + "\nKeyFile=" + QFile::encodeName(bind.keyFile()) +
              "\nCheckServers=127.0.0.1:" + QByteArray::number(bind.port()) + "\n");
    ini.close();
    const QString traceFile = dir.filePath(QStringLiteral("trace.txt"));
    QProcess daemon;
    daemon.setWorkingDirectory(dir.path());
    const QString activityFile = dir.filePath(QStringLiteral("activity.txt"));
    // The activity lines in English, whatever locale data the machine has: the text the wait looks for.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("en_US.UTF-8"));
    daemon.setProcessEnvironment(environment);
    daemon.setStandardOutputFile(activityFile);
    daemon.setStandardErrorFile(traceFile);
    daemon.start(QStringLiteral(WANLOGD_BINARY), {"--verbose", "--config", ini.fileName()});
    if (!daemon.waitForStarted(10000)) {
        std::fprintf(stderr, "bench_dns: the daemon did not start\n");
        return 2;
    }
    const auto end = [&daemon](int status) {
        daemon.terminate();
        if (!daemon.waitForFinished(10000))
            daemon.kill();
        return status;
    };
    QElapsedTimer started;
    started.start();
    if (waitForRecord(bind, QStringLiteral("192.0.2.100"), started, 30000) < 0) {
        std::fprintf(stderr, "bench_dns: the first address never reached the name server\n");
        return end(2);
    }

    std::vector<qint64> delays;
    std::vector<qint64> confirmations;
    const QByteArray confirmedLine = "DNS: " + kName.toLatin1() + " confirmed by 1 name server";
    for (int i = 1; i <= changes; ++i) {
        // More than the 10 s that one poll for a network change keeps from the next.
        QThread::msleep(i == 1 ? 1000 : 11000);
        const QString answer = QStringLiteral("192.0.2.%1").arg(100 + i);
        endpoint.setDefault(Reply::text(answer.toLatin1() + "\r\n"));
        QElapsedTimer since;
        since.start();
        if (!runIp(ip, {"address", "add", QStringLiteral("192.0.2.%1/32").arg(10 + i), "dev", "lo"})) {
            std::fprintf(stderr, "bench_dns: ip address add failed\n");
            return end(2);
        }
        const qint64 took = waitForRecord(bind, answer, since, 60000);
        // The first address was read back at the start: the i-th change brings line i + 1.
        const qint64 confirmed = waitForLines(activityFile, confirmedLine, i + 1, since, 60000);
        std::printf("change %d: the name server answers the new address after %lld ms, confirmed by it after "
                    "%lld ms\n",
                    i, static_cast<long long>(took), static_cast<long long>(confirmed));
        if (took >= 0)
            delays.push_back(took);
        if (confirmed >= 0)
            confirmations.push_back(confirmed);
    }

    // The outage: the change comes while the server answers nothing; it comes back after outageSeconds.
    QThread::msleep(11000);
    front.setMode(test::DnsFront::Mode::Silent);
    const int triesBefore = tries(traceFile);
    const QString during = QStringLiteral("192.0.2.200");
    endpoint.setDefault(Reply::text(during.toLatin1() + "\r\n"));
    runIp(ip, {"address", "add", QStringLiteral("192.0.2.99/32"), "dev", "lo"});
    QElapsedTimer outage;
    outage.start();
    int triesFirstMinute = 0;
    while (outage.elapsed() < qint64(outageSeconds) * 1000) {
        QThread::msleep(200);
        if (outage.elapsed() < 60000)
            triesFirstMinute = tries(traceFile) - triesBefore;
    }
    const int triesDuring = tries(traceFile) - triesBefore;
    const int queriesDuring = front.queries();
    front.setMode(test::DnsFront::Mode::Relay);
    QElapsedTimer back;
    back.start();
    const qint64 recovered = waitForRecord(bind, during, back, 180000);
    const double minutesAfterTheFirst = double(outageSeconds - 60) / 60.0;
    const int laterTries = triesDuring - triesFirstMinute;
    std::printf(
        "outage of %d s: %d tries (%d in the first minute, %d after it: %.2f a minute), %d queries at the "
        "front; the record right %lld ms after the server's return\n",
        outageSeconds, triesDuring, triesFirstMinute, laterTries,
        minutesAfterTheFirst > 0 ? laterTries / minutesAfterTheFirst : 0.0, queriesDuring,
        static_cast<long long>(recovered));

    end(0);

    // Idle: a second daemon whose read-back asks through a front that counts, the drift check every 30 s.
    int idleQueries = -1;
    {
        test::DnsFront counter(bind.port());
        QFile idleIni(dir.filePath(QStringLiteral("idle.ini")));
        if (!counter.ok() || !idleIni.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "bench_dns: cannot set up the idle run\n");
            return 2;
        }
        idleIni.write("[Prog]\nIntervall=3600\nNetworkEvents=0\n[Link]\nMine=" + endpoint.url().toLatin1() +
                      "\n[DNS]\nProtocol=rfc2136\nServer=127.0.0.1:" + QByteArray::number(bind.port()) +
                      "\nNames=" + kName.toLatin1() + "\nKeyFile=" + QFile::encodeName(bind.keyFile()) +
                      "\nCheckServers=127.0.0.1:" + QByteArray::number(counter.port()) +
                      "\nCheckInterval=30\n");
        idleIni.close();
        QProcess idle;
        idle.setWorkingDirectory(dir.path());
        idle.setStandardOutputFile(QProcess::nullDevice());
        idle.setStandardErrorFile(QProcess::nullDevice());
        idle.start(QStringLiteral(WANLOGD_BINARY), {"--config", idleIni.fileName()});
        idle.waitForStarted(10000);
        QElapsedTimer since;
        since.start();
        // The start's read-back first; then count only the drift checks.
        while (counter.queries() == 0 && since.elapsed() < 20000)
            QThread::msleep(20);
        QThread::msleep(2000);
        const int before = counter.queries();
        QThread::sleep(idleSeconds);
        idleQueries = counter.queries() - before;
        idle.terminate();
        if (!idle.waitForFinished(10000))
            idle.kill();
    }
    const int expectedIdle = idleSeconds / 30;
    std::printf("idle %d s with CheckInterval=30: %d queries to the name server (one drift check each 30 s: "
                "%d to %d)\n",
                idleSeconds, idleQueries, expectedIdle, expectedIdle + 1);

    bool met = true;
    if (confirmations.empty() || median(confirmations) > 3000) {
        std::printf("goal missed: median from a change to the confirmation by the name server %.0f ms (goal "
                    "3000 ms)\n",
                    confirmations.empty() ? -1.0 : median(confirmations));
        met = false;
    } else {
        std::printf("from an address change to its confirmation by the name server: median %.0f ms over %zu "
                    "changes (goal 3000 ms)\n",
                    median(confirmations), confirmations.size());
    }
    if (idleQueries < expectedIdle || idleQueries > expectedIdle + 1) {
        std::printf("goal missed: %d queries while idle\n", idleQueries);
        met = false;
    }
    if (delays.empty() || median(delays) > 3000) {
        std::printf("goal missed: median from a change to the record %.0f ms (goal 3000 ms)\n",
                    delays.empty() ? -1.0 : median(delays));
        met = false;
    } else {
        std::printf("from an address change to the record: median %.0f ms over %zu changes (goal 3000 ms)\n",
                    median(delays), delays.size());
    }
    if (recovered < 0 || recovered > 60000) {
        std::printf("goal missed: the record right %lld ms after the return (goal 60000 ms)\n",
                    static_cast<long long>(recovered));
        met = false;
    }
    // One try a minute after the first minute, and one more for a try that straddles a minute's edge.
    if (minutesAfterTheFirst > 0 && laterTries > int(minutesAfterTheFirst) + 1) {
        std::printf("goal missed: %d tries in the %.1f minutes after the first\n", laterTries,
                    minutesAfterTheFirst);
        met = false;
    }
    return met ? 0 : 1;
}
