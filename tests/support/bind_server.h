#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace wanlog::test {

// A real BIND 9 (`named` from Debian's bind9) on 127.0.0.1 at a free port, in a temporary folder of its own,
// serving the zone kZone. Updates signed with the key in keyFile() may change any name of the zone; a second
// key the server also knows (otherKeyFile()) may change none. Runs in the foreground and dies with the test
// process; stopped and reaped on destruction.
class BindServer {
public:
    static constexpr const char *kZone = "example.test";

    BindServer();
    // One that tells a secondary on 127.0.0.1 at `secondaryPort` of each change at once (NOTIFY) and lets
    // it transfer the zone; the zone names it as its second name server, ns2.example.test (127.0.0.1 and
    // ::1).
    explicit BindServer(quint16 secondaryPort);
    // A server whose keys and zones are `statements` of named.conf beside its own options (a document's
    // `include` of a key and its `zone` block, with their files already written where they name them). It
    // counts as started once `probe` answers an A record.
    BindServer(QByteArray statements, QString probe);
    ~BindServer();
    BindServer(const BindServer &) = delete;
    BindServer &operator=(const BindServer &) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    quint16 port() const { return port_; }
    // "127.0.0.1:<port>", as [DNS] Server is written.
    QString server() const;
    QString keyFile() const { return dir_.filePath(QStringLiteral("wanlog.key")); }
    QString otherKeyFile() const { return dir_.filePath(QStringLiteral("other.key")); }
    QString folder() const { return dir_.path(); }
    QString log() const;

    // The name's records of the type as dig reads them from the server ("192.0.2.7"), one per line, sorted;
    // empty when there are none.
    QString lookUp(const QString &name, const QString &type) const;
    // The TTL of the name's first record of the type, -1 when there is none.
    int ttlOf(const QString &name, const QString &type) const;

private:
    bool start();
    void stop();

    QTemporaryDir dir_;
    QByteArray statements_; // keys and zones; empty: the zone kZone with the two keys
    QString probe_ = QStringLiteral("ns.example.test");
    QString error_;
    quint16 secondaryPort_ = 0;
    quint16 port_ = 0;
    pid_t pid_ = -1;
};

} // namespace wanlog::test
