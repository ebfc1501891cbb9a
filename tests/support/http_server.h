#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace wanlog::test {

// The certificate and key a peer presents when it speaks TLS.
struct TlsIdentity {
    QString certFile;
    QString keyFile;
};

// An HTTP peer on 127.0.0.1 that answers from a script, so a client can be checked against the exact bytes
// it sends and the exact bytes it gets back. One connection at a time, one request per connection. Given a
// TLS identity it speaks HTTPS and records the request as it was before encryption. A body the request
// announces with Content-Length is read and recorded too; a handler can answer from it, as an API's
// stand-in does.
class ScriptedHttpServer {
public:
    struct Reply {
        QByteArray raw;      // written as is once the request head has been read
        int delayMs = 0;     // wait before writing anything
        bool reset = false;  // abort the connection (RST) once raw and the stall are through
        int stallMs = 0;     // after writing, keep the connection open and silent this long before closing
        int dripMs = 0;      // write raw one byte at a time, this long apart
        QByteArray stream{}; // after raw, written again and again: a peer that does not stop on its own
        int streamTimes = 0; // how often stream is written, unless the client hangs up first

        static Reply text(QByteArray body, int status = 200);
        static Reply chunked(QList<QByteArray> chunks);
        static Reply untilClose(QByteArray body);
    };

    // One request as it arrived.
    struct Request {
        QByteArray method;
        QByteArray target; // as received, query included
        QByteArray head;   // through the blank line
        QByteArray body;   // as many bytes as Content-Length announced; empty without one
    };
    // Asked first for every request, on the server's thread; nothing leaves it to the routes.
    using Handler = std::function<std::optional<Reply>(const Request &)>;

    // Throws std::runtime_error when it cannot listen or the identity cannot be loaded. A port of 0 takes a
    // free one; a given one is taken again after a server on it stopped, so a peer can go away and return.
    explicit ScriptedHttpServer(const TlsIdentity &tls = {}, quint16 port = 0);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer &) = delete;
    ScriptedHttpServer &operator=(const ScriptedHttpServer &) = delete;

    // Routes match the request-target exactly as received, query included.
    void setRoute(const QByteArray &target, Reply reply);
    void setDefault(Reply reply);
    void setHandler(Handler handler);

    quint16 port() const { return port_; }
    // http://127.0.0.1:PORT, or https://localhost:PORT so a client can check the host name.
    QString url(const QString &target = QStringLiteral("/")) const;

    // Every request head (through the blank line) in arrival order.
    QList<QByteArray> requests() const;
    // The body of each of them, in the same order.
    QList<QByteArray> bodies() const;
    int requestCount() const;
    // Drops the request heads and server names recorded so far, so a long run keeps no history.
    void forgetRequests();
    // Accepted TCP connections, whether or not a handshake or a request head ever completed.
    int connectionCount() const;
    // The server name each completed TLS handshake asked for (SNI), empty when the client sent none.
    QList<QByteArray> serverNames() const;
    // Reply bytes handed to the socket, over all connections. A client that stops reading holds this to what
    // it took plus the socket buffers, however long the reply.
    qint64 bytesWritten() const { return bytesWritten_; }

private:
    void run();
    void serve(int client);
    void respond(int client, ssl_st *tls);
    bool waitForStop(int ms) const;
    // Waits until the client is ready for events; false when the server is stopping or poll fails.
    bool waitReady(int client, short events) const;
    // After a TLS call that did not complete: waits for what it needs, and says whether to call it again.
    bool tlsRetry(int client, ssl_st *tls, int rc) const;
    bool handshake(int client, ssl_st *tls) const;
    // Reads through the blank line; what came after it is left in `rest`.
    bool readHead(int client, ssl_st *tls, QByteArray &head, QByteArray &rest) const;
    bool readBody(int client, ssl_st *tls, qsizetype length, QByteArray &body) const;
    bool writeAll(int client, ssl_st *tls, const QByteArray &data) const;
    Reply replyFor(const Request &request) const;

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    quint16 port_ = 0;
    ssl_ctx_st *tlsContext_ = nullptr;
    std::atomic<bool> stopping_{false};
    mutable std::atomic<qint64> bytesWritten_{0};

    mutable std::mutex mutex_;
    QMap<QByteArray, Reply> routes_;
    Reply default_;
    Handler handler_;
    QList<QByteArray> requests_;
    QList<QByteArray> bodies_;
    QList<QByteArray> serverNames_;
    int connections_ = 0;

    std::thread thread_;
};

} // namespace wanlog::test
