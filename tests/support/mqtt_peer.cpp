#include "tests/support/mqtt_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace wanlog::test {

bool hasPacket(const ScriptedBroker::Connection &c, quint8 header) {
    for (const ScriptedBroker::Packet &p : c.packets)
        if (p.header == header)
            return true;
    return false;
}

ScriptedBroker::ScriptedBroker(Script script) : script_(script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int pipeFds[2];
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // port() stays 0 and every test using it fails to connect
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

ScriptedBroker::~ScriptedBroker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wakeWrite_ >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &byte, 1);
    }
    if (thread_.joinable())
        thread_.join();
    for (int fd : fds_)
        if (fd >= 0)
            ::close(fd);
    for (int fd : {listenFd_, wakeRead_, wakeWrite_})
        if (fd >= 0)
            ::close(fd);
}

void ScriptedBroker::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = script;
}

QList<ScriptedBroker::Connection> ScriptedBroker::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool ScriptedBroker::send(int index, const QByteArray &bytes) {
    std::lock_guard lock(mutex_);
    if (index >= fds_.size() || fds_[index] < 0)
        return false;
    return ::send(fds_[index], bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

void ScriptedBroker::hangUp(int index) {
    std::lock_guard lock(mutex_);
    // The serving thread notices the end and closes the descriptor itself.
    if (index < fds_.size() && fds_[index] >= 0)
        ::shutdown(fds_[index], SHUT_RDWR);
}

void ScriptedBroker::run() {
    for (;;) {
        std::vector<pollfd> fds = {{wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        std::vector<int> indices;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            for (int i = 0; i < fds_.size(); ++i)
                if (fds_[i] >= 0) {
                    fds.push_back({fds_[i], POLLIN, 0});
                    indices.push_back(i);
                }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents)
            continue; // the stop request; checked at the top
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                std::lock_guard lock(mutex_);
                Connection c;
                c.accepted = std::chrono::steady_clock::now();
                connections_.append(c);
                fds_.append(client);
                input_.append(QByteArray());
                changed_.notify_all();
            }
        }
        for (size_t i = 0; i < indices.size(); ++i)
            if (fds[i + 2].revents)
                readFrom(indices[i]);
    }
}

void ScriptedBroker::readFrom(int slot) {
    std::lock_guard lock(mutex_);
    const int fd = fds_[slot];
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        connections_[slot].ended = true;
        ::close(fd);
        fds_[slot] = -1;
        changed_.notify_all();
        return;
    }
    QByteArray &in = input_[slot];
    in.append(buffer, n);
    for (;;) {
        qint64 length = 0;
        int multiplier = 1;
        qsizetype pos = 1;
        bool complete = false;
        while (pos < in.size() && pos <= 4) {
            const quint8 digit = quint8(in[pos++]);
            length += (digit & 0x7F) * multiplier;
            multiplier *= 128;
            if (!(digit & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete || in.size() < pos + length)
            break;
        Packet p;
        p.header = quint8(in[0]);
        p.body = in.mid(pos, length);
        p.raw = in.left(pos + length);
        p.at = std::chrono::steady_clock::now();
        in.remove(0, pos + length);
        connections_[slot].packets.append(p);

        QByteArray answer;
        if (p.header == 0x10 && script_.connAck)
            answer = QByteArray("\x20\x02\x00", 3) + char(script_.returnCode);
        else if (p.header == 0xC0 && script_.pingResp)
            answer = QByteArray("\xD0\x00", 2);
        if (!answer.isEmpty())
            ::send(fd, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        if (p.header == 0x30 && script_.resetOnPublish) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(fd);
            fds_[slot] = -1;
            connections_[slot].ended = true;
            break;
        }
        if (p.header == 0xE0 && script_.closeOnDisconnect) {
            ::close(fd);
            fds_[slot] = -1;
            connections_[slot].ended = true;
            break;
        }
    }
    changed_.notify_all();
}

} // namespace wanlog::test
