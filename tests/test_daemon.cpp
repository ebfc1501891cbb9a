// The daemon against the window program run without a window: the same command line gives the same
// standard output, standard error, exit status and daily log file, byte for byte but for the clock's time
// and the process ids a run tells.
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using wanlog::test::ScriptedHttpServer;

namespace {

const QString kWindowProgram = QStringLiteral(WANLOG_BINARY);
const QString kDaemon = QStringLiteral(WANLOGD_BINARY);

// The endpoint both programs ask, started once for all tests.
struct Endpoint {
    void SetUp() {}
    void TearDown() {}
    ScriptedHttpServer server;
};
wanlog::test::ForAllTests<Endpoint> endpoint;

struct Outcome {
    int exitCode = -1; // -1: did not end normally
    QByteArray out;
    QByteArray err;
    QByteArray dailyLog; // the one daily file the run left, empty when none
};

// Neither program may need a display: none is offered. The captions take the German form.
QProcessEnvironment environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    for (const char *name : {"LANGUAGE", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    return env;
}

QByteArray dailyLogIn(const QString &folder) {
    const QStringList files = QDir(folder).entryList({QStringLiteral("*_Log.txt")}, QDir::Files);
    if (files.size() != 1)
        return files.isEmpty() ? QByteArray() : QByteArray("several daily files");
    QFile f(folder + u'/' + files.first());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("unreadable");
}

// Runs the program to its end in a working folder of its own, with `{}` in the arguments standing for the
// configuration file written there; the folder's path reads <folder> in what the program said.
Outcome runToEnd(const QString &program, QStringList arguments, const QByteArray &ini,
                 const QStringList &prefix = {}) {
    QTemporaryDir dir;
    Outcome run;
    if (!dir.isValid())
        return run;
    QFile file(dir.filePath(QStringLiteral("w.ini")));
    if (!file.open(QIODevice::WriteOnly) || file.write(ini) != ini.size())
        return run;
    file.close();
    arguments.replaceInStrings(QStringLiteral("{}"), file.fileName());
    QProcess process;
    // Without --config nothing of the user's is found: both look in this folder.
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("HOME"), dir.path());
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    if (prefix.isEmpty())
        process.start(program, arguments);
    else
        process.start(prefix.first(), prefix.mid(1) + QStringList{program} + arguments);
    if (!process.waitForStarted(10000))
        return run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(10000);
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Each run has a folder of its own; where its path shows, the two runs show it alike.
    run.out = process.readAllStandardOutput().replace(dir.path().toUtf8(), "<folder>");
    run.err = process.readAllStandardError().replace(dir.path().toUtf8(), "<folder>");
    run.dailyLog = dailyLogIn(dir.path());
    return run;
}

// The clock's time at the head of a line and the process ids of launched programs differ from run to run.
QByteArray comparable(QByteArray bytes) {
    static const QRegularExpression time(QStringLiteral(R"(^\d\d\.\d\d\.\d\d( \d\d:\d\d:\d\d)?: )"),
                                         QRegularExpression::MultilineOption);
    static const QRegularExpression pid(QStringLiteral(R"(process (id )?\d+)"));
    // How long an endpoint took differs from run to run, like the time and the process id.
    static const QRegularExpression took(QStringLiteral(R"(, \d+ ms, )"));
    return QString::fromUtf8(bytes)
        .replace(time, QStringLiteral("<time>: "))
        .replace(pid, QStringLiteral("process \\1<pid>"))
        .replace(took, QStringLiteral(", <ms> ms, "))
        .toUtf8();
}

bool mayUnshareTheNetwork() {
    QProcess probe;
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

TEST(Daemon, SameOutputStatusAndDailyFileAsTheWindowProgramWithoutItsWindow) {
    endpoint->server.setRoute("/ip", ScriptedHttpServer::Reply::text("198.51.100.77\r\nedge\r\n"));
    const QByteArray answering = "[Prog]\nInterval=30\n[Link]\nA=" + endpoint->server.url("/ip").toUtf8() +
                                 "\n[Run]\nCmd=/bin/true\nParam=$IP$\n[MQTT]\nHost=broker\n";
    const QByteArray refused = "[Link]\nA=http://127.0.0.1:1/ip\n";
    const struct {
        const char *name;
        QStringList arguments;
        QByteArray ini;
        int status;
        bool ownNetwork; // in a network namespace of its own, so no built-in endpoint answers either
        bool changeLogged;
        bool toldOnStandardError;
    } rows[] = {
        // clang-format off
        // name, arguments, configuration, status, own network, change logged, told on standard error
        {"check", {"--check", "--config", "{}"}, answering, 1, false, false, true},
        {"check of a clean file", {"--check", "--config", "{}"}, refused, 0, false, false, false},
        {"one poll", {"--once", "--config", "{}"}, answering, 0, false, true, false},
        {"one poll, told", {"--once", "--verbose", "--config", "{}"}, answering, 0, false, true, true},
        {"one poll, options in another order", {"--config", "{}", "--once"}, answering, 0, false, true, false},
        {"one poll, nobody answers", {"--once", "--config", "{}"}, refused, 1, true, false, false},
        {"a named file that is not there", {"--once", "--config", "{}.missing"}, answering, 2, false, false, true},
        {"a check of a named file that is not there", {"--check", "--config", "{}.missing"}, answering, 2, false, false, true},
        {"a check of a file that is a folder", {"--check", "--config", "/"}, answering, 2, false, false, true},
        // What a reload refuses is an error of the check's: the service's reload checks first.
        {"a check of a file that holds no section", {"--check", "--config", "{}"}, "Intervall=30\n", 2, false, false, true},
        {"a check of an empty file", {"--check", "--config", "{}"}, "", 2, false, false, true},
        {"a check without any configuration file", {"--check"}, {}, 1, false, false, true},
        {"one poll without any configuration file", {"--once"}, {}, 1, true, false, true},
        // clang-format on
    };
    const bool unshare = mayUnshareTheNetwork();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ownNetwork && !unshare) {
            std::cout << "skipped (unshare -rn is not permitted here): " << row.name << '\n';
            continue;
        }
        const QStringList prefix =
            row.ownNetwork ? QStringList{QStringLiteral("unshare"), QStringLiteral("-rn")} : QStringList{};
        const Outcome fromWindow = runToEnd(kWindowProgram, row.arguments, row.ini, prefix);
        Outcome fromDaemon = runToEnd(kDaemon, row.arguments, row.ini, prefix);
        // Each program looks for the file beside itself, named after itself.
        fromDaemon.err.replace((kDaemon + QStringLiteral(".ini")).toUtf8(),
                               (kWindowProgram + QStringLiteral(".ini")).toUtf8());
        EXPECT_EQ(fromWindow.exitCode, row.status) << fromWindow.err.toStdString();
        EXPECT_EQ(fromDaemon.exitCode, fromWindow.exitCode) << fromDaemon.err.toStdString();
        EXPECT_EQ(comparable(fromDaemon.out), comparable(fromWindow.out));
        EXPECT_EQ(comparable(fromDaemon.err), comparable(fromWindow.err));
        EXPECT_EQ(comparable(fromDaemon.dailyLog), comparable(fromWindow.dailyLog));
        // Each row's outcome shows, so a comparison of two empty outputs proves nothing by accident.
        EXPECT_EQ(fromWindow.dailyLog.endsWith(": 198.51.100.77\r\n"), row.changeLogged)
            << fromWindow.dailyLog.toStdString();
        EXPECT_EQ(fromWindow.out.isEmpty(), row.status == 2) << fromWindow.out.toStdString();
        EXPECT_EQ(!fromWindow.err.isEmpty(), row.toldOnStandardError) << fromWindow.err.toStdString();
    }
}

