#include "tests/support/silent_name_server.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog::test {

namespace {

QString why(const char *what) {
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

int threadsOfThisProcess() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    return -1;
}

// A file of ours in place of a file of /etc, seen in this mount namespace only. The file itself is removed
// at once: the mount keeps it for as long as the namespace lives.
bool replaceFile(const char *target, const QByteArray &content, QString *error) {
    char path[] = "/tmp/wanlog-silent-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        *error = why("mkstemp");
        return false;
    }
    const bool written = ::write(fd, content.constData(), size_t(content.size())) == content.size();
    ::close(fd);
    bool mounted = false;
    if (!written)
        *error = why("write");
    else if (::mount(path, target, nullptr, MS_BIND, nullptr) != 0)
        *error = why(target);
    else
        mounted = true;
    ::unlink(path);
    return mounted;
}

// The switch as the machine has it, but names from the hosts file and the resolver only: a module that
// asks elsewhere (systemd-resolved's, mDNS) could answer from outside the namespace.
QByteArray nameServiceSwitch() {
    QByteArray out;
    QFile file(QStringLiteral("/etc/nsswitch.conf"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QByteArray trimmed = line.trimmed();
            if (!trimmed.startsWith("hosts:") && !trimmed.startsWith("hosts "))
                out += line + '\n';
        }
    }
    return out + "hosts: files dns\n";
}

// The name a DNS query asks for, in lower case; empty when the datagram is none.
QByteArray queriedName(const unsigned char *data, ssize_t size) {
    QByteArray name;
    for (ssize_t at = 12; at < size;) {
        const int length = data[at++];
        if (length == 0)
            return name;
        if (length > 63 || at + length > size)
            return {};
        if (!name.isEmpty())
            name += '.';
        name += QByteArray(reinterpret_cast<const char *>(data + at), length).toLower();
        at += length;
    }
    return {};
}

} // namespace

SilentNameServer::SilentNameServer() {
    enter();
}

SilentNameServer::~SilentNameServer() {
    if (socket_ >= 0)
        ::close(socket_);
}

bool SilentNameServer::enter() {
    if (const int threads = threadsOfThisProcess(); threads != 1) {
        error_ = QStringLiteral("the program has %1 threads already; a namespace needs it to have one")
                     .arg(threads);
        return false;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        error_ = why("cannot make a network and mount namespace (root is needed)");
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = why("cannot make the mounts private");
        return false;
    }
    // Without a resolv.conf glibc asks 127.0.0.1 all the same.
    if (::access("/etc/resolv.conf", F_OK) == 0 &&
        !replaceFile("/etc/resolv.conf", "nameserver 127.0.0.1\n", &error_))
        return false;
    if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
        !replaceFile("/etc/nsswitch.conf", nameServiceSwitch(), &error_))
        return false;

    // A new network namespace has its loopback down.
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
    if (!up)
        error_ = why("cannot bring the loopback up");
    if (control >= 0)
        ::close(control);
    if (!up)
        return false;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error_ = why("cannot listen on 127.0.0.1:53");
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    socket_ = fd;
    return true;
}

void SilentNameServer::drain() {
    unsigned char datagram[1500];
    for (;;) {
        const ssize_t got = ::recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        const QByteArray name = queriedName(datagram, got);
        if (!name.isEmpty())
            ++queries_[name];
    }
}

int SilentNameServer::queriesFor(const QByteArray &name) {
    if (socket_ < 0)
        return 0;
    drain();
    return queries_.value(name.toLower());
}

} // namespace wanlog::test
