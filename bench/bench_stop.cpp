// How long `wanlog --headless` takes to end after SIGTERM while one peer hangs: an endpoint that takes the
// connection and never answers, a Bot API stand-in that drips its reply over TLS, a broker that never
// answers the CONNECT, and MariaDB and PostgreSQL ports that take the connection and say nothing. Each peer
// is engaged first (the program is given two seconds to reach it), then the signal is sent and the time to
// the process's end is taken, several times.
//
//   bench_stop [RUNS [WANLOG]]     RUNS per peer, 5 unless given; WANLOG another build's window program
//                                  in this one's place, to compare two builds against the same peers
//
// Exit status: 0 every stop ended within the goal (6 seconds), 1 one did not, 2 the run could not be set up.
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/tls_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace wanlog;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

namespace {

constexpr double kGoalSeconds = 6.0;

struct Peer {
    const char *name;
    QByteArray ini; // the configuration after [Prog]
};

QByteArray dbSection(const char *protocol, quint16 port) {
    return QByteArray("[DB]\nProtocol=") + protocol +
           "\nHostName=127.0.0.1\nPort=" + QByteArray::number(port) +
           "\nDatabase=wan\nUser=u\nPassword=p\nTimeout=3600\nExecSQL=INSERT INTO t (a) VALUES ($IP$)\n";
}

// Seconds from SIGTERM to the end of the process; negative when it did not end within 60 seconds.
double stopTime(const QString &binary, const QString &folder, const QProcessEnvironment &env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(binary, {"--headless", "--config", folder + "/w.ini"});
    if (!process.waitForStarted(10000))
        return -1;
    QThread::msleep(2000);
    const auto signalled = std::chrono::steady_clock::now();
    process.terminate();
    const bool ended = process.waitForFinished(60000);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    return took.count();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QString binary = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(WANLOG_BINARY);

    test::TestPki pki;
    if (!pki.ok()) {
        std::fprintf(stderr, "bench_stop: %s\n", qPrintable(pki.error()));
        return 2;
    }
    ScriptedHttpServer good;
    good.setDefault(Reply::text("192.0.2.50"));
    ScriptedHttpServer drip(pki.identity(test::CertKind::Trusted));
    Reply slow = Reply::text(QByteArray(2000, 'x'));
    slow.dripMs = 500;
    drip.setDefault(slow);
    test::SilentPort silentEndpoint;
    test::SilentPort silentMaria;
    test::SilentPort silentPostgres;
    test::ScriptedBroker broker;

    const QByteArray goodLink = "[Link]\nA=" + good.url().toUtf8() + "\n";
    const std::vector<Peer> peers = {
        {"endpoint that never answers",
         "[Link]\nA=http://127.0.0.1:" + QByteArray::number(silentEndpoint.port()) + "/\n"},
        {"Bot API dripping over TLS", goodLink + "[Telegram]\nToken=1:x\nChatID=1\nApi=https://localhost:" +
                                          QByteArray::number(drip.port()) + "\n"},
        {"broker that never answers",
         goodLink + "[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker.port()) + "\nTopic=t\n"},
        {"MariaDB port that never answers", goodLink + dbSection("MariaDB-10", silentMaria.port())},
        {"PostgreSQL port that never answers", goodLink + dbSection("postgresql-9", silentPostgres.port())},
    };

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SSL_CERT_FILE", pki.caFile());
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");

    int status = 0;
    std::printf("%-36s %8s %8s %8s  (seconds from SIGTERM to the end, %d runs, goal under %.0f)\n", "peer",
                "min", "median", "max", runs, kGoalSeconds);
    for (const Peer &peer : peers) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            QTemporaryDir dir;
            QFile ini(dir.filePath("w.ini"));
            if (!dir.isValid() || !ini.open(QIODevice::WriteOnly))
                return 2;
            ini.write("[Prog]\nIntervall=3600\n" + peer.ini);
            ini.close();
            const double took = stopTime(binary, dir.path(), env);
            times.push_back(took < 0 ? 60.0 : took);
        }
        std::sort(times.begin(), times.end());
        std::printf("%-36s %8.2f %8.2f %8.2f\n", peer.name, times.front(), times[times.size() / 2],
                    times.back());
        if (times.back() >= kGoalSeconds)
            status = 1;
    }
    return status;
}
