// The daemon as systemd runs it, without systemd: a notification socket of the test's own stands for the
// service manager (READY=1, STATUS=, WATCHDOG=1, RELOADING=1), SIGHUP asks for a reload, and JOURNAL_STREAM
// names one of the program's own pipes as the journal.
#include "cli/journal.h"
#include "cli/service_hooks.h"
#include "cli/service_notify.h"
#include "cli/watchdog_feed.h"
#include "common/translation.h"
#include "tests/support/held_thread.h"
#include "tests/support/http_server.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/program.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wanlog;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;
using Program = test::HeadlessProgram;

namespace {

const QString kDaemon = QStringLiteral(WANLOGD_BINARY);

// The service manager's end of the notification protocol: a datagram socket in a folder of its own, or
// under an abstract name ("@…" in NOTIFY_SOCKET), as systemd may hand out either.
class NotifySocket {
public:
    enum class Name { Path, Abstract };
    explicit NotifySocket(Name kind = Name::Path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray path = kind == Name::Path ? dir_.filePath(QStringLiteral("notify")).toLocal8Bit()
                                                   : "@wanlog-test-notify-" + QByteArray::number(::getpid());
        if (fd_ < 0 || !dir_.isValid() || size_t(path.size()) >= sizeof(address.sun_path))
            return;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        socklen_t length = sizeof(address);
        if (kind == Name::Abstract) {
            address.sun_path[0] = '\0';
            length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()));
        }
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0)
            path_ = QString::fromLocal8Bit(path);
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    QString path() const { return path_; }

    // Reads what arrives within `ms`, keeping every message in order of arrival.
    void receive(int ms) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, int(deadline.remainingTime())) <= 0)
                return;
            char buffer[4096];
            const ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
            if (got > 0)
                messages_.append(QByteArray(buffer, int(got)));
        }
    }
    // Waits until a message matches; false when none does within `ms`.
    bool waitFor(const QRegularExpression &pattern, int ms = 20000) {
        QDeadlineTimer deadline(ms);
        for (;;) {
            for (qsizetype i = checked_; i < messages_.size(); ++i, ++checked_)
                if (pattern.match(QString::fromUtf8(messages_[i])).hasMatch()) {
                    ++checked_;
                    return true;
                }
            if (deadline.hasExpired())
                return false;
            receive(int(std::min<qint64>(deadline.remainingTime(), 100)));
        }
    }
    // Fills the socket's queue, as a service manager that has stopped reading would leave it; the number
    // of datagrams that went in, 0 when none would.
    int fill() {
        const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        socklen_t length = 0;
        if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &(length = sizeof address)) != 0)
            return 0;
        int sent = 0;
        while (sent < 100000 && ::sendto(sender, "filler", 6, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr *>(&address), length) == 6)
            ++sent;
        ::close(sender);
        return sent;
    }
    const QList<QByteArray> &messages() const { return messages_; }
    qsizetype count(const QByteArray &message, qsizetype from = 0) const {
        qsizetype n = 0;
        for (qsizetype i = from; i < messages_.size(); ++i)
            n += messages_[i] == message ? 1 : 0;
        return n;
    }
    QString all() const { return QString::fromUtf8(messages_.join(" | ")); }

private:
    QTemporaryDir dir_;
    int fd_ = -1;
    QString path_;
    QList<QByteArray> messages_;
    qsizetype checked_ = 0;
};

QProcessEnvironment serviceEnvironment(const NotifySocket &notify, int watchdogMs) {
    QProcessEnvironment env = Program::environment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), notify.path());
    if (watchdogMs > 0)
        env.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(watchdogMs * 1000));
    return env;
}

QByteArray ini(const ScriptedHttpServer &endpoint, int interval) {
    return "[Prog]\nIntervall=" + QByteArray::number(interval) + "\n[Link]\nA=" + endpoint.url().toUtf8() +
           "\n";
}

TEST(Notify, ReadyAsTheFirstPollBeginsThenTheAddressInTheStatusAndTheWatchdogFedThroughARequest) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    // The first poll waits longer than the whole watchdog time: a request within its own limit feeds it.
    Reply slow = Reply::text("192.0.2.41");
    slow.delayMs = 2500;
    endpoint.setDefault(slow);
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 1000)));

    ASSERT_TRUE(notify.waitFor(QRegularExpression("^READY=1\nSTATUS=first poll running$"), 20000))
        << notify.all().toStdString();
    EXPECT_EQ(notify.messages().first(), "READY=1\nSTATUS=first poll running") << "READY=1 comes first";
    const qsizetype readyAt = notify.messages().size();
    ASSERT_TRUE(
        notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.41 at \\d\\d\\.\\d\\d\\.\\d\\d+ "
                                          "\\d\\d:\\d\\d:\\d\\d, next poll at \\d\\d:\\d\\d:\\d\\d$")))
        << notify.all().toStdString();
    EXPECT_GE(notify.count("WATCHDOG=1", readyAt), 3)
        << "fed while the request went on: " << notify.all().toStdString();
    EXPECT_EQ(endpoint.requestCount(), 1);

    // Idle between polls, the event loop's beat feeds it.
    const qsizetype idleFrom = notify.messages().size();
    notify.receive(2000);
    EXPECT_GE(notify.count("WATCHDOG=1", idleFrom), 5) << notify.all().toStdString();
    EXPECT_EQ(notify.count("READY=1\nSTATUS=first poll running"), 1);
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(Notify, AFailedPollSaysSoBeforeTheLastAddress) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.44"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 10)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 0)));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.44 at ")));
    endpoint.setDefault(Reply::text("busy", 503));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=no endpoint answered at [0-9. :]+; last address "
                                                  "192\\.0\\.2\\.44, next poll at [0-9:]+$"),
                               30000))
        << notify.all().toStdString();
    EXPECT_EQ(notify.count("WATCHDOG=1"), 0) << "no watchdog was asked for";
    ASSERT_TRUE(program.stop());
}

