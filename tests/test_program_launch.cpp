#include "notify/launch/program_launch.h"

#include "common/worker.h"
#include "tests/support/qt_print.h"
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace wanlog;

namespace {

struct SplitCase {
    const char *param;
    QStringList expected;
};

TEST(SplitRunParam, Cases) {
    const SplitCase cases[] = {
        {"", {}},
        {"   \t\n ", {}},
        {"$IP$", {"$IP$"}},
        {"one $IP$ three", {"one", "$IP$", "three"}},
        {"a b c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a, ,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"a, ", {"a", ""}},
        {",a", {"", "a"}},
        {",", {"", ""}},
        {"a , b", {"a", "b"}},
        {"  a  b  ", {"a", "b"}},
        {"a\tb\nc\r\nd\x01"
         "e",
         {"a", "b", "c", "d", "e"}},
        {"a,b", {"a", "b"}},
        {"--addr=$IP$", {"--addr=$IP$"}},
        {"\"x y\",z", {"x y", "z"}},
        {"\"x,y\" z", {"x,y", "z"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"\"", {""}},
        {"\"\"\"\"", {"\""}},
        {"\"\",a", {"", "a"}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"a\"b", {"a\"b"}},
        {"\"open end", {"open end"}},
        {"\"x\ty\"\t\"p,q\" , last,", {"x\ty", "p,q", "last", ""}},
    };
    for (const SplitCase &c : cases)
        EXPECT_EQ(splitRunParam(QString::fromUtf8(c.param)), c.expected) << "param: [" << c.param << "]";
}

TEST(SubstituteAddress, AddressStaysInsideItsArgument) {
    const QString address = QStringLiteral("1.2.3.4, \"x\"<br>y z");
    const QStringList args = {"$IP$", "--addr=$IP$/$IP$", "$ip$", "plain", ""};
    const QStringList expected = {address, "--addr=" + address + "/" + address, "$ip$", "plain", ""};
    EXPECT_EQ(substituteAddress(args, address), expected);
}

struct QuoteCase {
    const char *program;
    QStringList args;
    const char *expected;
};

TEST(QuotedCommandLine, Cases) {
    const QuoteCase cases[] = {
        {"prog", {}, "prog"},
        {"prog", {"a", "b"}, "prog a b"},
        {"prog", {""}, "prog \"\""},
        {"prog", {"a b"}, "prog \"a b\""},
        {"prog", {"a\tb"}, "prog \"a\tb\""},
        {"prog", {"say \"hi\""}, "prog \"say \\\"hi\\\"\""},
        {"prog", {"a\\\"b"}, "prog \"a\\\\\\\"b\""},
        {"prog", {"dir\\ x\\"}, "prog \"dir\\ x\\\\\""},
        {"prog", {"c:\\no\\space\\"}, "prog c:\\no\\space\\"},
        {"/opt/my tools/run", {"x"}, "\"/opt/my tools/run\" x"},
    };
    for (const QuoteCase &c : cases)
        EXPECT_EQ(quotedCommandLine(QString::fromUtf8(c.program), c.args), QString::fromUtf8(c.expected))
            << "program: [" << c.program << "]";
}

// Writes an executable script that records its arguments NUL-terminated, then renames the file so a reader
// never sees it half written.
QString writeScript(const QString &dir, const QString &name, const QByteArray &body) {
    const QString path = dir + "/" + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QByteArray recordArgsScript() {
    return "dir=$(dirname \"$0\")\n"
           "printf '%s\\0' \"$(pwd -P)\" \"$WANLOG_TEST_MARK\" \"$@\" > \"$dir/out.tmp\"\n"
           "mv \"$dir/out.tmp\" \"$dir/out\"\n";
}

// Bounded wait for a file the child writes; the bound only keeps a broken launch from hanging the run.
QByteArray waitForFile(const QString &path) {
    for (int i = 0; i < 1000 && !QFile::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList splitNulTerminated(const QByteArray &data) {
    QStringList items;
    for (const QByteArray &part : data.split('\0'))
        items.append(QString::fromUtf8(part));
    if (!items.isEmpty())
        items.removeLast(); // after the last terminator
    return items;
}

// Children of this process as listed in /proc, running or zombie; a reaped child disappears from it.
int childCount() {
    const QByteArray self = QByteArray::number(getpid());
    int count = 0;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        QFile stat(it.next() + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The command name may hold blanks and parentheses; fields after the last ')' are state, ppid.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self)
            ++count;
    }
    return count;
}

int waitUntilNoChildren() {
    int count = childCount();
    for (int i = 0; i < 1000 && count != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = childCount();
    }
    return count;
}

class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value) : name_(name) {
        if (const char *old = getenv(name)) {
            old_ = old;
            hadOld_ = true;
        }
        setenv(name, value.constData(), 1);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_, old_.constData(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    QByteArray old_;
    bool hadOld_ = false;
};

// How a launched program ended, in English under any locale: QCoreApplication took the environment's
// locale at the start, and where German locale data is generated strsignal() would say "Beendet".
TEST(WaitStatus, InEnglishWhateverTheLocale) {
    const char *before = std::setlocale(LC_ALL, nullptr);
    const std::string saved = before ? before : "C";
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    const struct {
        int status;
        QString expected;
    } rows[] = {
        {W_EXITCODE(0, 0), "exited with status 0"},
        {W_EXITCODE(4, 0), "exited with status 4"},
        {SIGTERM, "was ended by signal 15 (Terminated)"},
        {SIGKILL, "was ended by signal 9 (Killed)"},
        {SIGSEGV | 0x80, "was ended by signal 11 (Segmentation fault)"}, // with a core dump
        {SIGRTMIN + 2, QStringLiteral("was ended by signal %1 (Real-time signal 2)").arg(SIGRTMIN + 2)},
        {W_STOPCODE(SIGSTOP), QStringLiteral("ended with wait status %1").arg(W_STOPCODE(SIGSTOP))},
    };
    for (const auto &row : rows)
        EXPECT_EQ(describeWaitStatus(row.status), row.expected)
            << row.status << (german ? " (German locale)" : "");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(LaunchProgram, PassesExactArgumentsWithoutShellAndReapsChild) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = writeScript(dir.path(), "record args", recordArgsScript());
    ScopedEnv mark("WANLOG_TEST_MARK", "inherited");
    ASSERT_EQ(childCount(), 0);

    const QStringList args = {"plain", "with blanks  inside", "say \"hi\"", "", "$(touch nope)",
                              "*;|&",  "1.2.3.4<br>",         "Grüße\\n"};
    launchProgram(script, args);

    const QStringList seen = splitNulTerminated(waitForFile(dir.path() + "/out"));
    const QStringList expected = QStringList{QDir::currentPath(), "inherited"} + args;
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(QFile::exists(QDir::currentPath() + "/nope"));
    EXPECT_EQ(waitUntilNoChildren(), 0);
}

TEST(LaunchProgram, FindsBareNameOnPath) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    writeScript(dir.path(), "wanlog-probe", recordArgsScript());
    ScopedEnv path("PATH", QFile::encodeName(dir.path()) + ":" + qgetenv("PATH"));

    launchProgram(QStringLiteral("wanlog-probe"), {"x y"});

    const QStringList seen = splitNulTerminated(waitForFile(dir.path() + "/out"));
    ASSERT_EQ(seen.size(), 3);
    EXPECT_EQ(seen[2], "x y");
    EXPECT_EQ(waitUntilNoChildren(), 0);
}

// Parses the hexadecimal mask of a "SigBlk:" or "SigIgn:" line of /proc/<pid>/status.
quint64 statusMask(const QByteArray &status, const QByteArray &key) {
    for (const QByteArray &line : status.split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toULongLong(nullptr, 16);
    ADD_FAILURE() << "no " << key.constData() << " line";
    return ~0ULL;
}

// cp is started directly rather than through a shell script, because a shell resets its own signal mask at
// startup and would hide what the launcher handed over; cp copies its own /proc status.
TEST(LaunchProgram, ChildStartsWithDefaultSignals) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.path() + "/status";

    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe = {};
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    launchProgram(QStringLiteral("cp"), {"/proc/self/status", out});

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);

    // Once cp is gone and reaped the copy is complete.
    ASSERT_EQ(waitUntilNoChildren(), 0);
    QFile file(out);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray status = file.readAll();
    EXPECT_EQ(statusMask(status, "SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(statusMask(status, "SigBlk:") & (1ULL << (SIGUSR1 - 1)), 0u);
}

TEST(LaunchProgram, FailureNamesCommandLineAndErrno) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plainFile = writeScript(dir.path(), "not executable", "exit 0\n");
    QFile(plainFile).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString junk = dir.path() + "/junk";
    {
        QFile file(junk);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("\x01\x02\x03 not a program\n"));
    }
    QFile(junk).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    struct FailCase {
        QString program;
        QStringList args;
        QString expected;
    };
    const FailCase cases[] = {
        {"/nonexistent dir/nope",
         {"a b", "%2", ""},
         "Failed to execute \"/nonexistent dir/nope\" \"a b\" %2 \"\" : 2"},
        {"wanlog-no-such-command", {"x"}, "Failed to execute wanlog-no-such-command x : 2"},
        {plainFile, {"q\"q"}, "Failed to execute \"" + plainFile + "\" \"q\\\"q\" : 13"},
        {junk, {}, "Failed to execute " + junk + " : 8"},
    };
    for (const FailCase &c : cases) {
        try {
            launchProgram(c.program, c.args);
            ADD_FAILURE() << "no error for " << c.program.toStdString();
        } catch (const LaunchError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), c.expected);
        }
    }
    EXPECT_EQ(childCount(), 0);
}

// Descriptors of this process that the child could find: a file and a socket opened without close-on-exec,
// as a library that forgets the flag leaves them, and the file once more at 3, the first number after
// standard error, where a close that starts one too high would leave it. Whatever held 3 is set aside
// meanwhile and put back.
class LeakyDescriptors {
public:
    explicit LeakyDescriptors(const QString &file) {
        // Above 3 first, so that 3 is free or holds what it held before.
        file_ = raise(::open(QFile::encodeName(file).constData(), O_RDONLY | O_CREAT, 0600));
        socket_ = raise(::socket(AF_INET, SOCK_STREAM, 0));
        threeFlags_ = ::fcntl(kThree, F_GETFD);
        if (threeFlags_ != -1)
            setAside_ = ::fcntl(kThree, F_DUPFD_CLOEXEC, kHigh);
        atThree_ = file_ >= 0 && (threeFlags_ == -1 || setAside_ >= 0) && ::dup2(file_, kThree) == kThree;
    }
    ~LeakyDescriptors() {
        ::close(file_);
        ::close(socket_);
        if (setAside_ >= 0) {
            ::dup2(setAside_, kThree);
            ::fcntl(kThree, F_SETFD, threeFlags_);
            ::close(setAside_);
        } else if (atThree_) {
            ::close(kThree);
        }
    }
    bool ok() const { return file_ >= kHigh && socket_ >= kHigh && atThree_; }

private:
    static constexpr int kThree = 3;
    static constexpr int kHigh = 10;

