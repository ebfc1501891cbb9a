#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

#include <sys/types.h>

namespace wanlog::test {

// A throwaway database server in a temporary folder, on a free loopback port. The server runs in a process
// group of its own, as the unprivileged user "nobody" when the tests run as root (PostgreSQL refuses root),
// and is killed when the thread that started it ends, so it can't outlive the test program. The
// destructor stops it and removes the folder.
//
// Start-up is split in two so that two servers can be initialised side by side: begin() starts the slow
// initialisation tool, finish() waits for it and starts the server.
class DbServer {
public:
    virtual ~DbServer();
    DbServer(const DbServer &) = delete;
    DbServer &operator=(const DbServer &) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    quint16 port() const { return port_; }

    void begin();
    void finish();

    // Stops the server and starts it again on the same data and port.
    bool stop();
    bool restart();

    // Runs SQL as the administrator in the given database; the rows as tab-separated lines, or nothing when
    // the tool failed (the reason goes to error()).
    virtual std::optional<QString> admin(const QString &sql, const QString &database = {}) = 0;

    // A login with a password and all rights on a new database (UTF-8 throughout).
    virtual bool createUser(const QString &user, const QString &password, const QString &database) = 0;

    // How many sessions of this user the server holds right now.
    virtual int sessionsOf(const QString &user) = 0;

protected:
    // The signal that shuts the server down cleanly and quickly.
    explicit DbServer(int stopSignal);
    virtual QStringList initCommand() const = 0;
    virtual QStringList serverCommand() const = 0;

    QString folder() const { return dir_.path(); }
    QString path(const QString &name) const { return dir_.filePath(name); }
    // Runs a client tool to its end; its output, or nothing when it failed (the reason goes to error()).
    std::optional<QString> runTool(const QStringList &command);
    void fail(const QString &message);

private:
    bool startServer();
    bool waitUntilReady();

    QTemporaryDir dir_;
    int stopSignal_;
    QString error_;
    quint16 port_ = 0;
    pid_t initPid_ = -1;
    pid_t serverPid_ = -1;
};

class MariaDbServer final : public DbServer {
public:
    MariaDbServer();
    std::optional<QString> admin(const QString &sql, const QString &database = {}) override;
    bool createUser(const QString &user, const QString &password, const QString &database) override;
    int sessionsOf(const QString &user) override;

protected:
    QStringList initCommand() const override;
    QStringList serverCommand() const override;
};

class PostgresServer final : public DbServer {
public:
    PostgresServer();
    std::optional<QString> admin(const QString &sql, const QString &database = {}) override;
    bool createUser(const QString &user, const QString &password, const QString &database) override;
    int sessionsOf(const QString &user) override;

protected:
    QStringList initCommand() const override;
    QStringList serverCommand() const override;

private:
    QString bin_; // the folder of initdb and postgres
};

} // namespace wanlog::test