// The daemon's own help for its own options; a usage error points to that help.
TEST(Daemon, HelpVersionAndUsageErrorsNameTheDaemon) {
    const Outcome help = runToEnd(kDaemon, {"--help"}, {});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: wanlogd [options]\n")) << help.out.toStdString();
    for (const char *option : {"--once", "--check", "--verbose", "--config <FILE>", "--help", "--version"})
        EXPECT_TRUE(help.out.contains(option)) << option;
    for (const char *windowOnly : {"--headless", "window"})
        EXPECT_FALSE(help.out.contains(windowOnly)) << windowOnly;

    const Outcome version = runToEnd(kDaemon, {"--version"}, {});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, QByteArray("wanlogd V" WANLOG_VERSION "\n"));

    const struct {
        QStringList arguments;
        QByteArray error;
    } wrong[] = {
        {{"--once", "--check"}, "wanlog: --once and --check exclude each other\n"},
        {{"--verbose", "--check"}, "wanlog: --verbose and --check exclude each other\n"},
        // An unknown option is named as it was typed, dashes and all, without a value given to it.
        {{"--window"}, "wanlog: Unknown option '--window'.\n"},
        {{"--once", "--bogus=1"}, "wanlog: Unknown option '--bogus'.\n"},
        {{"-x"}, "wanlog: Unknown option '-x'.\n"},
        {{"-bogus"}, "wanlog: Unknown option '-bogus'.\n"},
        {{"-hx"}, "wanlog: Unknown option '-hx'.\n"},
        {{"stray"}, "wanlog: Unexpected argument: stray\n"},
    };
    for (const auto &row : wrong) {
        SCOPED_TRACE(row.arguments.join(u' ').toStdString());
        const Outcome fromDaemon = runToEnd(kDaemon, row.arguments, {});
        EXPECT_EQ(fromDaemon.exitCode, 2);
        EXPECT_EQ(fromDaemon.out, QByteArray());
        EXPECT_EQ(fromDaemon.err, row.error + "Try 'wanlogd --help'.\n");
        // The same words from the window program, whose hint names itself.
        const Outcome fromWindow = runToEnd(kWindowProgram, row.arguments, {});
        EXPECT_EQ(fromWindow.exitCode, 2);
        EXPECT_EQ(fromWindow.err, row.error + "Try 'wanlog --help'.\n");
    }
}

