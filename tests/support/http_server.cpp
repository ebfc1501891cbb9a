#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <QFile>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

namespace wanlog::test {

namespace {

// A head larger than this is a broken client, not a request worth waiting for.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// Bodies of the requests tests send are an API's JSON, far below this.
constexpr qsizetype kMaxBodyBytes = 4 * 1024 * 1024;

// The Content-Length a head announces, -1 when it has none or one that cannot be read.
qsizetype contentLength(const QByteArray &head) {
    for (const QByteArray &line : head.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.toLower().startsWith("content-length:")) {
            bool ok = false;
            const qsizetype length = trimmed.mid(15).trimmed().toLongLong(&ok);
            return ok && length >= 0 ? length : -1;
        }
    }
    return -1;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

QByteArray statusLine(int status) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
}

void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

std::string tlsErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += std::string(text.empty() ? "" : "; ") + buffer;
    }
    return text;
}

SSL_CTX *makeTlsContext(const TlsIdentity &tls) {
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        throw std::runtime_error("SSL_CTX_new failed: " + tlsErrors());
    }
    const QByteArray cert = QFile::encodeName(tls.certFile);
    const QByteArray key = QFile::encodeName(tls.keyFile);
    if (SSL_CTX_use_certificate_chain_file(context, cert.constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.constData(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        const std::string why =
            "cannot load " + cert.toStdString() + " / " + key.toStdString() + ": " + tlsErrors();
        SSL_CTX_free(context);
        throw std::runtime_error(why);
    }
    return context;
}

struct SslDeleter {
    void operator()(SSL *tls) const { SSL_free(tls); }
};

} // namespace

ScriptedHttpServer::Reply ScriptedHttpServer::Reply::text(QByteArray body, int status) {
    Reply reply;
    reply.raw = statusLine(status) +
                "Content-Type: text/plain\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body;
    return reply;
}

ScriptedHttpServer::Reply ScriptedHttpServer::Reply::chunked(QList<QByteArray> chunks) {
    Reply reply;
    reply.raw = statusLine(200) + "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                                  "Connection: close\r\n\r\n";
    for (const QByteArray &chunk : chunks) {
        // A zero-size chunk would end the body early; the terminator below is the only one.
        if (chunk.isEmpty()) {
            continue;
        }
        reply.raw += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    reply.raw += "0\r\n\r\n";
    return reply;
}

ScriptedHttpServer::Reply ScriptedHttpServer::Reply::untilClose(QByteArray body) {
    Reply reply;
    reply.raw = statusLine(200) + "Content-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
    return reply;
}

ScriptedHttpServer::ScriptedHttpServer(const TlsIdentity &tls, quint16 port) {
    if (!tls.certFile.isEmpty()) {
        tlsContext_ = makeTlsContext(tls);
    }
    default_ = Reply::text("<html><body><h1>404 Not Found</h1></body></html>\n", 404);
    default_.raw.replace("Content-Type: text/plain", "Content-Type: text/html");

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        SSL_CTX_free(tlsContext_);
        throw std::runtime_error("pipe2 failed");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A port taken again after its server stopped may still have connections of the old one in TIME_WAIT;
    // Linux lets a new server bind beside them only when the old one and the new one both said so.
    const int reuse = 1;
    if (listenFd_ >= 0)
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        const std::string why = "socket/bind/listen on 127.0.0.1 failed: errno " + std::to_string(errno);
        closeFd(listenFd_);
        closeFd(wakeRead_);
        closeFd(wakeWrite_);
        SSL_CTX_free(tlsContext_);
        throw std::runtime_error(why);
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);

    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    const char byte = 'x';
    // Every wait in the worker polls the read end, so this one byte interrupts whatever it is doing.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
    if (thread_.joinable()) {
        thread_.join();
    }
    closeFd(listenFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    SSL_CTX_free(tlsContext_);
}

void ScriptedHttpServer::setRoute(const QByteArray &target, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_.insert(target, std::move(reply));
}

void ScriptedHttpServer::setDefault(Reply reply) {
    std::lock_guard lock(mutex_);
    default_ = std::move(reply);
}

void ScriptedHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

QString ScriptedHttpServer::url(const QString &target) const {
    if (tlsContext_) {
        return QStringLiteral("https://localhost:%1").arg(port_) + target;
    }
    return QStringLiteral("http://127.0.0.1:%1").arg(port_) + target;
}

QList<QByteArray> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

QList<QByteArray> ScriptedHttpServer::bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

int ScriptedHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
}

void ScriptedHttpServer::forgetRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    bodies_.clear();
    serverNames_.clear();
}

QList<QByteArray> ScriptedHttpServer::serverNames() const {
    std::lock_guard lock(mutex_);
    return serverNames_;
}

int ScriptedHttpServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

ScriptedHttpServer::Reply ScriptedHttpServer::replyFor(const Request &request) const {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    // Without the lock: a handler may take its time, and a test may set routes meanwhile.
    if (handler) {
        if (std::optional<Reply> reply = handler(request))
            return *reply;
    }
    std::lock_guard lock(mutex_);
    const auto it = routes_.constFind(request.target);
    return it != routes_.cend() ? *it : default_;
}

bool ScriptedHttpServer::waitForStop(int ms) const {
    if (stopping_) {
        return true;
    }
    pollfd wake{wakeRead_, POLLIN, 0};
    return ::poll(&wake, 1, ms) > 0 || stopping_;
}

void ScriptedHttpServer::run() {
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a client that hangs up mid-handshake must give
    // this thread EPIPE, not end the test program. A blocked SIGPIPE stays with this thread and dies with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (stopping_ || (fds[1].revents & POLLIN)) {
            return;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        serve(client);
        closeFd(client);
    }
}

