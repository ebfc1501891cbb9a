#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace wanlog::test {

// A real Knot DNS (`knotd` from Debian's knot) on 127.0.0.1, in a temporary folder of its own, serving the
// zone kZone, as the second kind of name server that takes signed updates. As a primary, updates signed with
// the key in keyFile() may change any name of the zone; a second key the server also knows (otherKeyFile())
// may change none. As a secondary of a primary on 127.0.0.1 (a BindServer told to notify it), it transfers
// the zone at start and again on each NOTIFY, and takes no update. Runs in the foreground and dies with the
// test process; stopped and reaped on destruction.
class KnotServer {
public:
    static constexpr const char *kZone = "example.test";

    // A primary on a free port.
    KnotServer();
    // A secondary of the primary at `primaryPort`, on `port` (which the primary must know beforehand to
    // notify it).
    KnotServer(quint16 primaryPort, quint16 port);
    ~KnotServer();
    KnotServer(const KnotServer &) = delete;
    KnotServer &operator=(const KnotServer &) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    // "127.0.0.1:<port>", as [DNS] Server is written.
    QString server() const;
    QString keyFile() const { return dir_.filePath(QStringLiteral("wanlog.key")); }
    QString otherKeyFile() const { return dir_.filePath(QStringLiteral("other.key")); }
    QString folder() const { return dir_.path(); }
    QString log() const;

    // The name's records of the type as dig reads them from the server, one per line, sorted; empty when
    // there are none.
    QString lookUp(const QString &name, const QString &type) const;

private:
    bool prepare();
    bool start();
    void stop();

    QTemporaryDir dir_;
    QString error_ = QStringLiteral("knotd was not started");
    quint16 primaryPort_ = 0;
    quint16 port_ = 0;
    pid_t pid_ = -1;
};

} // namespace wanlog::test
