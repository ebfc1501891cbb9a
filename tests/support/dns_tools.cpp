#include "tests/support/dns_tools.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wanlog::test {

QString nameServerTool(const char *name) {
    return QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/usr/bin"});
}

std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments,
                                  const QByteArray &input) {
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(5000);
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

pid_t startServerProcess(const std::vector<QByteArray> &argv, const QString &logPath) {
    std::vector<const char *> args;
    for (const QByteArray &arg : argv)
        args.push_back(arg.constData());
    args.push_back(nullptr);
    const QByteArray log = QFile::encodeName(logPath);
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec; the server dies with the test process.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        ::execv(args[0], const_cast<char *const *>(args.data()));
        ::_exit(127);
    }
    ::close(logFd);
    return pid;
}

bool serverProcessEnded(pid_t pid) {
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

void stopServerProcess(pid_t pid) {
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    for (int waited = 0; waited < 10000; waited += 10) {
        if (serverProcessEnded(pid))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

QString digLookUp(quint16 port, const QString &name, const QString &type) {
    const auto out = runTool(nameServerTool("dig"), {"@127.0.0.1", "-p", QString::number(port), "+short",
                                                     "+norecurse", "+time=2", "+tries=2", name, type});
    if (!out)
        return {};
    QStringList lines = QString::fromLatin1(*out).split(u'\n', Qt::SkipEmptyParts);
    std::sort(lines.begin(), lines.end());
    return lines.join(u'\n');
}

bool runNsupdate(quint16 port, const QString &keyFile, const QByteArray &commands) {
    const QByteArray script = "server 127.0.0.1 " + QByteArray::number(port) + "\n" + commands + "\nsend\n";
    return runTool(nameServerTool("nsupdate"), {"-k", keyFile, "-t", "5"}, script).has_value();
}

bool writeTestFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace wanlog::test
