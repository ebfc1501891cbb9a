#include "tests/support/mosquitto.h"

#include "tests/support/loopback.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace wanlog::test {

namespace {

QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()).trimmed() : QString();
}

// The child gets its own process group and is killed when the test process dies, even by a crash that
// skips every destructor.
pid_t spawnTied(const QByteArray &program, const std::vector<QByteArray> &arguments, const QByteArray &log) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.constData()));
    for (const QByteArray &a : arguments)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    const int logFd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        const int devNull = ::open("/dev/null", O_RDONLY);
        ::dup2(devNull, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(logFd);
    return pid;
}

bool reapIfExited(pid_t pid) {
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

QByteArray program(const char *name) {
    return QFile::encodeName(
        QStandardPaths::findExecutable(QString::fromLatin1(name), {"/usr/sbin", "/usr/bin"}));
}

} // namespace

MosquittoBroker::MosquittoBroker() {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for mosquitto");
        return;
    }
    if (program("mosquitto").isEmpty() || program("mosquitto_passwd").isEmpty()) {
        error_ = QStringLiteral("mosquitto is missing (install mosquitto and mosquitto-clients)");
        return;
    }
    const QString passwords = dir_.filePath(QStringLiteral("passwd"));
    QProcess passwd;
    passwd.start(QString::fromLocal8Bit(program("mosquitto_passwd")),
                 {"-b", "-c", passwords, QString::fromLatin1(kUser), QString::fromUtf8(kPassword)});
    if (!passwd.waitForFinished(10000) || passwd.exitCode() != 0) {
        error_ = QStringLiteral("mosquitto_passwd failed: ") + QString::fromLocal8Bit(passwd.readAll());
        return;
    }
    // A lost race for a port makes mosquitto exit at once; fresh ports usually win the next time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start()) {
            error_.clear();
            return;
        }
    }
}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

QString MosquittoBroker::log() const {
    return readText(dir_.filePath(QStringLiteral("mosquitto.log")));
}

bool MosquittoBroker::start() {
    anonymousPort_ = pickFreePort();
    passwordPort_ = pickFreePort();
    if (anonymousPort_ == 0 || passwordPort_ == 0 || anonymousPort_ == passwordPort_) {
        error_ = QStringLiteral("no two free ports on 127.0.0.1");
        return false;
    }
    // Run as whoever runs the tests: as root mosquitto would otherwise switch to a user that may not exist.
    QByteArray user;
    if (const passwd *pw = ::getpwuid(::geteuid()))
        user = pw->pw_name;
    const QByteArray config =
        (user.isEmpty() ? QByteArray() : "user " + user + "\n") +
        "persistence false\nper_listener_settings true\nlog_type all\nconnection_messages true\n"
        "listener " +
        QByteArray::number(anonymousPort_) + " 127.0.0.1\nallow_anonymous true\nlistener " +
        QByteArray::number(passwordPort_) + " 127.0.0.1\nallow_anonymous false\npassword_file " +
        QFile::encodeName(dir_.filePath(QStringLiteral("passwd"))) + "\n";
    const QString configFile = dir_.filePath(QStringLiteral("mosquitto.conf"));
    QFile file(configFile);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
        error_ = QStringLiteral("cannot write ") + configFile;
        return false;
    }
    file.close();

    const QString logFile = dir_.filePath(QStringLiteral("mosquitto.log"));
    QFile::remove(logFile);
    pid_ = spawnTied(program("mosquitto"), {"-c", QFile::encodeName(configFile)}, QFile::encodeName(logFile));
    if (pid_ < 0) {
        error_ = QStringLiteral("cannot start mosquitto");
        return false;
    }
    // Bounded: mosquitto is up in milliseconds; ten seconds only guard against a wedged start.
    for (int waited = 0; waited < 10000; waited += 20) {
        if (reapIfExited(pid_)) {
            pid_ = -1;
            error_ = QStringLiteral("mosquitto exited while starting: ") + log();
            return false;
        }
        if (acceptsConnections(anonymousPort_) && acceptsConnections(passwordPort_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = QStringLiteral("mosquitto did not accept connections: ") + log();
    stop();
    return false;
}

void MosquittoBroker::stop() {
    if (pid_ < 0)
        return;
    ::kill(-pid_, SIGTERM);
    for (int waited = 0; waited < 5000; waited += 10) {
        if (reapIfExited(pid_)) {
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

MosquittoSubscriber::MosquittoSubscriber(quint16 port, const QString &user, const QString &password)
    : port_(port), user_(user), password_(password) {
    QStringList arguments = {"-h", "127.0.0.1", "-p", QString::number(port), "-t", "#", "-F", "%x %t"};
    if (!user.isEmpty())
        arguments += {"-u", user, "-P", password};
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process_.start(QString::fromLocal8Bit(program("mosquitto_sub")), arguments);
    if (!process_.waitForStarted(10000)) {
        error_ = QStringLiteral("cannot start mosquitto_sub");
        return;
    }
    if (!sync())
        error_ = QStringLiteral("mosquitto_sub never saw its probe: ") +
                 QString::fromLocal8Bit(process_.readAllStandardError());
}

MosquittoSubscriber::~MosquittoSubscriber() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

bool MosquittoSubscriber::publishProbe(const QByteArray &topic, const QByteArray &payload) {
    QStringList arguments = {"-h", "127.0.0.1",
                             "-p", QString::number(port_),
                             "-t", QString::fromUtf8(topic),
                             "-m", QString::fromUtf8(payload)};
    if (!user_.isEmpty())
        arguments += {"-u", user_, "-P", password_};
    QProcess pub;
    pub.start(QString::fromLocal8Bit(program("mosquitto_pub")), arguments);
    return pub.waitForFinished(10000) && pub.exitCode() == 0;
}

bool MosquittoSubscriber::sync() {
    const QByteArray topic = "probe/wanlog-tests";
    const QByteArray payload = QByteArray::number(++probes_);
    // The subscription may not be in place yet when the first probe goes out, so probes repeat.
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (!publishProbe(topic, payload))
            return false;
        QDeadlineTimer round(250);
        while (!round.hasExpired()) {
            process_.waitForReadyRead(50);
            readLines();
            for (const Message &m : all_)
                if (m.topic == topic && m.payload == payload)
                    return true;
        }
    }
    return false;
}

void MosquittoSubscriber::readLines() {
    pending_ += process_.readAllStandardOutput();
    qsizetype end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(end);
        pending_.remove(0, end + 1);
        const qsizetype space = line.indexOf(' ');
        if (space < 0)
            continue;
        all_.append({line.mid(space + 1), QByteArray::fromHex(line.left(space))});
    }
}

QList<MosquittoSubscriber::Message> MosquittoSubscriber::waitForMessages(int count, int timeoutMs) {
    QList<Message> messages;
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        readLines();
        messages.clear();
        for (const Message &m : all_)
            if (!m.topic.startsWith("probe/"))
                messages.append(m);
        if (messages.size() >= count || deadline.hasExpired())
            return messages;
        process_.waitForReadyRead(50);
    }
}

} // namespace wanlog::test
