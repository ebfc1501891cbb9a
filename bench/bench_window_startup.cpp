// Start-up of the window program with its window against a floor program (bench_window_startup_floor: a
// label window and one libcurl GET, its answer recorded as durably as the daily line: written beside,
// synced, renamed into place, the folder synced), both on an X server of their own
// (Xvfb). Each round starts the floor, then the window program, each in an empty working folder, and takes
// the wall time from the start until the answer is in a file: the floor's file, the window program's first
// daily line. Then it stops the program (SIGTERM) and waits for its end. Runs take turns, so a busy machine
// slows both alike. It prints minimum, median and maximum for each, of the wall time and of the processor
// time its threads had used by then, the ratio of the medians and the median of each round's ratio.
//
//   bench_window_startup [RUNS [PROGRAM]]     RUNS per program, 20 unless given; PROGRAM in place of the
//                                             window program built here, to compare two builds
//
// Exit status: 0 the window program met the goal (the median within 1.2 times the floor's), 1 it did not,
// 2 the run could not be set up or a program failed.
#include "bench/median.h"
#include "tests/support/http_server.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using wanlog::test::ScriptedHttpServer;
using Clock = std::chrono::steady_clock;

using wanlog::bench::median;

namespace {

constexpr double kTimeGoal = 1.2;
constexpr const char *kAddress = "198.51.100.42";
constexpr int kAnswerLimitMs = 30000;
constexpr int kEndLimitMs = 10000;

// A descriptor without FD_CLOEXEC is passed on to the child as it is.
pid_t spawn(const std::vector<std::string> &argv, const std::string &folder) {
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Ends a child: SIGTERM, then SIGKILL when it is still there after the limit. True when it ended by
// itself after the SIGTERM (exit or the signal's default action).
bool stopChild(pid_t pid) {
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEndLimitMs);
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0)
            return false;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// An X server of its own, on the first free display number it picks itself; stopped with the object.
class XServer {
public:
    XServer() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                      "-nolisten", "tcp"},
                     {});
        close(fds[1]);
        std::string number;
        pollfd readable{fds[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && poll(&readable, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~XServer() {
        if (pid_ > 0)
            stopChild(pid_);
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct Program {
    const char *name;
    std::vector<std::string> argv;
    std::string answerFile; // empty: any daily log file
    std::vector<double> ms;
    std::vector<double> cpuMs;
};

struct Sample {
    double ms = -1;   // wall time from the start to the answer
    double cpuMs = 0; // time on a processor of the process's threads until then
};

// What the process's threads have run so far (the scheduler's own account, in nanoseconds): steadier than
// the wall time on a busy machine, where waiting for a processor goes into the wall time alone.
double cpuMilliseconds(pid_t pid) {
    double ns = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks + u'/' + task + QStringLiteral("/schedstat"));
        if (stat.open(QIODevice::ReadOnly))
            ns += stat.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e6;
}

bool holdsAnswer(const QString &fileName) {
    QFile file(fileName);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(kAddress);
}

// Empties the working folder, starts the program and waits until a file that holds the answer has been
// written (closed after writing, renamed into place, or linked in whole from an unnamed file). Milliseconds
// from the start (negative when it did not come) and the program's processor time until then.
Sample timeToAnswer(const Program &program, const QString &folder) {
    QDir dir(folder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        dir.remove(name);
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || inotify_add_watch(watch, QFile::encodeName(folder).constData(),
                                       IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        return {};
    const auto started = Clock::now();
    const pid_t pid = spawn(program.argv, folder.toStdString());
    Sample sample;
    const auto deadline = started + std::chrono::milliseconds(kAnswerLimitMs);
    alignas(inotify_event) char buffer[4096];
    while (pid > 0 && sample.ms < 0 && Clock::now() < deadline) {
        pollfd readable{watch, POLLIN, 0};
        const int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (poll(&readable, 1, std::max(1, left)) != 1)
            continue;
        const auto seen = Clock::now();
        const ssize_t length = read(watch, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            const QString name = event->len ? QFile::decodeName(event->name) : QString();
            const bool candidate = program.answerFile.empty()
                                       ? name.endsWith(QStringLiteral("_Log.txt"))
                                       : name == QString::fromStdString(program.answerFile);
            if (candidate && holdsAnswer(dir.filePath(name))) {
                sample.ms = std::chrono::duration<double, std::milli>(seen - started).count();
                sample.cpuMs = cpuMilliseconds(pid);
                break;
            }
        }
    }
    close(watch);
    if (pid > 0)
        stopChild(pid);
    return sample;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;

    XServer x;
    if (x.display().empty()) {
        std::fprintf(stderr, "bench_window_startup: cannot start Xvfb (apt-get install xvfb)\n");
        return 2;
    }
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("WAYLAND_DISPLAY");

    ScriptedHttpServer server;
    server.setDefault(ScriptedHttpServer::Reply::text(kAddress));
    QTemporaryDir configDir;
    QTemporaryDir workDir;
    QFile ini(configDir.filePath(QStringLiteral("w.ini")));
    if (!configDir.isValid() || !workDir.isValid() || !ini.open(QIODevice::WriteOnly) ||
        ini.write("[Link]\nA=" + server.url(QStringLiteral("/ip")).toUtf8() + '\n') < 0) {
        std::fprintf(stderr, "bench_window_startup: cannot write the configuration\n");
        return 2;
    }
    ini.close();
    const std::string url = server.url(QStringLiteral("/ip")).toStdString();

    std::vector<Program> programs = {
        {"floor (label + libcurl)", {WANLOG_WINDOW_FLOOR_BINARY, url, "answer.txt"}, "answer.txt", {}, {}},
        {"wanlog (window)",
         {argc > 2 ? argv[2] : WANLOG_BINARY, "--config", ini.fileName().toStdString()},
         {},
         {},
         {}},
    };
    std::vector<double> roundRatios;
    // One round before measuring, so every program and library is in the page cache.
    for (int round = -1; round < runs; ++round) {
        std::vector<double> times;
        for (Program &program : programs) {
            const Sample sample = timeToAnswer(program, workDir.path());
            if (sample.ms < 0) {
                std::fprintf(stderr, "bench_window_startup: %s wrote no answer within %d ms\n", program.name,
                             kAnswerLimitMs);
                return 2;
            }
            times.push_back(sample.ms);
            if (round >= 0) {
                program.ms.push_back(sample.ms);
                program.cpuMs.push_back(sample.cpuMs);
            }
        }
        if (round >= 0)
            roundRatios.push_back(times[1] / times[0]);
    }

    std::printf("%d runs each on Xvfb %s; from the start to the answer in a file, in ms: wall time and the "
                "process's processor time, min / median / max and the medians' ratio to the floor's\n",
                runs, x.display().c_str());
    std::printf("%-26s %7s %7s %7s %6s   %7s %7s %7s %6s\n", "program", "min", "median", "max", "ratio",
                "min", "median", "max", "ratio");
    const double floorMs = median(programs[0].ms);
    const double floorCpuMs = median(programs[0].cpuMs);
    for (const Program &p : programs) {
        const auto [lo, hi] = std::minmax_element(p.ms.begin(), p.ms.end());
        const auto [cpuLo, cpuHi] = std::minmax_element(p.cpuMs.begin(), p.cpuMs.end());
        std::printf("%-26s %7.1f %7.1f %7.1f %6.2f   %7.1f %7.1f %7.1f %6.2f\n", p.name, *lo, median(p.ms),
                    *hi, median(p.ms) / floorMs, *cpuLo, median(p.cpuMs), *cpuHi,
                    median(p.cpuMs) / floorCpuMs);
    }
    const double ratio = median(programs[1].ms) / floorMs;
    std::printf("median of the rounds' ratios %.2f\n", median(roundRatios));
    std::printf("wanlog: time %.2f (goal %.1f): %s\n", ratio, kTimeGoal,
                ratio <= kTimeGoal ? "met" : "missed");
    return ratio <= kTimeGoal ? 0 : 1;
}