// The launched program is no part of the service: the service manager's notify socket and watchdog stay
// with the service, and the rest of the environment is handed on.
TEST(Notify, TheLaunchedProgramGetsNeitherTheNotifySocketNorTheWatchdog) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.48"));
    Program program;
    ASSERT_TRUE(
        program.writeFile("env.sh", "#!/bin/sh\nenv > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n", true));
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600) +
                                               "[Run]\nCmd=" + program.path("env.sh").toUtf8() + "\n"));
    QProcessEnvironment env = serviceEnvironment(notify, 2000);
    env.insert(QStringLiteral("WANLOG_TEST_MARK"), QStringLiteral("handed on"));
    // As systemd sets it: the service's own process id, which the shell keeps through its exec.
    ASSERT_TRUE(program.startProgram(
        "/bin/sh", {"-c", "WATCHDOG_PID=$$ exec \"$0\" \"$@\"", kDaemon, "--config", program.path("w.ini")},
        env));
    const QString dump = program.path("env.sh.out");
    ASSERT_TRUE(program.waitFor([&] { return QFile::exists(dump); })) << program.output().toStdString();
    // The service itself had all three: it is fed as its watchdog asks.
    EXPECT_TRUE(notify.waitFor(QRegularExpression("^WATCHDOG=1$"))) << notify.all().toStdString();
    ASSERT_TRUE(program.stop());
    const QStringList seen = QString::fromUtf8(program.readFile("env.sh.out")).split(u'\n');
    for (const char *name : {"NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="})
        EXPECT_TRUE(seen.filter(QRegularExpression(QStringLiteral("^") + QLatin1String(name))).isEmpty())
            << name << " in:\n"
            << seen.join(u'\n').toStdString();
    EXPECT_TRUE(seen.contains("WANLOG_TEST_MARK=handed on")) << seen.join(u'\n').toStdString();
    EXPECT_TRUE(seen.contains("PATH=" + env.value("PATH"))) << seen.join(u'\n').toStdString();
}

TEST(Notify, AnAbstractSocketHearsReadinessAndTheWatchdog) {
    NotifySocket notify(NotifySocket::Name::Abstract);
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.49"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 1000)));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.49 at ")))
        << notify.all().toStdString();
    EXPECT_EQ(notify.messages().first(), "READY=1\nSTATUS=first poll running");
    EXPECT_TRUE(notify.waitFor(QRegularExpression("^WATCHDOG=1$"))) << notify.all().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

TEST(Watchdog, AskedOfThisProcessOnlyWithATimeThatReadsWholeWithinItsRange) {
    using std::chrono::microseconds;
    const pid_t self = 4242;
    const QString outside = QStringLiteral("is outside 100 ms to 1 day; the watchdog is off");
    const QString noNumber = QStringLiteral("is no number of microseconds; the watchdog is off");
    const struct {
        const char *usec;
        const char *pid;
        microseconds expected;
        QString refused; // how the warning ends; none when empty
    } rows[] = {
        {"2000000", nullptr, microseconds(2000000), {}},
        {"2000000", "4242", microseconds(2000000), {}},
        {"2000000", "4241", microseconds(0), {}}, // the shell that started the program, say
        {"2000000", "42x", microseconds(0), {}},
        {"2000000", "", microseconds(0), {}},
        {"1", "4241", microseconds(0), {}}, // another's, however hostile
        {nullptr, "4242", microseconds(0), {}},
        {"100000", nullptr, microseconds(100000), {}},
        {"86400000000", nullptr, microseconds(86400000000), {}},
        {"0", nullptr, microseconds(0), outside},
        {"1", nullptr, microseconds(0), outside},
        {"3999", nullptr, microseconds(0), outside},
        {"99999", nullptr, microseconds(0), outside},
        {"86400000001", nullptr, microseconds(0), outside},
        {"36893488147416000", nullptr, microseconds(0), outside},
        {"9223372036854775807", "4242", microseconds(0), outside},
        {"99999999999999999999999", nullptr, microseconds(0), outside},
        {"", nullptr, microseconds(0), noNumber},
        {"-1", nullptr, microseconds(0), noNumber},
        {"20s", nullptr, microseconds(0), noNumber},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.usec ? row.usec : "(unset)") + " / " + (row.pid ? row.pid : "(unset)"));
        const ServiceNotifier::Asked asked = ServiceNotifier::watchdogAsked(row.usec, row.pid, self);
        EXPECT_EQ(asked.interval, row.expected);
        if (row.refused.isEmpty()) {
            EXPECT_TRUE(asked.refused.isEmpty()) << asked.refused.toStdString();
        } else {
            EXPECT_EQ(asked.refused,
                      QStringLiteral("WATCHDOG_USEC=%1 ").arg(QLatin1String(row.usec)) + row.refused);
        }
    }
}

// One interval for the beat and the feed: a quarter of the watchdog's time, within 25 ms and 5 s, so
// neither spins nor waits past a stop; the beat is always well within half the watchdog's time.
TEST(Watchdog, FeedIntervalIsAQuarterWithinItsBounds) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const struct {
        microseconds watchdog;
        milliseconds expected;
    } rows[] = {
        {microseconds(100000), milliseconds(25)},     {microseconds(1000000), milliseconds(250)},
        {microseconds(20000000), milliseconds(5000)}, {microseconds(86400000000), milliseconds(5000)},
        {microseconds(1), milliseconds(25)},          {microseconds::max(), milliseconds(5000)},
        {microseconds(0), milliseconds(25)},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(ServiceNotifier::feedInterval(row.watchdog), row.expected) << row.watchdog.count();
        if (row.watchdog >= ServiceNotifier::kShortestWatchdog &&
            row.watchdog <= ServiceNotifier::kLongestWatchdog) {
            EXPECT_LE(2 * ServiceNotifier::feedInterval(row.watchdog), row.watchdog / 2)
                << row.watchdog.count();
        }
    }
}

