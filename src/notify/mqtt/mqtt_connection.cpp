#include "notify/mqtt/mqtt_connection.h"

#include "common/deadline.h"
#include "common/system_error.h"
#include "net/name_lookup.h"

#include <QMetaObject>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

namespace {

std::runtime_error systemError(const char *what, int error) {
    return std::runtime_error(std::string(what) + ": " + systemErrorText(error).toStdString());
}

// Non-blocking connect and a bounded wait; the socket is blocking again on success. On failure `why` says
// what went wrong with this address.
int connectWithin(const LookedUpAddress &address, std::chrono::milliseconds limit, QString &why) {
    const int fd =
        ::socket(address.family, address.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.protocol);
    if (fd < 0) {
        // A family this machine cannot speak (IPv6 switched off) just means the next address.
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) {
            why = systemErrorText(errno);
            return -1;
        }
        throw systemError("Cannot create socket", errno);
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address.address), address.length);
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        const Deadline deadline = Deadline::in(limit);
        pollfd p{fd, POLLOUT, 0};
        do
            rc = ::poll(&p, 1, deadline.pollTimeout());
        while (rc < 0 && errno == EINTR);
        error = 0;
        socklen_t length = sizeof error;
        if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            rc = 0;
        } else {
            why = rc == 0 ? QStringLiteral("no connection within %1 ms").arg(limit.count())
                          : systemErrorText(error ? error : errno);
            rc = -1;
        }
    } else if (rc != 0) {
        why = systemErrorText(error);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The packets are tiny and each one should leave at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

} // namespace

MqttConnection::MqttConnection(QString host, int port, MqttTimings timings, QObject *parent)
    : QObject(parent), host_(std::move(host)), port_(port), timings_(timings) {}

MqttConnection::~MqttConnection() {
    disconnectFromBroker();
}

void MqttConnection::connectToBroker() {
    if (worker_)
        return;
    // Encoded first: a value that cannot be sent is an error before any traffic.
    const QByteArray connectBytes = mqtt::connectPacket(clientId_, userName_, password_);

    if (port_ < 1 || port_ > 65535)
        throw MqttUnreachable(QStringLiteral("port %1 is outside 1 to 65535").arg(port_).toStdString());
    // On the caller's thread, the monitor's: the lookup gets the connect limit of its own, and a stop ends
    // it at once.
    const NameLookupResult resolved =
        lookUpName({host_, QString::number(port_), AF_UNSPEC, SOCK_STREAM}, timings_.connectLimit,
                   [stop = stop_] { return stop && stop->load(); });
    if (!resolved.ok)
        throw MqttUnreachable(resolved.error.toStdString(), resolved.stopped);

    QString why;
    for (const LookedUpAddress &address : resolved.addresses) {
        socket_ = connectWithin(address, timings_.connectLimit, why);
        if (socket_ >= 0)
            break;
    }
    if (socket_ < 0)
        throw MqttUnreachable(why.toStdString());
    setTimeouts(socket_, timings_.sendReceiveLimit);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        closeSocket();
        throw systemError("Cannot create pipe", error);
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    queue_.assign(1, connectBytes);
    lastQueued_ = false;
    input_.clear();
    connAckSeen_ = false;
    accepted_ = false;
    lastHeard_ = MonotonicClock::now();
    closeReason_ = MqttCloseReason::Lost;
    open_ = true;
    try {
        worker_ = std::make_unique<Worker>("wanlog-mqtt", [this](const Worker::Control &) { run(); });
    } catch (const std::system_error &e) {
        open_ = false;
        closeSocket();
        throw std::runtime_error(std::string("Cannot start network thread: ") + e.what());
    }
}

void MqttConnection::publish(const QByteArray &topic, const QByteArray &payload) {
    if (!open_.load())
        return;
    try {
        enqueue(mqtt::publishPacket(topic, payload));
    } catch (const MqttEncodeError &) {
        // Publishing fails silently, like every later step of a connection.
    }
}

void MqttConnection::disconnectFromBroker() {
    if (!worker_)
        return;
    enqueue(mqtt::kDisconnect, true);
    worker_->waitUntil(Deadline::never());
    worker_.reset();
    closeSocket();
}

