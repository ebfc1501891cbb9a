#include "tests/support/loopback.h"

#include <QFile>
#include <QList>

#include <vector>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog::test {

quint16 pickFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool acceptsConnections(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

bool clientsHaveRead(quint16 serverPort) {
    constexpr int kEstablished = 0x01;
    bool clients = false;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> rows = file.readAll().split('\n');
        // sl local_address rem_address st tx_queue:rx_queue ...; addresses and counts in hex
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QList<QByteArray> fields = rows[i].simplified().split(' ');
            if (fields.size() < 5 || fields[3].toInt(nullptr, 16) != kEstablished)
                continue;
            const quint16 local = fields[1].mid(fields[1].lastIndexOf(':') + 1).toUShort(nullptr, 16);
            const quint16 remote = fields[2].mid(fields[2].lastIndexOf(':') + 1).toUShort(nullptr, 16);
            const QList<QByteArray> queues = fields[4].split(':');
            if (queues.size() != 2)
                continue;
            if (local == serverPort && queues[0].toUInt(nullptr, 16) != 0)
                return false; // sent, not yet acknowledged
            if (remote == serverPort) {
                clients = true;
                if (queues[1].toUInt(nullptr, 16) != 0)
                    return false; // arrived, not yet read
            }
        }
    }
    return clients;
}

namespace {
// A TCP socket bound to a port of its own on 127.0.0.1, listening when asked; its port, 0 when that failed.
quint16 bindLoopback(int &fd, bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 64) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}
} // namespace

RefusingPort::RefusingPort() : port_(bindLoopback(fd_, false)) {}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

SilentPort::SilentPort() : port_(bindLoopback(fd_, true)) {}

SilentPort::~SilentPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

DrippingPort::DrippingPort(QByteArray head, int intervalMs)
    : head_(std::move(head)), intervalMs_(intervalMs), port_(bindLoopback(fd_, true)) {
    if (port_ == 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

DrippingPort::~DrippingPort() {
    if (thread_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(wake_[1], &byte, 1);
        thread_.join();
    }
    for (int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

void DrippingPort::serve() {
    std::vector<int> clients;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, intervalMs_);
        if (ready < 0 || (fds[0].revents & POLLIN))
            break;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ++connections_;
                ::send(client, head_.constData(), size_t(head_.size()), MSG_NOSIGNAL);
                clients.push_back(client);
            }
            continue;
        }
        for (int client : clients)
            ::send(client, "\0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    for (int client : clients)
        ::close(client);
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = short(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

} // namespace wanlog::test