// The feeder's rule over runs of looks, the watchdog's time 1 s (a beat older than 500 ms is stale) and the
// feeder begun at 0 ms with no call made: a loop that beats is fed; one inside a call is fed while the call
// is within the limit it brought, counted from the look that first saw it, and then no more however long it
// lasts; a new call is progress, and its time starts afresh, even after one that overran.
TEST(Watchdog, FedWhileTheLoopBeatsOrItsCallIsWithinItsLimit) {
    using std::chrono::milliseconds;
    struct Look {
        int atMs;
        int beatMs; // the loop's last beat
        const char *busy;
        unsigned long calls;
        int limitMs;
        bool fed;
    };
    struct Row {
        const char *name;
        std::vector<Look> looks;
    };
    const char *poll = "the address poll";
    const char *telegram = "Telegram";
    const Row rows[] = {
        {"a loop that beats", {{100, 90, nullptr, 0, 0, true}, {5000, 4800, nullptr, 0, 0, true}}},
        {"a loop that stopped beating, in no call",
         {{100, 0, nullptr, 0, 0, true},
          {499, 0, nullptr, 0, 0, true},
          {500, 0, nullptr, 0, 0, false},
          {9000, 0, nullptr, 0, 0, false}}},
        {"a call that overruns its limit",
         {{100, 0, poll, 1, 2000, true},
          {1000, 0, poll, 1, 2000, true},
          {2099, 0, poll, 1, 2000, true},
          {2100, 0, poll, 1, 2000, false},
          {3000, 0, poll, 1, 2000, false},
          {60000, 0, poll, 1, 2000, false}}},
        {"a call under way as the feeder begins, counted from then",
         {{1900, 0, poll, 0, 2000, true}, {2000, 0, poll, 0, 2000, false}}},
        {"a new call after one that overran",
         {{100, 0, poll, 1, 2000, true},
          {2200, 0, poll, 1, 2000, false},
          {2300, 0, telegram, 2, 2000, true},
          {4299, 0, telegram, 2, 2000, true},
          {4300, 0, telegram, 2, 2000, false}}},
        {"a new call with a limit shorter than the time since the last",
         {{100, 0, poll, 1, 2000, true},
          {1900, 0, telegram, 2, 500, true},
          {2500, 0, telegram, 2, 500, false}}},
        {"calls begun and ended between two looks",
         {{100, 0, nullptr, 3, 0, true}, {600, 0, nullptr, 3, 0, false}, {700, 0, nullptr, 4, 0, true}}},
        {"a call that overruns while the loop still beats (a timer of its own)",
         {{100, 100, poll, 1, 200, true}, {400, 350, poll, 1, 200, true}}},
    };
    const MonotonicClock::time_point start = MonotonicClock::time_point() + std::chrono::hours(1);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WatchdogFeed rule(milliseconds(500), start, 0);
        for (const Look &step : row.looks) {
            WatchdogFeed::Look look;
            look.now = start + milliseconds(step.atMs);
            look.lastBeat = start + milliseconds(step.beatMs);
            look.busyWith = step.busy;
            look.calls = step.calls;
            look.callLimit = milliseconds(step.limitMs);
            EXPECT_EQ(rule.fed(look), step.fed) << "at " << step.atMs << " ms";
        }
    }
}

// The processor time a process has used so far, all its threads together; -1 when it cannot be read.
qint64 cpuMs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // After the command's closing parenthesis: state is field 3, utime 14 and stime 15.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return (fields[11].toLongLong() + fields[12].toLongLong()) * 1000 / ticks;
}

// A hostile WATCHDOG_USEC (none that systemd sets) is refused with one warning: no feeds, an idle process,
// and SIGTERM ends it as ever. The shortest time taken is fed, and idles too.
TEST(Watchdog, HostileTimesAreRefusedOnceAndTheProcessIdlesAndStops) {
    const struct {
        const char *usec;
        bool fed;
    } rows[] = {
        {"0", false},
        {"1", false},
        {"3999", false},
        {"36893488147416000", false},
        {"9223372036854775807", false},
        {"100000", true},
    };
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.52"));
    for (const auto &row : rows) {
        SCOPED_TRACE(row.usec);
        NotifySocket notify;
        ASSERT_FALSE(notify.path().isEmpty());
        Program program;
        ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600)));
        QProcessEnvironment env = serviceEnvironment(notify, 0);
        env.insert(QStringLiteral("WATCHDOG_USEC"), QLatin1String(row.usec));
        ASSERT_TRUE(program.startProgram(kDaemon, {"--config", program.path("w.ini")}, env));
        ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.52 at ")))
            << notify.all().toStdString();
        // Idle now: two seconds of it take next to no processor time (a spinning feeder takes all of a core,
        // one that feeds every few microseconds a good part of one).
        const qint64 cpuBefore = cpuMs(program.processId());
        const qsizetype idleFrom = notify.messages().size();
        notify.receive(2000);
        const qint64 cpuAfter = cpuMs(program.processId());
        ASSERT_GE(cpuBefore, 0);
        EXPECT_LT(cpuAfter - cpuBefore, 200) << "ms of processor time in 2 s of idling";
        const qsizetype feeds = notify.count("WATCHDOG=1", idleFrom);
        if (row.fed) {
            // Every 25 ms: about 80 in the two seconds, and far from thousands.
            EXPECT_GE(feeds, 20) << notify.all().toStdString();
            EXPECT_LE(feeds, 200);
        } else {
            EXPECT_EQ(notify.count("WATCHDOG=1"), 0) << notify.all().toStdString();
        }
        QElapsedTimer stopping;
        stopping.start();
        ASSERT_TRUE(program.stop());
        EXPECT_LT(stopping.elapsed(), 5000);
        EXPECT_EQ(program.exitCode(), 0);
        const QString warning =
            QStringLiteral("wanlog: warning: WATCHDOG_USEC=%1 is outside 100 ms to 1 day; the "
                           "watchdog is off")
                .arg(QLatin1String(row.usec));
        const QStringList errors = QString::fromUtf8(program.errors()).split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(errors.count(warning), row.fed ? 0 : 1) << program.errors().toStdString();
        EXPECT_EQ(errors.size(), row.fed ? 0 : 1) << program.errors().toStdString();
    }
}