void MqttConnection::enqueue(const QByteArray &packet, bool last) {
    {
        std::lock_guard lock(mutex_);
        if (lastQueued_)
            return;
        queue_.push_back(packet);
        lastQueued_ = last;
    }
    wake();
}

void MqttConnection::wake() {
    const char byte = 1;
    // A full pipe already wakes the thread.
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

void MqttConnection::closeSocket() {
    for (int *fd : {&socket_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

bool MqttConnection::sendAll(const QByteArray &bytes) {
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // The send limit is the socket's own: a peer that reads nothing for that long has gone.
        const ssize_t n =
            ::send(socket_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

void MqttConnection::run() {
    Deadline nextTick = Deadline::in(timings_.keepAliveTick);
    bool goodbye = false; // DISCONNECT went out
    bool gaveUp = false;  // ...because the keep-alive rule said so
    for (;;) {
        QByteArray packet;
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty()) {
                packet = std::move(queue_.front());
                queue_.pop_front();
                last = lastQueued_ && queue_.empty();
            }
        }
        if (!packet.isNull()) {
            if (!sendAll(packet))
                break;
            if (last) {
                goodbye = true;
                break;
            }
            continue;
        }

        pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, nextTick.pollTimeout());
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !readIncoming())
            break;
        if (nextTick.passed()) {
            // On the tick's own beat, not counted from a late wake-up.
            nextTick = Deadline::at(nextTick.when() + timings_.keepAliveTick);
            if (MonotonicClock::now() - lastHeard_ > timings_.keepAliveLimit) {
                gaveUp = true;
                enqueue(mqtt::kDisconnect, true);
            } else
                enqueue(mqtt::kPingReq);
        }
    }

    bool reset = false; // the broker's close threw away bytes of ours that it had not read
    if (goodbye) {
        // Let the broker close first, so nothing unread makes our close a reset that could cost it the
        // last packets; the wait is bounded by the receive limit.
        ::shutdown(socket_, SHUT_WR);
        const Deadline deadline = Deadline::in(timings_.sendReceiveLimit);
        char sink[512];
        for (;;) {
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, deadline.pollTimeout()) <= 0)
                break;
            const ssize_t n = ::recv(socket_, sink, sizeof sink, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            reset = n < 0 && errno == ECONNRESET;
            if (n <= 0)
                break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        lastQueued_ = true; // nothing more can go out
        queue_.clear();
    }
    // A broker that accepted the login and then hung up on us, or threw our last bytes away, took the
    // connection from us; before its CONNACK, or after a refusal, a close is just the end of it.
    closeReason_ = accepted_ && !gaveUp && (!goodbye || reset) ? MqttCloseReason::TakenAway
                   : !goodbye                                  ? MqttCloseReason::Lost
                   : gaveUp                                    ? MqttCloseReason::KeepAliveGaveUp
                                                               : MqttCloseReason::Disconnected;
    open_ = false;
    QMetaObject::invokeMethod(
        this, [this] { emit closed(); }, Qt::QueuedConnection);
}

bool MqttConnection::readIncoming() {
    char buffer[4096];
    const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    input_.append(buffer, n);

    for (;;) {
        mqtt::IncomingPacket packet;
        switch (mqtt::takePacket(input_, packet)) {
        case mqtt::Take::Malformed:
            return false;
        case mqtt::Take::NeedMore:
            return true;
        case mqtt::Take::Packet:
            handlePacket(packet.type, packet.body);
            break;
        }
    }
}

void MqttConnection::handlePacket(quint8 type, const QByteArray &body) {
    if (type == mqtt::kPingRespType) {
        lastHeard_ = MonotonicClock::now();
    } else if (type == mqtt::kConnAckType && !connAckSeen_) {
        connAckSeen_ = true;
        const int returnCode = body.size() >= 2 ? quint8(body[1]) : -1;
        accepted_ = returnCode == 0;
        QMetaObject::invokeMethod(
            this, [this, returnCode] { emit connAck(this, returnCode); }, Qt::QueuedConnection);
    }
}

} // namespace wanlog