bool ScriptedHttpServer::waitReady(int client, short events) const {
    for (;;) {
        pollfd fds[2] = {{client, events, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Stopping wins over a ready client, so the destructor never waits on a peer.
        return !(fds[1].revents & POLLIN);
    }
}

bool ScriptedHttpServer::tlsRetry(int client, SSL *tls, int rc) const {
    switch (SSL_get_error(tls, rc)) {
    case SSL_ERROR_WANT_READ:
        return waitReady(client, POLLIN);
    case SSL_ERROR_WANT_WRITE:
        return waitReady(client, POLLOUT);
    default:
        return false;
    }
}

bool ScriptedHttpServer::handshake(int client, SSL *tls) const {
    while (!stopping_) {
        const int rc = SSL_accept(tls);
        if (rc == 1) {
            return true;
        }
        if (!tlsRetry(client, tls, rc)) {
            return false;
        }
    }
    return false;
}

bool ScriptedHttpServer::readHead(int client, SSL *tls, QByteArray &head, QByteArray &rest) const {
    char buffer[4096];
    while (!stopping_) {
        qsizetype got = 0;
        if (tls) {
            const int rc = SSL_read(tls, buffer, sizeof buffer);
            if (rc <= 0) {
                if (tlsRetry(client, tls, rc)) {
                    continue;
                }
                return false;
            }
            got = rc;
        } else {
            if (!waitReady(client, POLLIN)) {
                return false;
            }
            got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
        }
        head.append(buffer, got);
        const qsizetype end = head.indexOf("\r\n\r\n");
        if (end >= 0) {
            rest = head.mid(end + 4);
            head.truncate(end + 4);
            return true;
        }
        if (head.size() > kMaxHeadBytes) {
            return false;
        }
    }
    return false;
}

bool ScriptedHttpServer::readBody(int client, SSL *tls, qsizetype length, QByteArray &body) const {
    char buffer[4096];
    while (body.size() < length && !stopping_) {
        qsizetype got = 0;
        if (tls) {
            const int rc = SSL_read(tls, buffer, sizeof buffer);
            if (rc <= 0) {
                if (tlsRetry(client, tls, rc)) {
                    continue;
                }
                return false;
            }
            got = rc;
        } else {
            if (!waitReady(client, POLLIN)) {
                return false;
            }
            got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return false;
            }
        }
        body.append(buffer, got);
    }
    body.truncate(length);
    return body.size() == length;
}

bool ScriptedHttpServer::writeAll(int client, SSL *tls, const QByteArray &data) const {
    qsizetype sent = 0;
    while (sent < data.size()) {
        if (tls) {
            const int rc = SSL_write(tls, data.constData() + sent, static_cast<int>(data.size() - sent));
            if (rc <= 0) {
                if (tlsRetry(client, tls, rc)) {
                    continue;
                }
                return false;
            }
            sent += rc;
            bytesWritten_ += rc;
            continue;
        }
        if (!waitReady(client, POLLOUT)) {
            return false;
        }
        const ssize_t n = ::send(client, data.constData() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        sent += n;
        bytesWritten_ += n;
    }
    return true;
}

void ScriptedHttpServer::serve(int client) {
    if (!tlsContext_) {
        respond(client, nullptr);
        return;
    }
    // Non-blocking, so every TLS call comes back to the wait that a stop request can interrupt.
    ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
    const std::unique_ptr<SSL, SslDeleter> tls(SSL_new(tlsContext_));
    if (!tls || SSL_set_fd(tls.get(), client) != 1 || !handshake(client, tls.get())) {
        ERR_clear_error();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        serverNames_.append(SSL_get_servername(tls.get(), TLSEXT_NAMETYPE_host_name));
    }
    respond(client, tls.get());
    ERR_clear_error();
}

void ScriptedHttpServer::respond(int client, SSL *tls) {
    Request request;
    if (!readHead(client, tls, request.head, request.body)) {
        return;
    }
    const qsizetype length = contentLength(request.head);
    if (length > kMaxBodyBytes) {
        return;
    }
    // A body left unread would turn the close into a reset that could cut off the reply.
    if (length >= 0 && !readBody(client, tls, length, request.body)) {
        return;
    }
    if (length < 0) {
        request.body.clear();
    }
    const QByteArray requestLine = request.head.left(request.head.indexOf("\r\n"));
    const QList<QByteArray> parts = requestLine.split(' ');
    request.method = parts.value(0);
    request.target = parts.value(1);
    // The reply is chosen before the request shows in requests(), so a test that changes a route once it
    // has seen a request knows which reply that request got.
    const Reply reply = replyFor(request);
    {
        std::lock_guard lock(mutex_);
        requests_.append(request.head);
        bodies_.append(request.body);
    }

    if (reply.delayMs > 0 && waitForStop(reply.delayMs)) {
        return;
    }
    if (reply.dripMs > 0) {
        for (qsizetype i = 0; i < reply.raw.size(); ++i) {
            if ((i > 0 && waitForStop(reply.dripMs)) || !writeAll(client, tls, reply.raw.mid(i, 1))) {
                return;
            }
        }
    } else if (!writeAll(client, tls, reply.raw)) {
        return;
    }
    for (int i = 0; i < reply.streamTimes; ++i) {
        if (!writeAll(client, tls, reply.stream)) {
            return; // the client hung up
        }
    }
    if (reply.stallMs > 0 && waitForStop(reply.stallMs)) {
        return;
    }
    if (reply.reset) {
        // Linger with a zero timeout turns close into an RST instead of an orderly FIN.
        const linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
    }
    if (tls) {
        SSL_shutdown(tls); // one close_notify; the peer's answer to it is not awaited
    }
    ::shutdown(client, SHUT_WR);
}

} // namespace wanlog::test
