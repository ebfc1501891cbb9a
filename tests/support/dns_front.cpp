#include "tests/support/dns_front.h"

#include <QDeadlineTimer>

#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog::test {

namespace {

sockaddr_in loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & events);
}

} // namespace

DnsFront::DnsFront(quint16 serverPort) : serverPort_(serverPort) {
    // One port for both: TCP first, then UDP on the same number.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(tcp_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            ::listen(tcp_, 16) != 0) {
            ::close(tcp_);
            tcp_ = -1;
            continue;
        }
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ >= 0 && ::bind(udp_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
            port_ = ntohs(address.sin_port);
        } else {
            ::close(udp_);
            ::close(tcp_);
            udp_ = tcp_ = -1;
        }
    }
    if (port_ == 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

DnsFront::~DnsFront() {
    stop_ = true;
    if (wake_[1] >= 0) [[maybe_unused]]
        const ssize_t written = ::write(wake_[1], "x", 1);
    if (thread_.joinable())
        thread_.join();
    for (const int fd : {udp_, tcp_, wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void DnsFront::run() {
    std::vector<int> held; // connections a silent server accepted and never answers
    while (!stop_) {
        pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 3, 200) <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            relayUdp();
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++queries_;
            const Mode mode = mode_.load();
            if (mode == Mode::Silent) {
                held.push_back(client);
            } else if (mode == Mode::Refusing) {
                ::close(client);
            } else {
                serveTcp(client);
                ::close(client);
            }
        }
    }
    for (const int fd : held)
        ::close(fd);
}

void DnsFront::relayUdp() {
    unsigned char query[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(udp_, query, sizeof query, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (got <= 0)
        return;
    ++queries_;
    if (mode_.load() != Mode::Relay)
        return;
    const int upstream = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = loopback(serverPort_);
    if (upstream < 0)
        return;
    if (::sendto(upstream, query, size_t(got), 0, reinterpret_cast<const sockaddr *>(&server),
                 sizeof server) == got &&
        waitFor(upstream, POLLIN, 3000)) {
        unsigned char answer[65536];
        const ssize_t back = ::recv(upstream, answer, sizeof answer, 0);
        if (back > 0)
            ::sendto(udp_, answer, size_t(back), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
    ::close(upstream);
}

void DnsFront::serveTcp(int client) {
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = loopback(serverPort_);
    if (upstream < 0)
        return;
    if (::connect(upstream, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0) {
        // Both ways until either side closes, for at most a few seconds: one exchange is all it carries.
        const QDeadlineTimer deadline(5000);
        char buffer[65536];
        while (!deadline.hasExpired() && !stop_) {
            pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            bool closed = false;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (got <= 0 || ::send(fds[1 - i].fd, buffer, size_t(got), MSG_NOSIGNAL) != got)
                    closed = true;
            }
            if (closed)
                break;
        }
    }
    ::close(upstream);
}

} // namespace wanlog::test
