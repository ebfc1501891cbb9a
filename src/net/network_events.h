#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

#include <sys/types.h>

class QSocketNotifier;

namespace wanlog {

// What the host's own network looks like as far as the public address can depend on it: the usable
// addresses (no link-local one, none still being checked for duplicates), which links are up and running,
// and the default routes. Each update says in a few words what changed, or nothing when it changes nothing
// that counts: the kernel announces a lifetime refresh of an address, or a link's statistics, like news.
class NetworkState {
public:
    struct Address {
        int family = 0; // AF_INET or AF_INET6
        int interfaceIndex = 0;
        QByteArray bytes; // 4 or 16 bytes, network order
        int prefixLength = 0;
        bool tentative = false; // IPv6 duplicate address detection still runs: not usable yet
    };
    struct Route {
        int family = 0;
        int interfaceIndex = 0;
        QByteArray gateway; // empty for a route without one (a point-to-point link)
        quint32 metric = 0;
    };

    // Each returns the reason ("address 192.0.2.5 added on lo"), or an empty string for no change.
    QString addressAdded(const Address &address);
    QString addressRemoved(const Address &address);
    QString linkChanged(int interfaceIndex, const QString &name, bool upAndRunning);
    QString linkRemoved(int interfaceIndex);
    QString defaultRouteAdded(const Route &route);
    QString defaultRouteRemoved(const Route &route);

    // Forgets everything, so that a fresh dump can be read in after announcements were lost.
    void clear();

    static bool linkLocal(int family, const QByteArray &bytes);

private:
    QString interfaceName(int interfaceIndex) const;
    static QString addressKey(const Address &address);
    static QString routeKey(const Route &route);
    QString routeText(const Route &route) const;

    QSet<QString> addresses_;
    QSet<QString> routes_;
    QHash<int, QString> names_;
    QHash<int, bool> up_;
};

// What NetworkEvents talks to the kernel through: its rtnetlink socket, or a stand-in that answers as the
// kernel does (a test's, which can also lose announcements as an overflowing queue does).
class NetlinkChannel {
public:
    virtual ~NetlinkChannel() = default;
    // Readable whenever something can be received; the event loop watches it.
    virtual int descriptor() const = 0;
    // As recv(2) on a non-blocking rtnetlink socket: -1 with errno EAGAIN when nothing waits, ENOBUFS once
    // after announcements were lost.
    virtual ssize_t receive(char *buffer, size_t size) = 0;
    // One request to the kernel; false when it cannot be sent.
    virtual bool send(const void *request, size_t size) = 0;
};

// The kernel's announcements of address, link and route changes (rtnetlink), read on the event loop of the
// thread that opens it. Nothing runs while nothing changes: no thread, no timer, one socket in the loop.
class NetworkEvents : public QObject {
    Q_OBJECT
public:
    explicit NetworkEvents(QObject *parent = nullptr);
    ~NetworkEvents() override;

    // What open() came to: `error` says why the announcements cannot be had (a sandbox that forbids
    // netlink), as the user reads it.
    struct Opened {
        bool ok = false;
        QString error;
    };
    // Subscribes and reads the present state, so later announcements can be told from what was there.
    Opened open();
    // The same through another channel, already subscribed.
    Opened open(std::unique_ptr<NetlinkChannel> channel);

signals:
    // One announcement that changes something that counts; `reason` names it in a few words.
    void changed(const QString &reason);

private:
    enum class DumpPart { Going, Done, Failed };

    void readAvailable();
    // Asks the kernel for its full table of one kind (RTM_GETLINK, ...), every family.
    bool requestDump(int type);
    // Reads that table into the state, waiting for it; false when it does not come in time.
    bool dump(int type);
    // Feeds a buffer of messages to the state: announcements are emitted as changes, the dump asked for last
    // is read in quietly. Says whether that dump is done.
    DumpPart receive(const char *data, qsizetype size);
    // Feeds messages to the state; with `announce`, each change is emitted.
    void handle(const char *data, qsizetype size, bool announce);
    // The re-read after an overflow: the next table is asked for, or the re-read ends.
    void rereadNext();
    void endReread(bool read);
    void closeSocket();

    std::unique_ptr<NetlinkChannel> channel_;
    quint32 sequence_ = 0;
    NetworkState state_;
    std::unique_ptr<QSocketNotifier> notifier_;
    // The table being re-read after an overflow (an index of the tables); -1 while none is.
    int rereadStep_ = -1;
    QTimer rereadLimit_;
};

} // namespace wanlog