TEST(Watchdog, StarvesOnceTheEventLoopHangs) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.45"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 1000)));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.45 at ")));
    // The feeder is a worker of its own name, as "top -H" shows it.
    QStringList threads;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(program.processId()));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + "/comm"));
        if (comm.open(QIODevice::ReadOnly))
            threads.append(QString::fromUtf8(comm.readAll().trimmed()));
    }
    EXPECT_EQ(threads.count(QStringLiteral("wanlog-watchdog")), 1) << threads.join(' ').toStdString();
    // The monitor's loop stops for good, as one that hangs would, while the rest of the process goes on.
    const test::HeldThread monitor(pid_t(program.processId()), test::kMonitorThread);
    ASSERT_TRUE(monitor.held()) << "the monitor's thread could not be held";
    // One feed may be on its way as the loop stops; after the watchdog's half time no more come.
    notify.receive(600);
    const qsizetype hungFrom = notify.messages().size();
    notify.receive(2000);
    EXPECT_EQ(notify.count("WATCHDOG=1", hungFrom), 0) << notify.all().toStdString();
    EXPECT_EQ(program.process().state(), QProcess::Running) << "the process lives on for systemd to end";
}

// A notification socket that nobody reads (its queue full from the start) holds up nothing: the polls, a
// reload and the stop go on as ever, the messages that find no room are dropped, standard error says so
// once, and once the socket is read again the messages arrive again.
TEST(Notify, ASocketThatNobodyReadsHoldsUpNoPollReloadOrStop) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ASSERT_GT(notify.fill(), 0);
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.53"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 10)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 1000)));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.53$")))
        << program.output().toStdString() << program.errors().toStdString();
    const QString firstReportLine = program.lines().first();
    const QString warning =
        QStringLiteral("wanlog: warning: the service manager's notification socket ") + notify.path() +
        QStringLiteral(" takes no more messages (Resource temporarily unavailable); those "
                       "it has no room for are dropped");
    ASSERT_TRUE(program.waitFor([&] { return program.errors().contains(warning.toUtf8()); }))
        << program.errors().toStdString();

    // A reload is read and applied, and its poll comes.
    endpoint.setDefault(Reply::text("192.0.2.54"));
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
    ASSERT_TRUE(program.waitFor([&] { return program.lines().count(firstReportLine) == 2; }))
        << program.output().toStdString();
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.54$"), 30000))
        << program.output().toStdString();
    // And the polls of the timer go on.
    const int asked = endpoint.requestCount();
    ASSERT_TRUE(program.waitFor([&] { return endpoint.requestCount() > asked; }, 30000));

    // Read again, the socket hears the watchdog again.
    notify.receive(300);
    const qsizetype readFrom = notify.messages().size();
    notify.receive(2000);
    EXPECT_GE(notify.count("WATCHDOG=1", readFrom), 2) << notify.all().toStdString();

    QElapsedTimer stopping;
    stopping.start();
    ASSERT_TRUE(program.stop());
    EXPECT_LT(stopping.elapsed(), 5000);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.errors().count(warning.toUtf8()), 1) << program.errors().toStdString();
    EXPECT_FALSE(program.errors().contains("stopped after")) << program.errors().toStdString();
}

TEST(Reload, SighupReadsTheConfigurationAgainAndKeepsTheLastAnswer) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer first;
    first.setDefault(Reply::text("192.0.2.46"));
    ScriptedHttpServer second;
    second.setDefault(Reply::text("192.0.2.46"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(first, 3600)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 0)));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.46$")));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.46 at ")));
    const QStringList before = program.lines();
    ASSERT_FALSE(before.isEmpty());
    const QString firstReportLine = before.first();

    // The new file names another endpoint and interval: the reload reports and polls as a start does.
    ASSERT_TRUE(program.writeFile("w.ini", ini(second, 10)));
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^RELOADING=1$"))) << notify.all().toStdString();
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^READY=1\nSTATUS=192\\.0\\.2\\.46 at ")))
        << notify.all().toStdString();
    ASSERT_TRUE(program.waitFor([&] { return second.requestCount() >= 1; }))
        << program.output().toStdString();
    // The interval now 10 seconds: a second poll of the new endpoint within 15.
    ASSERT_TRUE(program.waitFor([&] { return second.requestCount() >= 2; }, 15000));
    EXPECT_EQ(first.requestCount(), 1);

    const QStringList after = program.lines();
    EXPECT_EQ(after.count(firstReportLine), 2) << "the report again: " << program.output().toStdString();
    EXPECT_EQ(after.filter(QRegularExpression(": 192\\.0\\.2\\.46$")).size(), 1)
        << "the same address is no change: " << program.output().toStdString();
    EXPECT_EQ(program.dailyLines().size(), 1);
    EXPECT_EQ(program.process().state(), QProcess::Running);

    // A later change still counts as one.
    second.setDefault(Reply::text("192.0.2.47"));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.47$"), 20000));
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_EQ(program.dailyLines().size(), 2);
}

