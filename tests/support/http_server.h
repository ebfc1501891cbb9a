#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>

namespace wanlog::test {

// A plain HTTP peer on 127.0.0.1 that answers from a script, so a client can be checked against the exact
// bytes it sends and the exact bytes it gets back. One connection at a time, one request per connection.
class ScriptedHttpServer {
public:
    struct Reply {
        QByteArray raw;     // written as is once the request head has been read
        int delayMs = 0;    // wait before writing anything
        bool reset = false; // abort the connection (RST) instead of writing
        int stallMs = 0;    // after writing, keep the connection open and silent this long before closing

        static Reply text(QByteArray body, int status = 200);
        static Reply chunked(QList<QByteArray> chunks);
        static Reply untilClose(QByteArray body);
    };

    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    // Routes match the request-target exactly as received, query included.
    void setRoute(const QByteArray &target, Reply reply);
    void setDefault(Reply reply);

    quint16 port() const { return port_; }
    QString url(const QString &target = QStringLiteral("/")) const;

    // Every request head (through the blank line) in arrival order.
    QList<QByteArray> requests() const;
    int requestCount() const;
    // Accepted TCP connections, whether or not a request head ever arrived.
    int connectionCount() const;

private:
    void run();
    void serve(int client);
    bool waitForStop(int ms) const;
    // Waits until the client is ready for events; false when the server is stopping or poll fails.
    bool waitReady(int client, short events) const;
    bool readHead(int client, QByteArray &head) const;
    bool writeAll(int client, const QByteArray &data) const;
    Reply replyFor(const QByteArray &target) const;

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    QMap<QByteArray, Reply> routes_;
    Reply default_;
    QList<QByteArray> requests_;
    int connections_ = 0;

    std::thread thread_;
};

} // namespace wanlog::test