    // The same open file at a number of at least kHigh, without close-on-exec.
    static int raise(int fd) {
        if (fd < 0)
            return -1;
        const int high = ::fcntl(fd, F_DUPFD, kHigh);
        ::close(fd);
        return high;
    }

    int file_ = -1;
    int socket_ = -1;
    int threeFlags_ = -1;
    int setAside_ = -1;
    bool atThree_ = false;
};

// find lists the descriptors of the process named by `procFd` that lead to the held file or to a socket.
QStringList heldDescriptors(const QString &procFd, const QString &out) {
    launchProgram(QStringLiteral("find"), {procFd, "-mindepth", "1", "(", "-lname", "*held-open*", "-o",
                                           "-lname", "socket:*", ")", "-fprint", out});
    EXPECT_EQ(waitUntilNoChildren(), 0);
    QFile file(out);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                          : QStringList{"(no output)"};
}

TEST(LaunchProgram, ChildGetsNoDescriptorBeyondStandardError) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const LeakyDescriptors leaky(dir.filePath("held-open"));
    ASSERT_TRUE(leaky.ok());
    // The same search over this process finds both, so an empty list below means they were not there.
    EXPECT_EQ(heldDescriptors(QStringLiteral("/proc/%1/fd").arg(getpid()), dir.filePath("parent")).size(), 3);
    EXPECT_EQ(heldDescriptors(QStringLiteral("/proc/self/fd"), dir.filePath("child")), QStringList{});
}

int threadCount() {
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The names of this process's threads, as "top -H" shows them.
QStringList threadNames() {
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names.append(QString::fromUtf8(comm.readAll().trimmed()));
    }
    return names;
}

void killChildren() {
    const QByteArray self = QByteArray::number(getpid());
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile stat(path + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self)
            ::kill(QFileInfo(path).fileName().toInt(), SIGKILL);
    }
}

TEST(LaunchProgram, ProgramsThatNeverEndShareOneWaitingThread) {
    ASSERT_EQ(childCount(), 0);
    launchProgram(QStringLiteral("true"), {});
    ASSERT_EQ(waitUntilNoChildren(), 0);
    const int threads = threadCount();
    constexpr int kPrograms = 20;
    for (int i = 0; i < kPrograms; ++i)
        launchProgram(QStringLiteral("sleep"), {"600"});
    for (int i = 0; i < 1000 && childrenWaitedFor() != kPrograms; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(childrenWaitedFor(), std::size_t(kPrograms));
    EXPECT_EQ(threadCount(), threads);
    // The waiting thread is a worker of its own name that the end of the process does not count as left
    // behind: a program that outlives it is no reason to end without the ordinary teardown.
    EXPECT_EQ(threadNames().count(QStringLiteral("wanlog-reaper")), 1)
        << threadNames().join(' ').toStdString();
    EXPECT_EQ(Worker::leftBehind(), 0);
    killChildren();
    EXPECT_EQ(waitUntilNoChildren(), 0) << "ended programs are reaped";
    for (int i = 0; i < 1000 && childrenWaitedFor() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(childrenWaitedFor(), 0u);
}

// A child that this process no longer owns when it ends (SIGCHLD ignored, so the kernel reaps it at once):
// the reaper's wait fails with ECHILD, and the child must leave the reaper's list all the same, or its
// descriptor, readable for good, would wake the reaper again and again.
TEST(LaunchProgram, ChildReapedByTheSystemLeavesTheReaper) {
    ASSERT_EQ(waitUntilNoChildren(), 0);
    for (int i = 0; i < 1000 && childrenWaitedFor() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(childrenWaitedFor(), 0u);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old = {};
    sigaction(SIGCHLD, &ignore, &old);
    std::atomic<int> handled{0};
    // Alive long enough for the reaper to hold its descriptor before it ends.
    launchProgram(QStringLiteral("sleep"), {"0.3"}, [&handled](pid_t, int) { ++handled; });
    const int children = waitUntilNoChildren();
    for (int i = 0; i < 1000 && childrenWaitedFor() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(children, 0);
    EXPECT_EQ(childrenWaitedFor(), 0u) << "the reaper still waits for a child that is gone";
    EXPECT_EQ(handled.load(), 0) << "no exit status can be told for a child another waiter took";
}

// Seconds of processor time this process has used, all threads together.
double processorSeconds() {
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// poll() refuses a set of more descriptors than the soft limit allows (EINVAL), which a limit lowered
// while children run brings about: the reaper must still reap them, and must not spin meanwhile.
TEST(LaunchProgram, ChildrenAreReapedWhenThePollIsRefused) {
    ASSERT_EQ(waitUntilNoChildren(), 0);
    std::atomic<int> ended{0};
    constexpr int kPrograms = 3;
    std::vector<pid_t> pids;
    for (int i = 0; i < kPrograms; ++i)
        pids.push_back(launchProgram(QStringLiteral("sleep"), {"600"}, [&ended](pid_t, int) { ++ended; }));
    for (int i = 0; i < 1000 && childrenWaitedFor() != kPrograms; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(childrenWaitedFor(), std::size_t(kPrograms));

    struct LowLimit {
        rlimit old = {};
        LowLimit() {
            getrlimit(RLIMIT_NOFILE, &old);
            rlimit low = old;
            low.rlim_cur = kPrograms - 1; // below the wake-up descriptor and the two children left
            setrlimit(RLIMIT_NOFILE, &low);
        }
        ~LowLimit() { setrlimit(RLIMIT_NOFILE, &old); }
    };
    double spent = 0;
    {
        const LowLimit low;
        // Its end wakes the reaper, whose next poll then has more descriptors than the limit.
        ::kill(pids[0], SIGKILL);
        for (int i = 0; i < 1000 && ended.load() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double before = processorSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        spent = processorSeconds() - before;
        for (int i = 1; i < kPrograms; ++i)
            ::kill(pids[i], SIGKILL);
        for (int i = 0; i < 1000 && ended.load() != kPrograms; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended.load(), kPrograms) << "children that ended while poll() was refused were not reaped";
    EXPECT_LT(spent, 0.2) << "processor seconds used in 2 s of waiting while poll() was refused";
    EXPECT_EQ(waitUntilNoChildren(), 0);
}

} // namespace
