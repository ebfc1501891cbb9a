// Start-up of the daemon against a floor program (Qt Core and one libcurl GET, bench_startup_floor) and
// the window program's run without a window, side by side: each asks the same loopback endpoint once and
// exits. Runs take turns, so a busy machine slows all three alike. For each it prints the wall time from
// the start to the end of the process and its peak resident memory (ru_maxrss of that child, from wait4),
// minimum, median and maximum, and the medians' ratios to the floor's.
//
//   bench_startup [RUNS [WANLOGD]]     RUNS per program, 20 unless given; WANLOGD another build's daemon,
//                                      measured in turn with this one against the same floor
//
// Exit status: 0 the daemon met its goals (time within 1.2 times the floor's, memory within 1.1 times),
// 1 it did not, 2 the run could not be set up or a program failed.
#include "bench/median.h"
#include "tests/support/http_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using wanlog::test::ScriptedHttpServer;

using wanlog::bench::median;

namespace {

constexpr double kTimeGoal = 1.2;
constexpr double kMemoryGoal = 1.1;
constexpr const char *kAddress = "198.51.100.42";

struct Program {
    const char *name;
    std::vector<std::string> argv;
    std::vector<double> seconds;
    std::vector<double> rssKb;
};

struct Sample {
    bool ok = false;
    double seconds = 0;
    long rssKb = 0;
};

// Starts the program with standard output into `out`, waits for it and takes its own resource use.
Sample runOnce(const std::vector<std::string> &argv, const std::string &folder, const std::string &out) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    Sample sample;
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return sample;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return sample;
    sample.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    sample.rssKb = usage.ru_maxrss;
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sample;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // A server has no display; neither program may look for one.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        unsetenv(name);

    ScriptedHttpServer server;
    server.setDefault(ScriptedHttpServer::Reply::text(kAddress));
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("w.ini")));
    if (!dir.isValid() || !ini.open(QIODevice::WriteOnly) ||
        ini.write("[Link]\nA=" + server.url(QStringLiteral("/ip")).toUtf8() + '\n') < 0) {
        std::fprintf(stderr, "bench_startup: cannot write the configuration\n");
        return 2;
    }
    ini.close();
    const std::string folder = dir.path().toStdString();
    const std::string config = ini.fileName().toStdString();
    const std::string url = server.url(QStringLiteral("/ip")).toStdString();

    std::vector<Program> programs = {
        {"floor (Qt Core + libcurl)", {WANLOG_FLOOR_BINARY, url}, {}, {}},
        {"wanlogd --once", {WANLOGD_BINARY, "--once", "--config", config}, {}, {}},
        {"wanlog --once", {WANLOG_BINARY, "--once", "--config", config}, {}, {}},
    };
    if (argc > 2)
        programs.push_back({"other wanlogd --once", {argv[2], "--once", "--config", config}, {}, {}});
    const std::string out = folder + "/out";
    // One round before measuring, so every program and library is in the page cache.
    for (int round = -1; round < runs; ++round) {
        for (Program &program : programs) {
            const Sample sample = runOnce(program.argv, folder, out);
            QFile output(QString::fromStdString(out));
            const bool answered = output.open(QIODevice::ReadOnly) && output.readAll().contains(kAddress);
            if (!sample.ok || !answered) {
                std::fprintf(stderr, "bench_startup: %s failed or did not print the answer\n", program.name);
                return 2;
            }
            if (round < 0)
                continue;
            program.seconds.push_back(sample.seconds * 1000);
            program.rssKb.push_back(double(sample.rssKb));
        }
    }

    std::printf(
        "%d runs each; wall time to exit in ms, peak RSS in kB: min / median / max, median / floor's\n",
        runs);
    std::printf("%-28s %7s %7s %7s %6s   %7s %7s %7s %6s\n", "program", "min", "median", "max", "ratio",
                "min", "median", "max", "ratio");
    const double floorTime = median(programs[0].seconds);
    const double floorRss = median(programs[0].rssKb);
    for (const Program &p : programs) {
        const auto [tMin, tMax] = std::minmax_element(p.seconds.begin(), p.seconds.end());
        const auto [rMin, rMax] = std::minmax_element(p.rssKb.begin(), p.rssKb.end());
        std::printf("%-28s %7.1f %7.1f %7.1f %6.2f   %7.0f %7.0f %7.0f %6.2f\n", p.name, *tMin,
                    median(p.seconds), *tMax, median(p.seconds) / floorTime, *rMin, median(p.rssKb), *rMax,
                    median(p.rssKb) / floorRss);
    }
    const double timeRatio = median(programs[1].seconds) / floorTime;
    const double memoryRatio = median(programs[1].rssKb) / floorRss;
    const bool met = timeRatio <= kTimeGoal && memoryRatio <= kMemoryGoal;
    std::printf("wanlogd: time %.2f (goal %.1f), memory %.2f (goal %.1f): %s\n", timeRatio, kTimeGoal,
                memoryRatio, kMemoryGoal, met ? "met" : "missed");
    return met ? 0 : 1;
}
