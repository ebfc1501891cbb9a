// How soon a change of the host's own addresses reaches the daily file, and what listening for such changes
// costs while nothing changes. Runs the real program in a network namespace of this program's own (only
// loopback), with its endpoint on 127.0.0.1 inside it; the changes are addresses of 192.0.2.0/24 put on lo.
//
//   bench_network_events [CHANGES [IDLE_SECONDS]]     5 changes and 60 idle seconds unless given
//
// For each change the endpoint is given a new answer, the address is added, and the time until the daily
// file holds the new answer is taken (the interval is an hour, so only the change can bring that poll). The
// idle cost is the context switches (wakeups) of all the program's threads and its CPU time over
// IDLE_SECONDS after its first poll, with [Prog] NetworkEvents on and off.
//
// Needs root (the namespace, the addresses). Exit status: 0 done, 2 the run could not be set up.
#include "bench/median.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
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
#include <sys/socket.h>
#include <unistd.h>

using namespace wanlog;
using bench::median;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

bool runIp(const QString &ip, const QStringList &arguments) {
    QProcess process;
    process.start(ip, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// The program in a folder of its own, which is its working folder and so holds its daily files.
class Run {
public:
    Run(const ScriptedHttpServer &endpoint, bool networkEvents) {
        QFile ini(dir_.filePath(QStringLiteral("wanlog.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[Prog]\nIntervall=3600\nNetworkEvents=" + QByteArray(networkEvents ? "1" : "0") +
                  "\n[Link]\nMine=" + endpoint.url().toLatin1() + "\n");
        ini.close();
        process_.setWorkingDirectory(dir_.path());
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral(WANLOG_BINARY),
                       {"--headless", "--config", dir_.filePath(QStringLiteral("wanlog.ini"))});
        process_.waitForStarted(10000);
    }
    ~Run() {
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    qint64 pid() const { return process_.processId(); }

    bool dailyHas(const QByteArray &text) const {
        const QDir dir(dir_.path());
        for (const QString &name : dir.entryList(QDir::Files)) {
            if (name == QLatin1String("wanlog.ini"))
                continue;
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
                return true;
        }
        return false;
    }
    // Milliseconds until the daily file holds `text`, looked at every 2 ms; -1 after `limitMs`.
    qint64 waitForDaily(const QByteArray &text, const QElapsedTimer &since, int limitMs) const {
        while (since.elapsed() < limitMs) {
            if (dailyHas(text))
                return since.elapsed();
            QThread::msleep(2);
        }
        return -1;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

struct Usage {
    qint64 switches = 0; // voluntary and involuntary, all threads
    qint64 cpuTicks = 0;
};

Usage usage(qint64 pid) {
    Usage used;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                used.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // After the command's closing parenthesis: state is field 3, utime 14, stime 15.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            used.cpuTicks = fields[11].toLongLong() + fields[12].toLongLong();
    }
    return used;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int idleSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (::geteuid() != 0 || ip.isEmpty()) {
        std::fprintf(stderr, "bench_network_events: needs root and ip (iproute2)\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !test::bringLoopbackUp()) {
        std::fprintf(stderr, "bench_network_events: no network namespace: %s\n", std::strerror(errno));
        return 2;
    }
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.100\r\n"));

    std::vector<qint64> delays;
    {
        Run run(endpoint, true);
        QElapsedTimer started;
        started.start();
        if (run.waitForDaily("192.0.2.100", started, 20000) < 0) {
            std::fprintf(stderr, "bench_network_events: no first daily line\n");
            return 2;
        }
        for (int i = 1; i <= changes; ++i) {
            // More than the 10 s that one such poll keeps from the next.
            QThread::msleep(i == 1 ? 1000 : 11000);
            const QByteArray answer = "192.0.2." + QByteArray::number(100 + i);
            endpoint.setDefault(Reply::text(answer + "\r\n"));
            QElapsedTimer since;
            since.start();
            if (!runIp(ip, {"address", "add", QStringLiteral("192.0.2.%1/32").arg(10 + i), "dev", "lo"})) {
                std::fprintf(stderr, "bench_network_events: ip address add failed\n");
                return 2;
            }
            const qint64 took = run.waitForDaily(answer, since, 30000);
            std::printf("change %d: daily line after %lld ms\n", i, static_cast<long long>(took));
            if (took >= 0)
                delays.push_back(took);
        }
    }
    if (!delays.empty())
        std::printf("from an address change to the daily line: median %.0f ms over %zu changes (the timer "
                    "alone: on average half the interval, 30 s at 60 s, 150 s at 300 s, 1800 s at 3600 s)\n",
                    median(delays), delays.size());

    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    for (const bool on : {true, false}) {
        endpoint.setDefault(Reply::text("192.0.2.100\r\n"));
        Run run(endpoint, on);
        QElapsedTimer started;
        started.start();
        if (run.waitForDaily("192.0.2.100", started, 20000) < 0) {
            std::fprintf(stderr, "bench_network_events: no first daily line\n");
            return 2;
        }
        QThread::msleep(1000);
        const Usage before = usage(run.pid());
        QThread::sleep(idleSeconds);
        const Usage after = usage(run.pid());
        std::printf("idle %d s with NetworkEvents=%d: %lld wakeups (context switches of all threads, %lld to "
                    "%lld), %.0f ms CPU (%lld to %lld ticks)\n",
                    idleSeconds, on ? 1 : 0, static_cast<long long>(after.switches - before.switches),
                    static_cast<long long>(before.switches), static_cast<long long>(after.switches),
                    double(after.cpuTicks - before.cpuTicks) * 1000.0 / double(ticksPerSecond),
                    static_cast<long long>(before.cpuTicks), static_cast<long long>(after.cpuTicks));
    }
    return 0;
}