// A reload that finds no configuration (moved away, a folder, a FIFO or a device in its place, a file too
// large, bytes that are no INI file) changes nothing: the endpoint and the [Run] program stay, and the
// journal, the activity lines and the status say why.
TEST(Reload, AFileThatCannotBeReadKeepsTheRunningSettings) {
    struct Row {
        const char *what;
        std::function<bool(const Program &)> breakIt;
        const char *reason; // how the refused line ends
    };
    const Row rows[] = {
        {"moved away", [](const Program &p) { return QFile::rename(p.path("w.ini"), p.path("w.ini.old")); },
         ": No such file or directory"},
        {"a folder",
         [](const Program &p) { return QFile::remove(p.path("w.ini")) && QDir(p.folder()).mkdir("w.ini"); },
         ": Is a directory"},
        {"a FIFO",
         [](const Program &p) {
             return QFile::remove(p.path("w.ini")) &&
                    ::mkfifo(QFile::encodeName(p.path("w.ini")).constData(), 0600) == 0;
         },
         ": it is a FIFO, not a regular file"},
        {"a link to /dev/zero",
         [](const Program &p) {
             return QFile::remove(p.path("w.ini")) && QFile::link("/dev/zero", p.path("w.ini"));
         },
         ": it is a device, not a regular file"},
        {"2 MiB",
         [](const Program &p) {
             const QByteArray ini = p.readFile("w.ini");
             return p.writeFile("w.ini", ini + QByteArray(2 * 1024 * 1024 - ini.size(), ';'));
         },
         ": it holds 2097152 bytes, and a configuration file may hold 1 MiB (1048576 bytes) at most"},
        {"random bytes",
         [](const Program &p) {
             QByteArray noise;
             for (int i = 0; i < 4096; ++i)
                 noise.append(char((i * 7919 + 13) % 256 == '[' ? 'x' : (i * 7919 + 13) % 256));
             return p.writeFile("w.ini", noise);
         },
         " holds no section, so it is no configuration file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        NotifySocket notify;
        ASSERT_FALSE(notify.path().isEmpty());
        ScriptedHttpServer endpoint;
        endpoint.setDefault(Reply::text("192.0.2.48"));
        Program program;
        ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 10) +
                                                   "[Run]\nCmd=/bin/sh\nParam=-c, \"echo $IP$ > l.tmp; mv "
                                                   "l.tmp launched\"\n"));
        ASSERT_TRUE(program.startProgram(kDaemon, {"--config", program.path("w.ini")},
                                         serviceEnvironment(notify, 0)));
        ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.48$")));
        ASSERT_TRUE(program.waitFor([&] { return QFile::exists(program.path("launched")); }, 10000));
        ASSERT_TRUE(QFile::remove(program.path("launched")));
        ASSERT_TRUE(row.breakIt(program));

        ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
        const QString refused = "E: Einstellungen nicht neu geladen, die bisherigen gelten weiter: ";
        ASSERT_TRUE(program.waitForLine(QRegularExpression("^" + QRegularExpression::escape(refused) + ".*" +
                                                           QRegularExpression::escape(row.reason) + "$")))
            << program.output().toStdString();
        ASSERT_TRUE(notify.waitFor(
            QRegularExpression("^READY=1\nSTATUS=reload refused \\(.*\\); 192\\.0\\.2\\.48 at ")))
            << notify.all().toStdString();
        // Still the same endpoint and program: the next change is had and launched.
        const int asked = endpoint.requestCount();
        endpoint.setDefault(Reply::text("192.0.2.49"));
        ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.49$"), 30000))
            << program.output().toStdString();
        EXPECT_GT(endpoint.requestCount(), asked);
        EXPECT_TRUE(program.waitFor([&] { return QFile::exists(program.path("launched")); }, 10000))
            << "the [Run] program was dropped";
        EXPECT_EQ(program.readFile("launched"), "192.0.2.49\n");
        EXPECT_EQ(program.lines().filter("Run: /bin/sh").size(), 1) << "nothing of the file was applied";
        // The status says it until a reload applies.
        EXPECT_TRUE(
            notify.waitFor(QRegularExpression("^STATUS=reload refused \\(.*\\); 192\\.0\\.2\\.49 at ")));
        ASSERT_TRUE(program.stop());
        EXPECT_EQ(program.exitCode(), 0);
    }
}

// Every SIGHUP of a run reloads, however long after the one before: here the first finds the file gone and is
// refused, and the second, once the file is back, applies it, and the status no longer says that a reload
// was refused.
TEST(Reload, EverySignalOfARunReloadsAndOneThatAppliesEndsTheRefusal) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.55"));
    Program program;
    const QByteArray file = ini(endpoint, 3600);
    ASSERT_TRUE(program.writeFile("w.ini", file));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 0)));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.55$")));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.55 at ")));
    const QString firstReportLine = program.lines().first();

    ASSERT_TRUE(QFile::remove(program.path("w.ini")));
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^RELOADING=1$"))) << notify.all().toStdString();
    ASSERT_TRUE(
        notify.waitFor(QRegularExpression("^READY=1\nSTATUS=reload refused \\(.*\\); 192\\.0\\.2\\.55 at ")))
        << notify.all().toStdString();

    // Long after the first: that reload has run and said so.
    ASSERT_TRUE(program.writeFile("w.ini", file));
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^RELOADING=1$")))
        << "the second signal reloaded nothing: " << notify.all().toStdString();
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^READY=1\n"))) << notify.all().toStdString();
    QByteArray ready;
    for (const QByteArray &message : notify.messages())
        if (message.startsWith("READY=1\n"))
            ready = message;
    EXPECT_TRUE(QRegularExpression("^READY=1\nSTATUS=192\\.0\\.2\\.55 at ")
                    .match(QString::fromUtf8(ready))
                    .hasMatch())
        << notify.all().toStdString();
    EXPECT_EQ(notify.count("RELOADING=1"), 2) << notify.all().toStdString();
    ASSERT_TRUE(program.waitFor([&] { return program.lines().count(firstReportLine) == 2; }))
        << "the file applied, its report again: " << program.output().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

