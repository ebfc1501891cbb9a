#include "tests/support/bind_server.h"

#include "tests/support/loopback.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace wanlog::test {

namespace {

QString tool(const char *name) {
    return QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/usr/bin"});
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Runs a tool to its end within ten seconds; its standard output, or nothing when it failed.
std::optional<QByteArray> run(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

bool reaped(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0;
    }
}

} // namespace

BindServer::BindServer() : BindServer(0) {}

BindServer::BindServer(quint16 secondaryPort) : secondaryPort_(secondaryPort) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for named");
        return;
    }
    if (tool("named").isEmpty() || tool("tsig-keygen").isEmpty() || tool("dig").isEmpty()) {
        error_ = QStringLiteral("named, tsig-keygen or dig is missing (install bind9 and bind9-dnsutils)");
        return;
    }
    const auto key = run(tool("tsig-keygen"), {"-a", "hmac-sha256", "wanlog-key"});
    const auto other = run(tool("tsig-keygen"), {"-a", "hmac-sha256", "other-key"});
    if (!key || !other || !writeFile(keyFile(), *key) || !writeFile(otherKeyFile(), *other)) {
        error_ = QStringLiteral("tsig-keygen failed");
        return;
    }
    const QByteArray zone = "$TTL 300\n"
                            "@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 60\n"
                            "@ IN NS ns.example.test.\n"
                            "ns IN A 127.0.0.1\n"
                            "old IN A 198.51.100.1\n"
                            "old IN A 198.51.100.2\n" +
                            // The secondary is the zone's second name server.
                            (secondaryPort_ == 0 ? QByteArray()
                                                 : QByteArray("@ IN NS ns2.example.test.\n"
                                                              "ns2 IN A 127.0.0.1\n"
                                                              "ns2 IN AAAA ::1\n"));
    if (!writeFile(dir_.filePath(QStringLiteral("example.test.zone")), zone)) {
        error_ = QStringLiteral("cannot write the zone file");
        return;
    }
    // A lost race for the port makes named exit at once; a fresh port usually wins the next time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start()) {
            error_.clear();
            return;
        }
    }
}

BindServer::BindServer(QByteArray statements, QString probe)
    : statements_(std::move(statements)), probe_(std::move(probe)) {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for named");
        return;
    }
    if (tool("named").isEmpty() || tool("dig").isEmpty()) {
        error_ = QStringLiteral("named or dig is missing (install bind9 and bind9-dnsutils)");
        return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start()) {
            error_.clear();
            return;
        }
    }
}

BindServer::~BindServer() {
    stop();
}

QString BindServer::server() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString BindServer::log() const {
    QFile file(dir_.filePath(QStringLiteral("named.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool BindServer::start() {
    port_ = pickFreePort();
    if (port_ == 0) {
        error_ = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    const QByteArray dir = QFile::encodeName(dir_.path());
    const QByteArray secondary =
        secondaryPort_ == 0
            ? QByteArray()
            : "  notify explicit;\n  notify-delay 0;\n  also-notify { 127.0.0.1 port " +
                  QByteArray::number(secondaryPort_) + "; };\n  allow-transfer { 127.0.0.1; };\n";
    const QByteArray options = "options {\n"
                               "  directory \"" +
                               dir +
                               "\";\n"
                               "  pid-file \"" +
                               dir +
                               "/named.pid\";\n"
                               "  session-keyfile \"" +
                               dir +
                               "/session.key\";\n"
                               "  managed-keys-directory \"" +
                               dir +
                               "\";\n"
                               "  listen-on port " +
                               QByteArray::number(port_) +
                               " { 127.0.0.1; };\n"
                               "  listen-on-v6 { none; };\n"
                               "  recursion no;\n"
                               "  dnssec-validation no;\n"
                               "};\n"
                               "controls { };\n";
    const QByteArray statements = !statements_.isEmpty()
                                      ? statements_
                                      : "include \"" + dir +
                                            "/wanlog.key\";\n"
                                            "include \"" +
                                            dir +
                                            "/other.key\";\n"
                                            "zone \"example.test\" {\n"
                                            "  type primary;\n"
                                            "  file \"" +
                                            dir +
                                            "/example.test.zone\";\n"
                                            "  update-policy { grant wanlog-key zonesub ANY; };\n" +
                                            secondary + "};\n";
    const QByteArray config = options + statements;
    const QString configFile = dir_.filePath(QStringLiteral("named.conf"));
    if (!writeFile(configFile, config)) {
        error_ = QStringLiteral("cannot write ") + configFile;
        return false;
    }
    const QByteArray program = QFile::encodeName(tool("named"));
    const QByteArray configPath = QFile::encodeName(configFile);
    const QByteArray logPath = QFile::encodeName(dir_.filePath(QStringLiteral("named.log")));
    std::vector<const char *> argv{program.constData(), "-g", "-4", "-n", "1", "-c", configPath.constData()};
    // As root named would switch to the bind user, who may not read the temporary folder.
    const QByteArray user = ::geteuid() == 0 ? QByteArray("root") : QByteArray();
    if (!user.isEmpty()) {
        argv.push_back("-u");
        argv.push_back(user.constData());
    }
    argv.push_back(nullptr);
    const int logFd = ::open(logPath.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) {
        error_ = QStringLiteral("cannot open the log of named");
        return false;
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec; the server dies with the test process.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        ::execv(argv[0], const_cast<char *const *>(argv.data()));
        ::_exit(127);
    }
    ::close(logFd);
    if (pid_ < 0) {
        error_ = QStringLiteral("cannot start named");
        return false;
    }
    // Bounded: named loads one small zone in well under a second; the limit only guards a wedged start.
    for (int waited = 0; waited < 20000; waited += 50) {
        if (reaped(pid_)) {
            pid_ = -1;
            error_ = QStringLiteral("named exited while starting: ") + log();
            return false;
        }
        if (acceptsConnections(port_) && !lookUp(probe_, QStringLiteral("A")).isEmpty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = QStringLiteral("named did not answer: ") + log();
    stop();
    return false;
}

void BindServer::stop() {
    if (pid_ < 0)
        return;
    ::kill(-pid_, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 10) {
        if (reaped(pid_)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

QString BindServer::lookUp(const QString &name, const QString &type) const {
    const auto out = run(tool("dig"), {"@127.0.0.1", "-p", QString::number(port_), "+short", "+norecurse",
                                       "+time=2", "+tries=2", name, type});
    if (!out)
        return {};
    QStringList lines = QString::fromLatin1(*out).split(u'\n', Qt::SkipEmptyParts);
    std::sort(lines.begin(), lines.end());
    return lines.join(u'\n');
}

int BindServer::ttlOf(const QString &name, const QString &type) const {
    const auto out = run(tool("dig"), {"@127.0.0.1", "-p", QString::number(port_), "+noall", "+answer",
                                       "+norecurse", "+time=2", "+tries=2", name, type});
    if (!out)
        return -1;
    const QStringList fields = QString::fromLatin1(*out).section(u'\n', 0, 0).simplified().split(u' ');
    bool ok = false;
    const int ttl = fields.size() > 1 ? fields.at(1).toInt(&ok) : -1;
    return ok ? ttl : -1;
}

} // namespace wanlog::test
