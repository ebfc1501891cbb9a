// A long run of the monitor with every channel busy: a loopback endpoint whose answer changes every other
// poll, a real mosquitto broker, a Bot API stand-in over TLS, an SQLite file and a launched script. It prints
// the process's memory, descriptors, threads and children along the way and fails when any of them keeps
// growing once the first thousand polls have warmed everything up, or when a channel did not deliver exactly
// what changed.
//
//   bench_soak [POLLS]     POLLS defaults to 10000 and is rounded up to a multiple of four
//
// Exit status: 0 goal met, 1 goal missed, 2 the run could not be set up.
#include "core/monitor.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/mosquitto.h"
#include "tests/support/tls_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include <cerrno>
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace wanlog;

namespace {

// Memory may settle by a few pages without anything leaking (glibc's per-thread cache of freed blocks fills
// slowly); a leak of 30 bytes per poll on the heap, or 60 in resident memory, exceeds these over nine
// thousand polls.
constexpr long kRssToleranceKb = 512;
constexpr long kHeapToleranceKb = 256;
constexpr int kWaitMs = 10000;
// The poll loop ends once this many waits have timed out. With a dead peer that costs about 10 x
// 10 s, not another 10 s for each of the remaining polls.
constexpr int kMaxTimeouts = 10;
// Used both in the configuration and in the request line expected for each message, so the two
// cannot drift apart.
const QByteArray kToken = "4711:soak";

// Under AddressSanitizer freed memory sits in quarantine and malloc's own counters read zero: the memory
// figures are the sanitizer's, so only LeakSanitizer's report at exit says anything about leaks then.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// ---------------------------------------------------------------------------------------------------------
// What the process holds

long statusField(const char *name) {
    // Gives the first number of the field's line, or -1 if the file or the field is absent:
    // "VmRSS:  51200 kB" is trimmed to "51200 kB" and yields 51200. The colon in the key keeps a
    // longer field name with the same beginning from matching.
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
    return -1;
}

int openFds() {
    int count = 0;
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
        --count; // the descriptor of this listing
    }
    return count;
}

// Children of this process, zombies included, as pid and command name.
std::map<int, QByteArray> children() {
    // There is no list of children to ask for here, so every process in /proc is read and those
    // whose parent is this process are kept.
    std::map<int, QByteArray> found;
    const pid_t self = ::getpid();
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    while (const dirent *entry = ::readdir(proc)) {
        // Names such as "self" or "meminfo" give 0 and are skipped; only the numbered folders are
        // processes.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // gone meanwhile
        const QByteArray text = stat.readAll();
        // The command name may hold blanks and parentheses; the fields after the last ')' are plain.
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // The text after ") " starts with the state, then the parent's pid. For "812 (my (x) y) S
        // 700 ..." the name is "my (x) y", fields[0] is "S" and fields[1] is "700". The zombie
        // suffix makes the map differ even when a child such as the broker has died but its pid is
        // still listed.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == self)
            found[pid] = text.mid(open + 1, close - open - 1) + (fields[0] == "Z" ? " (zombie)" : "");
    }
    ::closedir(proc);
    return found;
}

// One row of the printed table, and the unit of comparison: later rows are checked against earlier
// ones field by field. Both memory figures are in kB; the children are compared by pid and name,
// so a replaced process counts as a difference.
struct Figures {
    const char *label = "";
    int polls = 0;
    long rssKb = 0;
    long heapKb = 0;
    int fds = 0;
    long threads = 0;
    std::map<int, QByteArray> children;
};

Figures measure(const char *label, int polls) {
    Figures f;
    f.label = label;
    f.polls = polls;
    f.rssKb = statusField("VmRSS");
    // glibc's count of allocated bytes, which shows a small leak sooner than resident memory, as
    // that only moves in whole pages.
    f.heapKb = long(mallinfo2().uordblks / 1024);
    f.fds = openFds();
    f.threads = statusField("Threads");
    f.children = children();
    return f;
}

QByteArray childList(const std::map<int, QByteArray> &list) {
    QByteArray text;
    for (const auto &[pid, name] : list)
        text += (text.isEmpty() ? "" : ", ") + name + ' ' + QByteArray::number(pid);
    return text.isEmpty() ? "none" : text;
}

void printFigures(const Figures &f) {
    std::printf("%-18s %6d %9ld %9ld %5d %8ld  %s\n", f.label, f.polls, f.rssKb, f.heapKb, f.fds, f.threads,
                childList(f.children).constData());
    // Output to a file or pipe is buffered in blocks; without the flush the rows of a long run
    // would only show up late.
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------------------
// The answers: every other poll a change, every other change a new first line

QString firstLineOf(int change) {
    const int address = change / 2;
    return QStringLiteral("198.18.%1.%2").arg(address / 256 % 256).arg(address % 256);
}

QString answerOf(int change) {
    // The second line is different for every change. Going from change 2 to 3 only "soak-2"
    // becomes "soak-3" under the same address, which must reach MQTT, Telegram and the database
    // but neither launch the script nor add a daily line.
    return firstLineOf(change) + QStringLiteral("\r\nsoak-") + QString::number(change);
}

// The body of poll i; its trailing line break is dropped by the poll, so the answer text is answerOf().
QByteArray bodyOf(int poll) {
    // Polls 4 and 5 both serve change 2, so an odd poll always repeats the answer before it and
    // must set off nothing.
    return (answerOf(poll / 2) + QStringLiteral("\r\n")).toUtf8();
}

// ---------------------------------------------------------------------------------------------------------
// Peers

QString findProgram(const char *name) {
    // Only these two folders are searched, not PATH. A missing program gives an empty name, which
    // then shows as a failed start in Subscriber::sync().
    return QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/usr/bin"});
}

// mosquitto_sub writing every message of the soak's topics to a file, so the count costs this process no
// memory while it runs.
class Subscriber {
public:
    Subscriber(quint16 port, const QString &file) : port_(port), file_(file) {
        process_.setStandardOutputFile(file);
        process_.setStandardErrorFile(QProcess::nullDevice());
        // Runs in the child before it becomes mosquitto_sub: the kernel then kills it when its
        // parent dies, so a crashed run leaves no subscriber behind.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // Writes one line per message, the topic and the payload in hex. The answers contain a
        // line break themselves, so as plain text one message would spread over two lines of the
        // file.
        process_.start(findProgram("mosquitto_sub"),
                       {"-h", "127.0.0.1", "-p", QString::number(port), "-t", "soak/#", "-F", "%t %x"});
    }
    ~Subscriber() { stop(); }

    // Publishes a marker until it shows in the file: the subscription is in place, and whatever the broker
    // took before the marker has been written.
    bool sync(const QByteArray &marker) {
        if (!process_.waitForStarted(kWaitMs))
            return false;
        // The trailing newline means a line still being written does not count as arrived.
        const QByteArray line = "soak/marker " + marker.toHex() + '\n';
        QDeadlineTimer deadline(kWaitMs);
        // A message published before the subscription exists is lost, so one marker is not enough:
        // each round sends it again and watches the file for about 200 ms. Repeated markers do no
        // harm, since payloads() picks out a single topic.
        while (!deadline.hasExpired()) {
            QProcess pub;
            pub.start(findProgram("mosquitto_pub"),
                      {"-h", "127.0.0.1", "-p", QString::number(port_), "-t", "soak/marker", "-m", marker});
            if (!pub.waitForFinished(kWaitMs) || pub.exitCode() != 0)
                return false;
            for (int i = 0; i < 10; ++i) {
                if (contents().contains(line))
                    return true;
                QThread::msleep(20);
            }
        }
        return false;
    }

    // The payloads of one topic, in arrival order.
    QList<QByteArray> payloads(const QByteArray &topic) const {
        // The blank after the topic makes the match exact, so markers and topics that merely begin
        // alike are left out. The hex is turned back into the bytes that were published.
        QList<QByteArray> found;
        for (const QByteArray &line : contents().split('\n'))
            if (line.startsWith(topic + ' '))
                found.append(QByteArray::fromHex(line.mid(topic.size() + 1)));
        return found;
    }

    // May be called twice: main() stops the subscriber early to read a finished file, and the
    // destructor finds nothing left to do. Waiting for the end also reaps the process, which the
    // final check for children relies on.
    void stop() {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(kWaitMs)) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

private:
    QByteArray contents() const {
        QFile f(file_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    quint16 port_;
    QString file_;
    QProcess process_;
};

// The file is closed before this returns. That matters for the script, as Linux can refuse to run
// a file that is still open for writing.
bool writeFile(const QString &path, const QByteArray &bytes, bool executable = false) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return !executable || f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// A missing file gives -1, which is below any real size, so the wait for the first launch also
// works before the script has created its file.
long long fileSize(const QString &path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_size : -1;
}

// Splits at line feeds only; a carriage return stays at the end of its line for the caller to
// remove. The empty piece after the last line feed is dropped, and an unreadable file gives no
// lines, which the comparison then reports as missing items.
QStringList fileLines(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Returns nothing if the table cannot be read, so that the report can tell this from a table
// without rows. The INSERT of the configuration sets no id, so SQLite hands out rising ones and
// ordering by id gives the order of insertion.
std::optional<QStringList> databaseRows(const QString &path) {
    QStringList rows;
    bool ok = false;
    {
        // The connection and the query live in a block of their own: Qt wants every object that
        // uses a connection gone before removeDatabase() is called with its name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("soak-check"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            ok = query.exec(QStringLiteral("SELECT address FROM wanip ORDER BY id"));
            while (ok && query.next())
                rows.append(query.value(0).toString());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("soak-check"));
    return ok ? std::optional(rows) : std::nullopt;
}

bool createTable(const QString &path) {
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("soak-setup"));
        db.setDatabaseName(path);
        // The query is a temporary and is gone before the connection is closed.
        ok = db.open() &&
             QSqlQuery(db).exec(QStringLiteral("CREATE TABLE wanip (id INTEGER PRIMARY KEY, address TEXT)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("soak-setup"));
    return ok;
}

// The position of the first difference between what arrived and what was expected, for the report.
QString compareSequences(const QStringList &got, const QStringList &expected) {
    // An empty result means equal. A difference in content is reported before one in length, so an
    // item lost in the middle shows at the position where it is missing and not just as a wrong
    // total.
    const qsizetype common = std::min(got.size(), expected.size());
    for (qsizetype i = 0; i < common; ++i)
        if (got[i] != expected[i])
            return QStringLiteral("item %1 is \"%2\", expected \"%3\"").arg(i).arg(got[i], expected[i]);
    if (got.size() != expected.size())
        return QStringLiteral("%1 items, expected %2").arg(got.size()).arg(expected.size());
    return {};
}

// Counted by check() and turned into the exit status at the end; a failed check does not stop the
// ones after it.
int failures = 0;

void check(bool ok, const QString &what) {
    std::printf("  %-4s %s\n", ok ? "ok" : "FAIL", what.toUtf8().constData());
    if (!ok)
        ++failures;
}

int setupFailed(const QString &why) {
    std::fprintf(stderr, "bench_soak: %s\n", why.toUtf8().constData());
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int polls = argc > 1 ? std::atoi(argv[1]) : 10000;
    // 10001 becomes 10004; 5, or a word that is no number, becomes 8. With a multiple of four the
    // number of changes, polls / 2, is even, so every first line is served for its full four polls
    // and the expected counts are exact.
    polls = std::max(8, (polls + 3) / 4 * 4);
    // Checkpoints follow an unchanged poll, so no statement connection or MQTT client is held right then.
    const int warm = std::max(2, std::min(1000, polls / 4) / 2 * 2);
    // All three checkpoint distances are forced to even numbers, because an even count of finished
    // polls means that the last one had an odd index and brought no change. 10000 polls give warm
    // 1000, middle 5000 and step 1000; 8 polls give 2, 4 and 2.
    const int middle = polls / 2 / 2 * 2;
    const int step = std::max(2, polls / 10 / 2 * 2);

    QCoreApplication app(argc, argv);
    // Taken after the application object exists, so what Qt itself opens is part of the baseline
    // that the figures must return to once the peers are stopped.
    const Figures before = measure("before peers", 0);

    QTemporaryDir dir;
    if (!dir.isValid())
        return setupFailed(QStringLiteral("no temporary folder"));
    const QString launches = dir.filePath(QStringLiteral("launches.txt"));
    const QString script = dir.filePath(QStringLiteral("launched.sh"));
    const QString database = dir.filePath(QStringLiteral("soak.db"));
    const QString ini = dir.filePath(QStringLiteral("soak.ini"));
    // Each launch notes its address and how many sockets and database files it was handed down.
    if (!writeFile(script,
                   "#!/bin/sh\nheld=$(ls -l /proc/$$/fd 2>/dev/null | grep -c -e 'socket:' -e 'soak\\.db')\n"
                   "printf '%s %s\\n' \"$1\" \"$held\" >> '" +
                       QFile::encodeName(launches) + "'\n",
                   true))
        return setupFailed(QStringLiteral("cannot write ") + script);
    if (!createTable(database))
        return setupFailed(QStringLiteral("cannot create the table in ") + database);

    // The peers are held by pointers so that they can be ended one by one before the last
    // measurement, while main() is still running. On an early return they go in reverse order, the
    // subscriber before its broker.
    auto http = std::make_unique<test::ScriptedHttpServer>();
    test::TestPki pki;
    if (!pki.ok())
        return setupFailed(pki.error());
    // The certificate comes from the same test authority whose CA file the monitor is given below,
    // so the TLS connection is really verified and not just encrypted.
    auto telegram = std::make_unique<test::ScriptedHttpServer>(pki.identity(test::CertKind::Trusted));
    telegram->setDefault(test::ScriptedHttpServer::Reply::text(R"({"ok":true})"));
    auto broker = std::make_unique<test::MosquittoBroker>();
    if (!broker->ok())
        return setupFailed(broker->error());
    auto subscriber =
        std::make_unique<Subscriber>(broker->anonymousPort(), dir.filePath(QStringLiteral("mqtt.txt")));
    // Must succeed before the first poll; an answer published before the subscription is in place
    // would be missing from the final comparison.
    if (!subscriber->sync("start"))
        return setupFailed(QStringLiteral("mosquitto_sub does not receive"));

    // The interval only matters for the timer, which must not add polls of its own during the run.
    const QByteArray config =
        "[Prog]\nIntervall=3600\n[Link]\nA=" + http->url("/ip").toUtf8() +
        "\n[Run]\nCmd=" + QFile::encodeName(script) +
        "\nParam=$IP$\n[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker->anonymousPort()) +
        "\nTopic=soak/ip\n[Telegram]\nToken=" + kToken +
        "\nChatID=42\nApi=" + telegram->url(QString()).toUtf8() +
        "\n[DB]\nProtocol=sqlite-3\nDatabase=" + QFile::encodeName(database) +
        "\nExecSQL=INSERT INTO wanip (address) VALUES (CAST($IP$ AS TEXT))\n";
    if (!writeFile(ini, config))
        return setupFailed(QStringLiteral("cannot write ") + ini);

    // The monitor's time is moved by hand, one minute per poll, so 10000 polls cover almost seven
    // days and the daily log runs through changes of date.
    test::FakeClock clock;
    MonitorOptions options;
    options.clock = &clock;
    options.sslAvailable = true;
    options.sslVersion = QStringLiteral("OpenSSL 3");
    options.caFile = pki.caFile();
    options.dailyLogFolder = dir.filePath(QStringLiteral("daily"));
    if (!QDir().mkpath(options.dailyLogFolder))
        return setupFailed(QStringLiteral("cannot create ") + options.dailyLogFolder);
    auto monitor = std::make_unique<Monitor>(ini, options);

    // Filled by the signal handlers and the poll loop, and compared with the expected totals after
    // the run.
    int changeLines = 0, problemLines = 0, idle = 0, timeouts = 0, requests = 0, messages = 0,
        wrongMessages = 0;
    QStringList report, problems;
    QObject::connect(monitor.get(), &Monitor::activityLine, [&](const QString &line) {
        const QString caption = monitor->lastTimeCaptionText();
        // Sorts each line by the caption of the latest poll: a line that starts with it reports a
        // change, any other line counts as a problem. Only the first ten problems are kept, so a
        // failing channel cannot inflate the memory being measured.
        if (caption.isEmpty()) {
            report.append(line); // the start-up report comes before the first poll's caption
        } else if (line.startsWith(caption + QStringLiteral(": "))) {
            ++changeLines;
        } else {
            ++problemLines;
            if (problems.size() < 10)
                problems.append(line);
        }
    });
    QObject::connect(monitor.get(), &Monitor::channelsIdle, [&] { ++idle; });

    // Nothing here calls app.exec(), so Qt events are handled by the processEvents() below while
    // waiting. A timeout is counted and the run goes on, which lets the later checks tell what is
    // missing.
    const auto waitFor = [&](const char *what, int poll, const std::function<bool()> &done) {
        QDeadlineTimer deadline(kWaitMs);
        while (!done()) {
            if (deadline.hasExpired()) {
                ++timeouts;
                std::fprintf(stderr, "bench_soak: poll %d: %s did not happen within %d ms\n", poll, what,
                             kWaitMs);
                return;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::usleep(200);
        }
    };
    // The broker and the subscriber, which must stay the only children between launches.
    const auto startChildren = measure("", 0).children;
    // Launched programs that have ended are reaped, and their reaping threads have ended too.
    const auto settled = [&](long threads) {
        // The thread count is captured by value because the returned function outlives this call's
        // parameter.
        return [&, threads] { return children() == startChildren && statusField("Threads") == threads; };
    };

    std::printf(
        "soak: %d polls against a loopback endpoint; the answer changes every 2nd poll (MQTT publish, "
        "Telegram message over TLS, SQLite INSERT), its first line every 4th (script launched, daily log "
        "line)\n\n",
        polls);
    std::printf("%-18s %6s %9s %9s %5s %8s  %s\n", "", "polls", "RSS kB", "heap kB", "fds", "threads",
                "children");
    printFigures(before);
    // Peers running and the monitor built, but not yet polled: the reference for descriptors,
    // threads and children in every later row.
    const Figures start = measure("start", 0);
    printFigures(start);
    std::vector<Figures> points;

    using SteadyClock = std::chrono::steady_clock;
    const auto began = SteadyClock::now();
    for (int i = 0; i < polls && timeouts < kMaxTimeouts; ++i) {
        http->setRoute("/ip", test::ScriptedHttpServer::Reply::text(bodyOf(i)));
        // Read before the poll, since the script may already have written its line by the time the
        // poll returns.
        const long long launchedBytes = fileSize(launches);
        monitor->guarded([&] { i == 0 ? monitor->FormShow() : monitor->Timer1Timer(); });
        // The servers live in this process, so their recorded requests are dropped after every
        // poll; otherwise the list would look like a leak of the monitor.
        requests += http->requestCount();
        http->forgetRequests();
        // The message is sent inside the poll, so it has arrived by now.
        for (const QByteArray &head : telegram->requests()) {
            ++messages;
            const QByteArray text = answerOf(i / 2).toUtf8().toPercentEncoding("!$'()*,");
            if (i % 2 != 0 || !head.startsWith("POST /bot" + kToken + "/sendMessage?chat_id=42&text=" + text +
                                               " HTTP/1.1\r\n"))
                ++wrongMessages;
        }
        telegram->forgetRequests();
        clock.set(clock.now().addSecs(60));

        if (i % 2 == 0) {
            // Polls 0, 2 and 10 expect 1, 2 and 6 idle signals in total. Waiting here keeps the
            // publishes of two changes from overlapping.
            const int expected = i / 2 + 1;
            waitFor("the MQTT publish", i, [&] { return idle >= expected && !monitor->channelsPending(); });
        }
        if (i % 4 == 0) {
            // Polls 0, 4, 8 and so on bring a new first line. Waiting for each script to write and
            // then to be reaped keeps the launches in order and the list of children back at its
            // reference.
            waitFor("the launch", i, [&] { return fileSize(launches) > launchedBytes; });
            waitFor("the reaping", i, [&] { return children() == startChildren; });
        }
        const int done = i + 1;
        if (done == warm || done == middle || done == polls || done % step == 0) {
            // Without this wait a thread that is just ending could be counted and make the row
            // differ from the start.
            waitFor("settling", i, settled(start.threads));
            points.push_back(measure(done == polls    ? "end"
                                     : done == warm   ? "warm"
                                     : done == middle ? "middle"
                                                      : "",
                                     done));
            printFigures(points.back());
        }
    }
    // Includes the waits and the checkpoints, so the time per poll printed below is more than the
    // cost of the poll alone.
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
    const QString lastAnswer = monitor->lastAnswer();
    // Destroyed while the peers still run, so that anything left over in the next row belongs to
    // the monitor and not to them.
    monitor.reset();
    const Figures destroyed = measure("monitor destroyed", polls);
    printFigures(destroyed);

    // The order matters: the marker needs a live broker, and once it has arrived the earlier
    // answers are in the file, so the subscriber can be stopped without losing any.
    const bool synced = subscriber->sync("end");
    subscriber->stop();
    broker.reset();
    http.reset();
    telegram.reset();
    const Figures stopped = measure("peers stopped", polls);
    printFigures(stopped);
    int status = 0;
    // With no child left at all waitpid() gives -1 and ECHILD; 0 would mean one is still running.
    // errno is saved at once, before later calls can overwrite it.
    const pid_t reaped = ::waitpid(-1, &status, WNOHANG);
    const int waitError = errno;
    const QList<QByteArray> published = subscriber->payloads("soak/ip");
    const std::optional<QStringList> rows = databaseRows(database);
    QStringList launched;
    int inherited = 0;
    for (const QString &line : fileLines(launches)) {
        launched.append(line.section(u' ', 0, 0));
        inherited += line.section(u' ', 1).toInt();
    }
    // Sorted by name, because the lines of the files are joined in this order and then compared
    // with the order of the polls.
    const QStringList dailyFiles =
        QDir(options.dailyLogFolder).entryList({QStringLiteral("*_Log.txt")}, QDir::Files, QDir::Name);
    QStringList dailyLines;
    for (const QString &name : dailyFiles)
        for (const QString &line : fileLines(QDir(options.dailyLogFolder).filePath(name)))
            dailyLines.append(line.section(QStringLiteral(": "), 1).chopped(1)); // the address, without CR

    std::printf("\ntime: %.1f s for %d polls, %.2f ms per poll\n", seconds, polls, seconds * 1000.0 / polls);
    if (!report.isEmpty())
        std::printf("start-up report: %s\n", report.join(QStringLiteral(" | ")).toUtf8().constData());
    for (const QString &line : problems)
        std::printf("activity: %s\n", line.toUtf8().constData());

    // Rebuilt from the same functions that made the replies. 10000 polls give 5000 answers and
    // 2500 first lines, the last being 198.18.9.195.
    QStringList answers, firstLines;
    for (int change = 0; change < polls / 2; ++change) {
        answers.append(answerOf(change));
        if (change % 2 == 0)
            firstLines.append(firstLineOf(change));
    }
    QStringList publishedText;
    for (const QByteArray &payload : published)
        publishedText.append(QString::fromUtf8(payload));

    std::printf("\nchecks:\n");
    const auto warmPoint =
        std::find_if(points.begin(), points.end(), [&](const Figures &f) { return f.polls == warm; });
    // False if the loop gave up early. The first test also guards the second, as points may be
    // empty then and has no last element.
    const bool complete = warmPoint != points.end() && points.back().polls == polls;
    check(complete && timeouts == 0,
          QStringLiteral("every poll ran, nothing waited in vain (%1 waits timed out)").arg(timeouts));
    check(requests == polls, QStringLiteral("the endpoint was asked %1 times").arg(requests));
    check(changeLines == polls / 2, QStringLiteral("%1 change lines in the activity log").arg(changeLines));
    check(messages == polls / 2 && wrongMessages == 0,
          QStringLiteral(
              "the Bot API stand-in got %1 messages over TLS, %2 of them not the answer of that poll")
              .arg(messages)
              .arg(wrongMessages));
    check(problemLines == 0, QStringLiteral("%1 error lines in the activity log").arg(problemLines));
    check(lastAnswer == answers.value(answers.size() - 1),
          QStringLiteral("the last answer is the last served"));
    const QString mqttDiff = compareSequences(publishedText, answers);
    check(synced && mqttDiff.isEmpty(),
          QStringLiteral("the broker delivered %1 messages, every answer in order%2")
              .arg(published.size())
              .arg(synced ? mqttDiff.isEmpty() ? QString() : QStringLiteral(": ") + mqttDiff
                          : QStringLiteral(": the end marker never arrived")));
    // An unreadable table gets a text of its own, so it fails the check and is not taken for an
    // empty one.
    const QString rowDiff = rows ? compareSequences(*rows, answers) : QStringLiteral("cannot read the table");
    check(rowDiff.isEmpty(), QStringLiteral("the SQLite table holds %1 rows, every answer in order%2")
                                 .arg(rows ? rows->size() : 0)
                                 .arg(rowDiff.isEmpty() ? QString() : QStringLiteral(": ") + rowDiff));
    const QString launchDiff = compareSequences(launched, firstLines);
    check(launchDiff.isEmpty(),
          QStringLiteral("the script ran %1 times, with every first line in order%2")
              .arg(launched.size())
              .arg(launchDiff.isEmpty() ? QString() : QStringLiteral(": ") + launchDiff));

    check(inherited == 0,
          QStringLiteral("%1 sockets or database files handed down to the launched script").arg(inherited));
    const QString dailyDiff = compareSequences(dailyLines, firstLines);
    check(dailyDiff.isEmpty(), QStringLiteral("%1 daily log lines in %2 files, every first line in order%3")
                                   .arg(dailyLines.size())
                                   .arg(dailyFiles.size())
                                   .arg(dailyDiff.isEmpty() ? QString() : QStringLiteral(": ") + dailyDiff));

    if (complete) {
        // Growth is measured from the warm row, after caches have filled, and only upwards: 40000
        // to 40400 kB resident passes, 40000 to 40600 does not, and shrinking always passes.
        const Figures &w = *warmPoint, &e = points.back();
        if (kSanitized)
            std::printf("  --   memory not checked: AddressSanitizer holds freed memory back\n");
        else
            check(e.rssKb - w.rssKb <= kRssToleranceKb,
                  QStringLiteral("RSS from poll %1 to poll %2: %3%4 kB (limit +%5 kB)")
                      .arg(w.polls)
                      .arg(e.polls)
                      .arg(e.rssKb >= w.rssKb ? "+" : "")
                      .arg(e.rssKb - w.rssKb)
                      .arg(kRssToleranceKb));
        if (!kSanitized)
            check(e.heapKb - w.heapKb <= kHeapToleranceKb,
                  QStringLiteral("heap in use from poll %1 to poll %2: %3%4 kB (limit +%5 kB)")
                      .arg(w.polls)
                      .arg(e.polls)
                      .arg(e.heapKb >= w.heapKb ? "+" : "")
                      .arg(e.heapKb - w.heapKb)
                      .arg(kHeapToleranceKb));
        // Unlike memory these must match exactly in every row, so even one descriptor or thread
        // left behind fails the check.
        bool same = true;
        for (const Figures &f : points)
            same = same && f.fds == start.fds && f.threads == start.threads && f.children == start.children;
        check(same, QStringLiteral("fds, threads and children at every row: as at the start "
                                   "(%1 fds, %2 threads, the broker and the subscriber)")
                        .arg(start.fds)
                        .arg(start.threads));
    }
    check(destroyed.fds == start.fds && destroyed.children == start.children,
          QStringLiteral("with the monitor destroyed: %1 fds, as at the start").arg(destroyed.fds));
    // Compared with the very first row, so this also covers what the test servers opened
    // themselves.
    check(stopped.fds == before.fds && stopped.threads == before.threads,
          QStringLiteral("with the peers stopped too: %1 fds and %2 threads, as before they started (%3, %4)")
              .arg(stopped.fds)
              .arg(stopped.threads)
              .arg(before.fds)
              .arg(before.threads));
    check(stopped.children.empty() && reaped < 0 && waitError == ECHILD,
          QStringLiteral("no child process left (waitpid: %1)")
              .arg(reaped < 0 ? QString::fromUtf8(std::strerror(waitError)) : QStringLiteral("reaped one")));

    std::printf("\n%s\n", failures == 0 ? "soak: goal met" : "soak: GOAL MISSED");
    return failures == 0 ? 0 : 1;
}