// A reload that has to wait for a channel still busy with the last change (a broker that never answers the
// connection) says READY=1 only once it has run, with the status after it: here that it was refused.
TEST(Reload, ReadyComesOnceTheReloadHasRunThoughAChannelHeldItBack) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    test::ScriptedBroker broker; // accepts and never answers
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.51"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600) + "[MQTT]\nHost=127.0.0.1\nPort=" +
                                               QByteArray::number(broker.port()) + "\nTopic=wan\n"));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 0)));
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.51$")));
    broker.waitFor(0, [](const test::ScriptedBroker::Connection &c) { return !c.packets.isEmpty(); });
    ASSERT_FALSE(broker.connections().isEmpty()) << "the publish never began";
    ASSERT_TRUE(QFile::remove(program.path("w.ini")));
    ASSERT_EQ(::kill(pid_t(program.processId()), SIGHUP), 0);
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^RELOADING=1$"))) << notify.all().toStdString();
    // The broker's silence ends the connection after the keep-alive's limit; the reload runs then.
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^READY=1\n"), 60000)) << notify.all().toStdString();
    const QByteArray ready = [&] {
        for (qsizetype i = notify.messages().size() - 1; i >= 0; --i)
            if (notify.messages()[i].startsWith("READY=1\n"))
                return notify.messages()[i];
        return QByteArray();
    }();
    EXPECT_TRUE(ready.startsWith("READY=1\nSTATUS=reload refused (")) << notify.all().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

// A storm of SIGHUPs, here while a slow poll runs, is one reload, and the poll it brings keeps its distance
// to the one before; READY=1 follows each reload that ran, not each signal.
TEST(Reload, AStormOfSignalsIsOneReloadAndAtMostOnePollInTenSeconds) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    Reply slow = Reply::text("192.0.2.50");
    slow.delayMs = 5000;
    endpoint.setDefault(slow);
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600)));
    ASSERT_TRUE(
        program.startProgram(kDaemon, {"--config", program.path("w.ini")}, serviceEnvironment(notify, 0)));
    ASSERT_TRUE(program.waitFor([&] { return endpoint.requestCount() == 1; }));
    QElapsedTimer sinceFirstPoll;
    sinceFirstPoll.start();
    const pid_t pid = pid_t(program.processId());
    // Apart enough that each is delivered: signals of one kind that come faster are one for the kernel.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        QThread::usleep(1000);
    }
    ASSERT_TRUE(program.waitForLine(QRegularExpression(": 192\\.0\\.2\\.50$")));
    // Until the first poll is ten seconds old the reloads' poll waits: none in its first eight.
    notify.receive(int(std::max<qint64>(0, 8000 - sinceFirstPoll.elapsed())));
    EXPECT_EQ(endpoint.requestCount(), 1) << notify.all().toStdString();
    // Then one poll, and only one.
    ASSERT_TRUE(program.waitFor([&] { return endpoint.requestCount() == 2; }, 30000))
        << "the reload never polled";
    notify.receive(3000);
    EXPECT_EQ(endpoint.requestCount(), 2);
    const qsizetype reloads = notify.count("RELOADING=1");
    EXPECT_GE(reloads, 1);
    EXPECT_LE(reloads, 3) << "the signals were not merged: " << notify.all().toStdString();
    qsizetype ready = 0;
    for (const QByteArray &message : notify.messages())
        ready += message.startsWith("READY=1\n") ? 1 : 0;
    EXPECT_EQ(ready, reloads + 1) << "one READY=1 at the start and one after each reload";
    // Each reload's READY=1 comes after its RELOADING=1.
    qsizetype open = 0;
    for (const QByteArray &message : notify.messages()) {
        if (message == "RELOADING=1")
            ++open;
        else if (message.startsWith("READY=1\n") && open > 0)
            --open;
    }
    EXPECT_EQ(open, 0) << notify.all().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

// A service on an English system: its status and its journal read English, the daily file as ever.
TEST(Notify, StatusAndJournalUnderAnEnglishLocale) {
    NotifySocket notify;
    ASSERT_FALSE(notify.path().isEmpty());
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("192.0.2.42"));
    Program program;
    ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 3600) + "[Health]\nUrl=http://127.0.0.1:1/ping\n"));
    QProcessEnvironment env = serviceEnvironment(notify, 0);
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
    // Standard output is the journal, as systemd gives it.
    const QString script = QStringLiteral(
        "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM && exec \"$@\"");
    ASSERT_TRUE(program.startProgram(QStringLiteral("/bin/sh"),
                                     {"-c", script, "sh", kDaemon, "--config", program.path("w.ini")}, env));
    ASSERT_TRUE(notify.waitFor(QRegularExpression("^READY=1\nSTATUS=first poll running$"), 20000))
        << notify.all().toStdString();
    ASSERT_TRUE(
        notify.waitFor(QRegularExpression("^STATUS=192\\.0\\.2\\.42 at \\d\\d\\.\\d\\d\\.\\d\\d+ "
                                          "\\d\\d:\\d\\d:\\d\\d, next poll at \\d\\d:\\d\\d:\\d\\d$")))
        << notify.all().toStdString();
    ASSERT_TRUE(
        program.waitForLine(QRegularExpression("^<4>Health: Ping failed \\(.+\\); further failures are "
                                               "not reported\\.$")))
        << program.output().toStdString();
    EXPECT_TRUE(program.lines().contains("Health: active.")) << program.output().toStdString();
    ASSERT_EQ(program.dailyLines().size(), 1);
    EXPECT_TRUE(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: 192\\.0\\.2\\.42$")
                    .match(program.dailyLines().first())
                    .hasMatch())
        << program.dailyLines().first().toStdString();
    ASSERT_TRUE(program.stop());
    EXPECT_EQ(program.exitCode(), 0);
}