// Without a mode the daemon is the service: it polls until SIGTERM, like the window program's --headless,
// which it also accepts. Verbose needs no mode here, as there is no window to be quiet for.
TEST(Daemon, WithoutAModeItRunsTheServiceUntilTerminated) {
    endpoint->server.setRoute("/service", ScriptedHttpServer::Reply::text("203.0.113.99"));
    const QByteArray ini = "[Prog]\nIntervall=3600\n[Link]\nA=" + endpoint->server.url("/service").toUtf8() +
                           "\n[Run]\nCmd=/bin/true\n";
    const struct {
        QString program;
        QStringList arguments;
    } rows[] = {
        {kWindowProgram, {"--headless"}},
        {kDaemon, {}},
        {kDaemon, {"--headless"}},
        {kDaemon, {"--verbose"}},
    };
    QByteArray expected;
    for (const auto &row : rows) {
        SCOPED_TRACE((QFileInfo(row.program).fileName() + u' ' + row.arguments.join(u' ')).toStdString());
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile file(dir.filePath(QStringLiteral("w.ini")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(ini) == ini.size());
        file.close();
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setWorkingDirectory(dir.path());
        process.start(row.program, row.arguments + QStringList{QStringLiteral("--config"), file.fileName()});
        ASSERT_TRUE(process.waitForStarted(10000));
        QByteArray out;
        QDeadlineTimer deadline(20000);
        while (!out.contains("203.0.113.99") && !deadline.hasExpired() &&
               process.state() == QProcess::Running) {
            process.waitForReadyRead(200);
            out += process.readAllStandardOutput();
        }
        ASSERT_EQ(process.state(), QProcess::Running)
            << "it ended by itself: " << out.toStdString() << process.readAllStandardError().toStdString();
        process.terminate();
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        out += process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        EXPECT_EQ(err.contains("wanlog: Run: started /bin/true"), row.arguments.contains("--verbose"))
            << err.toStdString();
        EXPECT_TRUE(dailyLogIn(dir.path()).endsWith(": 203.0.113.99\r\n"));
        if (expected.isEmpty())
            expected = comparable(out);
        else
            EXPECT_EQ(comparable(out), expected);
    }
    EXPECT_TRUE(expected.contains("<time>: 203.0.113.99\n")) << expected.toStdString();
}

} // namespace
