#include "tests/support/db_servers.h"

#include "tests/support/loopback.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char **environ;

namespace wanlog::test {

namespace {

constexpr int kStartSeconds = 60;

// The servers run as this user when the tests run as root; they refuse root or warn about it.
const passwd *unprivilegedUser() {
    return ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
}

// setpriv drops to the unprivileged user and arranges a SIGKILL for the server when the starting thread
// ends, so even a crashed test program leaves no server behind.
QStringList asServer(const QStringList &command) {
    QStringList full{QStringLiteral("setpriv"), QStringLiteral("--pdeathsig=KILL")};
    if (const passwd *user = unprivilegedUser())
        full << QStringLiteral("--reuid=%1").arg(user->pw_uid)
             << QStringLiteral("--regid=%1").arg(user->pw_gid) << QStringLiteral("--clear-groups");
    return full << QStringLiteral("--") << command;
}

// Starts a program in a process group of its own, stdout and stderr to the given files.
pid_t spawn(const QStringList &command, const QString &outFile, const QString &errFile) {
    std::vector<QByteArray> storage;
    for (const QString &part : command)
        storage.push_back(QFile::encodeName(part));
    std::vector<char *> argv;
    for (QByteArray &item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);

    const QByteArray out = QFile::encodeName(outFile);
    const QByteArray err = QFile::encodeName(errFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit code, or -1 when the child did not exit normally.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool exited(pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

QString readAll(const QString &file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString lastLines(const QString &file) {
    const QStringList lines = readAll(file).split(u'\n', Qt::SkipEmptyParts);
    return lines.mid(qMax(0, lines.size() - 8)).join(u'\n');
}

QString sqlText(const QString &text) {
    return u'\'' + QString(text).replace(u'\'', QStringLiteral("''")) + u'\'';
}

} // namespace

DbServer::DbServer(int stopSignal) : stopSignal_(stopSignal) {
    if (!dir_.isValid()) {
        fail(QStringLiteral("cannot create a temporary folder"));
        return;
    }
    if (const passwd *user = unprivilegedUser()) {
        if (::chown(QFile::encodeName(dir_.path()).constData(), user->pw_uid, user->pw_gid) != 0)
            fail(QStringLiteral("cannot hand the temporary folder to nobody"));
    }
}

DbServer::~DbServer() {
    stop();
    if (initPid_ > 0) {
        ::kill(-initPid_, SIGKILL);
        waitFor(initPid_);
    }
}

void DbServer::fail(const QString &message) {
    if (error_.isEmpty())
        error_ = message;
}

void DbServer::begin() {
    if (!ok())
        return;
    initPid_ = spawn(asServer(initCommand()), path("init.log"), path("init.log"));
    if (initPid_ < 0)
        fail(QStringLiteral("cannot start ") + initCommand().first());
}

void DbServer::finish() {
    if (!ok())
        return;
    const int rc = waitFor(initPid_);
    initPid_ = -1;
    if (rc != 0) {
        fail(QStringLiteral("%1 failed (%2):\n%3")
                 .arg(initCommand().first())
                 .arg(rc)
                 .arg(lastLines(path("init.log"))));
        return;
    }
    // A port that was free a moment ago may be taken by the time the server binds it: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = pickFreePort();
        if (startServer())
            return;
    }
}

bool DbServer::startServer() {
    serverPid_ = spawn(asServer(serverCommand()), path("server.log"), path("server.log"));
    if (serverPid_ < 0) {
        fail(QStringLiteral("cannot start ") + serverCommand().first());
        return false;
    }
    if (waitUntilReady())
        return true;
    stop();
    return false;
}

bool DbServer::waitUntilReady() {
    QDeadlineTimer deadline(kStartSeconds * 1000);
    while (!deadline.hasExpired()) {
        if (exited(serverPid_)) {
            serverPid_ = -1;
            fail(QStringLiteral("the server ended at start:\n") + lastLines(path("server.log")));
            return false;
        }
        const QString saved = error_;
        if (admin(QStringLiteral("SELECT 1")).value_or(QString()).trimmed() == QLatin1String("1"))
            return true;
        error_ = saved;
        QThread::msleep(100);
    }
    fail(QStringLiteral("the server did not answer in time:\n") + lastLines(path("server.log")));
    return false;
}

bool DbServer::stop() {
    if (serverPid_ <= 0)
        return true;
    ::kill(serverPid_, stopSignal_);
    QDeadlineTimer deadline(20000);
    while (!exited(serverPid_) && !deadline.hasExpired())
        QThread::msleep(20);
    // Whatever is left of the group (server workers) goes now.
    ::kill(-serverPid_, SIGKILL);
    if (!exited(serverPid_))
        waitFor(serverPid_);
    serverPid_ = -1;
    return true;
}

bool DbServer::restart() {
    stop();
    error_.clear();
    return startServer();
}

std::optional<QString> DbServer::runTool(const QStringList &command) {
    const QString out = path("tool.out");
    const QString err = path("tool.err");
    QFile::remove(err);
    const pid_t pid = spawn(command, out, err);
    if (pid < 0) {
        fail(QStringLiteral("cannot start ") + command.first());
        return std::nullopt;
    }
    const int rc = waitFor(pid);
    if (rc != 0) {
        fail(QStringLiteral("%1 failed (%2): %3").arg(command.first()).arg(rc).arg(readAll(err)));
        return std::nullopt;
    }
    return readAll(out);
}

// MariaDB ------------------------------------------------------------------------------------------------

MariaDbServer::MariaDbServer() : DbServer(SIGTERM) {}

QStringList MariaDbServer::initCommand() const {
    return {QStringLiteral("mariadb-install-db"),
            QStringLiteral("--no-defaults"),
            QStringLiteral("--datadir=") + path("data"),
            QStringLiteral("--auth-root-authentication-method=normal"),
            QStringLiteral("--skip-test-db"),
            QStringLiteral("--skip-name-resolve")};
}

QStringList MariaDbServer::serverCommand() const {
    const QString server = QFile::exists("/usr/sbin/mariadbd") ? QStringLiteral("/usr/sbin/mariadbd")
                                                               : QStringLiteral("mariadbd");
    return {server,
            QStringLiteral("--no-defaults"),
            QStringLiteral("--datadir=") + path("data"),
            QStringLiteral("--socket=") + path("mysqld.sock"),
            QStringLiteral("--port=%1").arg(port()),
            QStringLiteral("--bind-address=127.0.0.1"),
            QStringLiteral("--pid-file=") + path("mysqld.pid"),
            QStringLiteral("--tmpdir=") + folder(),
            QStringLiteral("--skip-name-resolve"),
            QStringLiteral("--skip-log-bin"),
            QStringLiteral("--innodb-buffer-pool-size=32M"),
            QStringLiteral("--innodb-flush-log-at-trx-commit=0")};
}

std::optional<QString> MariaDbServer::admin(const QString &sql, const QString &database) {
    QStringList command{QStringLiteral("mariadb"),
                        QStringLiteral("--no-defaults"),
                        QStringLiteral("--socket=") + path("mysqld.sock"),
                        QStringLiteral("--user=root"),
                        QStringLiteral("--batch"),
                        QStringLiteral("--skip-column-names"),
                        QStringLiteral("--default-character-set=utf8mb4"),
                        QStringLiteral("--execute=") + sql};
    if (!database.isEmpty())
        command << database;
    return runTool(command);
}

bool MariaDbServer::createUser(const QString &user, const QString &password, const QString &database) {
    return admin(QStringLiteral(
                     "CREATE DATABASE `%1` CHARACTER SET utf8mb4; CREATE USER %2@'%' IDENTIFIED BY %3; "
                     "GRANT ALL ON `%1`.* TO %2@'%';")
                     .arg(database, sqlText(user), sqlText(password)))
        .has_value();
}

int MariaDbServer::sessionsOf(const QString &user) {
    return admin(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = %1")
                     .arg(sqlText(user)))
        .value_or(QStringLiteral("-1"))
        .trimmed()
        .toInt();
}

// PostgreSQL ---------------------------------------------------------------------------------------------

PostgresServer::PostgresServer() : DbServer(SIGINT) {
    // The newest installed major version.
    const QStringList versions =
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    int newest = 0;
    for (const QString &v : versions)
        newest = qMax(newest, v.toInt());
    if (newest == 0)
        fail(QStringLiteral("no PostgreSQL under /usr/lib/postgresql (package postgresql)"));
    bin_ = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(newest);
}

QStringList PostgresServer::initCommand() const {
    return {bin_ + QStringLiteral("initdb"),
            QStringLiteral("--pgdata=") + path("data"),
            QStringLiteral("--username=postgres"),
            QStringLiteral("--no-sync"),
            QStringLiteral("--auth-host=scram-sha-256"),
            QStringLiteral("--auth-local=trust"),
            QStringLiteral("--encoding=UTF8"),
            QStringLiteral("--no-locale")};
}

QStringList PostgresServer::serverCommand() const {
    return {bin_ + QStringLiteral("postgres"),
            QStringLiteral("-D"),
            path("data"),
            QStringLiteral("-p"),
            QString::number(port()),
            QStringLiteral("-k"),
            folder(),
            QStringLiteral("-c"),
            QStringLiteral("listen_addresses=127.0.0.1"),
            QStringLiteral("-c"),
            QStringLiteral("fsync=off"),
            QStringLiteral("-c"),
            QStringLiteral("full_page_writes=off"),
            QStringLiteral("-c"),
            QStringLiteral("shared_buffers=16MB"),
            QStringLiteral("-c"),
            QStringLiteral("max_connections=20")};
}

std::optional<QString> PostgresServer::admin(const QString &sql, const QString &database) {
    return runTool(
        {QStringLiteral("psql"), QStringLiteral("--no-psqlrc"), QStringLiteral("--host=") + folder(),
         QStringLiteral("--port=%1").arg(port()), QStringLiteral("--username=postgres"),
         QStringLiteral("--dbname=") + (database.isEmpty() ? QStringLiteral("postgres") : database),
         QStringLiteral("--no-align"), QStringLiteral("--tuples-only"), QStringLiteral("--quiet"),
         QStringLiteral("--field-separator=\t"), QStringLiteral("--set=ON_ERROR_STOP=1"),
         QStringLiteral("--command=SET client_min_messages = warning"), QStringLiteral("--command=") + sql});
}

bool PostgresServer::createUser(const QString &user, const QString &password, const QString &database) {
    return admin(QStringLiteral("CREATE ROLE \"%1\" LOGIN PASSWORD %2").arg(user, sqlText(password))) &&
           admin(QStringLiteral("CREATE DATABASE \"%1\" OWNER \"%2\" ENCODING 'UTF8'").arg(database, user)) &&
           admin(QStringLiteral("ALTER SCHEMA public OWNER TO \"%1\"").arg(user), database);
}

int PostgresServer::sessionsOf(const QString &user) {
    return admin(
               QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = %1").arg(sqlText(user)))
        .value_or(QStringLiteral("-1"))
        .trimmed()
        .toInt();
}

} // namespace wanlog::test