// The "<N>" that the journal reads as a line's priority, only on the stream JOURNAL_STREAM names.
TEST(Journal, PrioritiesOnlyOnTheStreamThatIsTheJournal) {
    ScriptedHttpServer endpoint;
    endpoint.setDefault(Reply::text("busy", 503));
    const struct {
        const char *name;
        const char *journal; // the descriptor whose stream JOURNAL_STREAM names, or none
        QStringList arguments;
        const char *stream; // "out" or "err": where the line is looked for
        const char *line;   // the whole line, as the test finds it
    } rows[] = {
        {"a warning on the journal",
         "2",
         {"--check", "--config", "w.ini"},
         "err",
         "<4>wanlog: warning: unknown key [Prog] Tippfehler"},
        {"a warning, standard output is the journal",
         "1",
         {"--check", "--config", "w.ini"},
         "err",
         "wanlog: warning: unknown key [Prog] Tippfehler"},
        {"an error on the journal",
         "2",
         {"--once", "--config", "missing.ini"},
         "err",
         "<3>wanlog: cannot read configuration file 'missing.ini': No such file or directory"},
        {"an error line among the activity lines",
         "1",
         {"--once", "--config", "w.ini"},
         "out",
         "<3>E: Keine Internetverbindung."},
        {"the same, standard error is the journal",
         "2",
         {"--once", "--config", "w.ini"},
         "out",
         "E: Keine Internetverbindung."},
        {"no journal", nullptr, {"--once", "--config", "w.ini"}, "out", "E: Keine Internetverbindung."},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Program program;
        ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 10) + "[Prog]\nTippfehler=1\n"));
        QStringList arguments = row.arguments;
        // The shell finds its own descriptor's device and inode, which the program inherits.
        QString script = QStringLiteral("exec \"$0\" \"$@\"");
        if (row.journal)
            script = QStringLiteral(
                         "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/%1) && export JOURNAL_STREAM && ")
                         .arg(QLatin1String(row.journal)) +
                     script;
        QProcessEnvironment env = Program::environment();
        env.remove(QStringLiteral("JOURNAL_STREAM"));
        ASSERT_TRUE(program.startProgram(QStringLiteral("/bin/sh"),
                                         QStringList{"-c", script, kDaemon} + arguments, env));
        ASSERT_TRUE(program.waitForEnd(30000));
        const QByteArray text = QByteArray(row.stream) == "out" ? program.output() : program.errors();
        const QList<QByteArray> lines = text.split('\n');
        EXPECT_TRUE(lines.contains(QByteArray(row.line))) << text.toStdString();
        // Information never gets a priority of its own.
        for (const QByteArray &line : program.output().split('\n')) {
            if (!line.contains("Keine Internetverbindung")) {
                EXPECT_FALSE(line.startsWith('<')) << line.toStdString();
            }
        }
    }
}

// A journald of its own, in a mount namespace of its own (so the machine's journal, if any, never sees it),
// started by `script` before it runs the daemon under systemd-cat and prints the entries as JSON. Empty, with
// the reason in `skipped`, where that cannot be had.
QString privateJournalScript(QString *skipped) {
    if (::geteuid() != 0) {
        *skipped = QStringLiteral("a journald of its own needs root (a mount namespace)");
        return {};
    }
    QString journald;
    for (const char *candidate : {"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"})
        if (QFileInfo(QLatin1String(candidate)).isExecutable())
            journald = QLatin1String(candidate);
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    const QString cat = QStandardPaths::findExecutable(QStringLiteral("systemd-cat"));
    const QString journalctl = QStandardPaths::findExecutable(QStringLiteral("journalctl"));
    if (journald.isEmpty() || unshare.isEmpty() || cat.isEmpty() || journalctl.isEmpty()) {
        *skipped = QStringLiteral("systemd-journald, systemd-cat, journalctl or unshare is missing");
        return {};
    }
    // Volatile and forwarding nowhere: an emergency line that got through would otherwise reach every
    // terminal (ForwardToWall).
    return QStringLiteral(R"(set -e
mkdir -p /run/systemd /run/log
mount -t tmpfs tmpfs /run/systemd
mount -t tmpfs tmpfs /run/log
[ ! -d /var/log/journal ] || mount -t tmpfs tmpfs /var/log/journal
mkdir -p /run/systemd/journal /run/systemd/journald.conf.d
printf '[Journal]\nStorage=volatile\nForwardToSyslog=no\nForwardToKMsg=no\nForwardToConsole=no\nForwardToWall=no\n' \
  > /run/systemd/journald.conf.d/test.conf
%1 &
journald=$!
trap 'kill $journald' EXIT
i=0
until [ -S /run/systemd/journal/stdout ]; do i=$((i+1)); [ $i -lt 200 ] || exit 3; sleep 0.05; done
# As systemd hands a service its streams: JOURNAL_STREAM names the stream's device and inode.
%2 -t "$ID" --level-prefix=true /bin/sh -c \
  'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM && exec "$0" "$@"' "$@"
i=0
until %3 -t "$ID" -o json --no-pager | grep -q "$LAST"; do i=$((i+1)); [ $i -lt 200 ] || break; sleep 0.05; done
%3 -t "$ID" -o json --no-pager
)")
        .arg(journald, cat, journalctl);
}

// An answer's line feeds (CR LF, LF, a bare CR, "<br>") cannot start a journal entry of a priority of the
// answer's choosing: through a real journald, every line of the change comes out as information, the
// forged "<N>" in its text.
TEST(Journal, AnAnswerCannotForgeAPriorityInARealJournal) {
    QString skipped;
    const QString script = privateJournalScript(&skipped);
    if (script.isEmpty())
        GTEST_SKIP() << skipped.toStdString();
    const struct {
        const char *name;
        QByteArray answer;
        QStringList lines; // the change's entries after its time, in order
    } rows[] = {
        {"CR LF", "203.0.113.9\r\n<0>EMERG forged\r\n", {": 203.0.113.9", "<0>EMERG forged"}},
        {"LF and priorities of every kind",
         "203.0.113.9\n<3>forged error\n<1>forged alert\n",
         {": 203.0.113.9", "<3>forged error", "<1>forged alert"}},
        {"a bare CR", "203.0.113.9\r<2>forged critical", {": 203.0.113.9", "<2>forged critical"}},
        {"<br>", "203.0.113.9<br><0>forged break", {": 203.0.113.9", "<0>forged break"}},
    };
    ScriptedHttpServer endpoint;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        endpoint.setDefault(Reply::text(row.answer));
        Program program;
        ASSERT_TRUE(program.writeFile("w.ini", ini(endpoint, 10)));
        const QString id =
            QStringLiteral("wanlog-test-%1-%2").arg(::getpid()).arg(QDateTime::currentMSecsSinceEpoch());
        QProcessEnvironment env = Program::environment();
        env.remove(QStringLiteral("JOURNAL_STREAM"));
        env.insert(QStringLiteral("ID"), id);
        env.insert(QStringLiteral("LAST"), row.lines.last());
        ASSERT_TRUE(
            program.startProgram(QStringLiteral("unshare"),
                                 {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                  kDaemon, "--once", "--verbose", "--config", program.path("w.ini")},
                                 env));
        ASSERT_TRUE(program.waitForEnd(60000)) << program.errors().toStdString();
        ASSERT_EQ(program.exitCode(), 0) << program.errors().toStdString();
        QStringList messages;
        int mostUrgent = 7;
        for (const QByteArray &line : program.output().split('\n')) {
            if (line.trimmed().isEmpty())
                continue;
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            ASSERT_FALSE(entry.isEmpty()) << line.toStdString();
            const QString message = entry.value("MESSAGE").toString();
            const int priority = entry.value("PRIORITY").toString().toInt();
            messages.append(message);
            mostUrgent = std::min(mostUrgent, priority);
            if (message.contains(QLatin1String("forged"))) {
                EXPECT_EQ(priority, 6) << message.toStdString();
            }
        }
        EXPECT_EQ(mostUrgent, 6) << messages.join(u'\n').toStdString();
        const qsizetype change = messages.indexOf(QRegularExpression(".*: 203\\.0\\.113\\.9"));
        ASSERT_GE(change, 0) << messages.join(u'\n').toStdString();
        EXPECT_TRUE(messages[change].endsWith(row.lines.first()));
        EXPECT_EQ(messages.mid(change + 1, row.lines.size() - 1), row.lines.mid(1))
            << messages.join(u'\n').toStdString();
    }
}

// Every line of a text for the stream: its own line, with the priority of the whole where the stream is
// the journal, and one of information before any that begins with '<' there.
TEST(Journal, EveryLineOfATextIsALineOfItsOwnWithItsPriority) {
    const struct {
        const char *name;
        LineLevel level;
        QByteArray text;
        QByteArray journal;   // on the journal
        QByteArray elsewhere; // on a terminal or in a file
    } rows[] = {
        {"one line", LineLevel::Info, "a", "a\n", "a\n"},
        {"an empty text", LineLevel::Info, "", "\n", "\n"},
        {"an error of two lines", LineLevel::Error, "E: a\r\nb", "<3>E: a\n<3>b\n", "E: a\nb\n"},
        {"a warning, LF", LineLevel::Warning, "a\nb", "<4>a\n<4>b\n", "a\nb\n"},
        {"a bare CR", LineLevel::Info, "a\rb", "a\nb\n", "a\nb\n"},
        {"LF CR is two", LineLevel::Info, "a\n\rb", "a\n\nb\n", "a\n\nb\n"},
        {"the last line feed ends the last line", LineLevel::Info, "a\r\n", "a\n", "a\n"},
        {"an empty line within", LineLevel::Info, "a\n\nb", "a\n\nb\n", "a\n\nb\n"},
        {"a forged priority", LineLevel::Info, "a\n<0>b", "a\n<6><0>b\n", "a\n<0>b\n"},
        {"a forged first line", LineLevel::Info, "<1>a", "<6><1>a\n", "<1>a\n"},
        {"under an error", LineLevel::Error, "a\r\n<0>b", "<3>a\n<3><0>b\n", "a\n<0>b\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(streamLines(true, row.level, row.text), row.journal);
        EXPECT_EQ(streamLines(false, row.level, row.text), row.elsewhere);
    }
}

TEST(Journal, StreamIsTheOneWhoseDeviceAndInodeAreNamed) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    struct stat st = {};
    ASSERT_EQ(::fstat(pair[0], &st), 0);
    const QByteArray named =
        QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
    const struct {
        QByteArray value;
        int fd;
        bool journal;
    } rows[] = {
        {named, pair[0], true},
        {named, pair[1], false}, // the other end: another inode
        {named + "0", pair[0], false},
        {QByteArray::number(qulonglong(st.st_dev) + 1) + ':' + QByteArray::number(qulonglong(st.st_ino)),
         pair[0], false},
        {"", pair[0], false},
        {":" + QByteArray::number(qulonglong(st.st_ino)), pair[0], false},
        {"x:y", pair[0], false},
        {named, -1, false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(isJournalStream(row.fd, row.value), row.journal)
            << row.value.toStdString() << " fd " << row.fd;
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace
