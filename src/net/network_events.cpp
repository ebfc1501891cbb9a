#include "net/network_events.h"

#include "common/deadline.h"
#include "common/system_error.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

namespace {

QString familyText(int family) {
    return family == AF_INET6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
}

QString addressText(int family, const QByteArray &bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && bytes.size() == 4) || (family == AF_INET6 && bytes.size() == 16))
        if (::inet_ntop(family, bytes.constData(), text, sizeof text))
            return QString::fromLatin1(text);
    return QStringLiteral("?");
}

// The attributes after a message's fixed part, by type; the last of a type wins.
QHash<int, QByteArray> attributes(const nlmsghdr *message, size_t fixedSize) {
    QHash<int, QByteArray> found;
    if (message->nlmsg_len < NLMSG_SPACE(fixedSize))
        return found;
    auto *attribute = reinterpret_cast<const rtattr *>(static_cast<const char *>(NLMSG_DATA(message)) +
                                                       NLMSG_ALIGN(fixedSize));
    int left = int(message->nlmsg_len) - int(NLMSG_SPACE(fixedSize));
    for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left))
        found.insert(attribute->rta_type, QByteArray(static_cast<const char *>(RTA_DATA(attribute)),
                                                     qsizetype(RTA_PAYLOAD(attribute))));
    return found;
}

quint32 number(const QByteArray &bytes, quint32 fallback = 0) {
    quint32 value = fallback;
    if (bytes.size() == sizeof value)
        std::memcpy(&value, bytes.constData(), sizeof value);
    return value;
}

// The longest the kernel may take to list one table.
constexpr std::chrono::milliseconds kDumpLimit{2000};
// The tables that make up the state, in the order they are read.
constexpr int kDumpTypes[] = {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE};

// The kernel's end: a socket subscribed to the groups that announce links, addresses and routes.
class KernelChannel : public NetlinkChannel {
public:
    explicit KernelChannel(int fd) : fd_(fd) {}
    ~KernelChannel() override { ::close(fd_); }
    KernelChannel(const KernelChannel &) = delete;
    KernelChannel &operator=(const KernelChannel &) = delete;

    int descriptor() const override { return fd_; }
    ssize_t receive(char *buffer, size_t size) override { return ::recv(fd_, buffer, size, 0); }
    bool send(const void *request, size_t size) override {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd_, request, size, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel) >=
               0;
    }

private:
    int fd_;
};

} // namespace

bool NetworkState::linkLocal(int family, const QByteArray &bytes) {
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.constData());
    if (family == AF_INET && bytes.size() == 4)
        return b[0] == 169 && b[1] == 254;
    if (family == AF_INET6 && bytes.size() == 16)
        return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return false;
}

QString NetworkState::interfaceName(int interfaceIndex) const {
    const QString known = names_.value(interfaceIndex);
    if (!known.isEmpty())
        return known;
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(unsigned(interfaceIndex), name))
        return QString::fromLocal8Bit(name);
    return QStringLiteral("interface %1").arg(interfaceIndex);
}

QString NetworkState::addressKey(const Address &address) {
    return QStringLiteral("%1/%2/%3/%4")
        .arg(address.family)
        .arg(address.interfaceIndex)
        .arg(QString::fromLatin1(address.bytes.toHex()))
        .arg(address.prefixLength);
}

QString NetworkState::routeKey(const Route &route) {
    return QStringLiteral("%1/%2/%3/%4")
        .arg(route.family)
        .arg(route.interfaceIndex)
        .arg(QString::fromLatin1(route.gateway.toHex()))
        .arg(route.metric);
}

QString NetworkState::addressAdded(const Address &address) {
    if (linkLocal(address.family, address.bytes))
        return {};
    // Until duplicate address detection is through, the address cannot be used; the announcement that
    // clears the flag is the one that adds it.
    if (address.tentative)
        return addressRemoved(address);
    const QString key = addressKey(address);
    if (addresses_.contains(key))
        return {}; // a new lifetime or flags for an address that was there
    addresses_.insert(key);
    return QStringLiteral("address %1 added on %2")
        .arg(addressText(address.family, address.bytes), interfaceName(address.interfaceIndex));
}

QString NetworkState::addressRemoved(const Address &address) {
    if (linkLocal(address.family, address.bytes) || !addresses_.remove(addressKey(address)))
        return {};
    return QStringLiteral("address %1 removed from %2")
        .arg(addressText(address.family, address.bytes), interfaceName(address.interfaceIndex));
}

QString NetworkState::linkChanged(int interfaceIndex, const QString &name, bool upAndRunning) {
    if (!name.isEmpty())
        names_.insert(interfaceIndex, name);
    const auto known = up_.constFind(interfaceIndex);
    const bool wasUp = known != up_.constEnd() && *known;
    up_.insert(interfaceIndex, upAndRunning);
    if (wasUp == upAndRunning)
        return {};
    return QStringLiteral("link %1 %2")
        .arg(interfaceName(interfaceIndex), upAndRunning ? QStringLiteral("up") : QStringLiteral("down"));
}

QString NetworkState::linkRemoved(int interfaceIndex) {
    const bool wasUp = up_.take(interfaceIndex);
    const QString name = interfaceName(interfaceIndex);
    names_.remove(interfaceIndex);
    return wasUp ? QStringLiteral("link %1 removed").arg(name) : QString();
}

QString NetworkState::routeText(const Route &route) const {
    QString text = familyText(route.family) + QStringLiteral(" default route");
    if (!route.gateway.isEmpty())
        text += QStringLiteral(" via ") + addressText(route.family, route.gateway);
    if (route.interfaceIndex > 0)
        text += QStringLiteral(" on ") + interfaceName(route.interfaceIndex);
    return text;
}

QString NetworkState::defaultRouteAdded(const Route &route) {
    const QString key = routeKey(route);
    if (routes_.contains(key))
        return {};
    routes_.insert(key);
    return routeText(route) + QStringLiteral(" added");
}

QString NetworkState::defaultRouteRemoved(const Route &route) {
    if (!routes_.remove(routeKey(route)))
        return {};
    return routeText(route) + QStringLiteral(" removed");
}

void NetworkState::clear() {
    addresses_.clear();
    routes_.clear();
    names_.clear();
    up_.clear();
}

NetworkEvents::NetworkEvents(QObject *parent) : QObject(parent) {
    // Made once: an open() again must not connect the limit a second time.
    rereadLimit_.setSingleShot(true);
    connect(&rereadLimit_, &QTimer::timeout, this, [this] { endReread(false); });
}

NetworkEvents::~NetworkEvents() {
    closeSocket();
}

void NetworkEvents::closeSocket() {
    notifier_.reset();
    // A re-read under way belongs to the channel that goes.
    rereadLimit_.stop();
    rereadStep_ = -1;
    channel_.reset();
}

NetworkEvents::Opened NetworkEvents::open() {
    closeSocket();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return {false, QStringLiteral("netlink: ") + systemErrorText(errno)};
    auto channel = std::make_unique<KernelChannel>(fd);
    // A burst of changes (a VPN that brings a hundred routes) must not overflow the queue while a poll
    // keeps the loop busy; the kernel caps this at its own maximum.
    const int bufferBytes = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
        return {false, QStringLiteral("netlink: ") + systemErrorText(errno)};
    return open(std::move(channel));
}

NetworkEvents::Opened NetworkEvents::open(std::unique_ptr<NetlinkChannel> channel) {
    closeSocket();
    channel_ = std::move(channel);
    // Once, at the start, before the loop has anything else to do.
    for (const int type : kDumpTypes) {
        if (!dump(type)) {
            closeSocket();
            return {false,
                    QStringLiteral("netlink: the kernel did not list the present addresses and routes")};
        }
    }
    notifier_ = std::make_unique<QSocketNotifier>(channel_->descriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &NetworkEvents::readAvailable);
    return {true, {}};
}

bool NetworkEvents::requestDump(int type) {
    struct {
        nlmsghdr header;
        union {
            ifinfomsg link;
            ifaddrmsg address;
            rtmsg route;
        } body;
    } request{};
    size_t bodySize = sizeof(rtmsg);
    if (type == RTM_GETLINK)
        bodySize = sizeof(ifinfomsg);
    else if (type == RTM_GETADDR)
        bodySize = sizeof(ifaddrmsg);
    // Every family: AF_UNSPEC is 0 in each of the bodies.
    request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
    request.header.nlmsg_type = static_cast<quint16>(type);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    return channel_->send(&request, request.header.nlmsg_len);
}

bool NetworkEvents::dump(int type) {
    if (!requestDump(type))
        return false;
    const Deadline deadline = Deadline::in(kDumpLimit);
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        if (deadline.passed())
            return false;
        pollfd ready{channel_->descriptor(), POLLIN, 0};
        if (::poll(&ready, 1, deadline.pollTimeout()) < 0 && errno != EINTR)
            return false;
        const ssize_t got = channel_->receive(buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS)
                continue;
            return false;
        }
        const DumpPart part = receive(buffer, got);
        if (part != DumpPart::Going)
            return part == DumpPart::Done;
    }
}

NetworkEvents::DumpPart NetworkEvents::receive(const char *data, qsizetype size) {
    DumpPart part = DumpPart::Going;
    int left = int(size);
    for (auto *message = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        const auto *bytes = reinterpret_cast<const char *>(message);
        // A dump's messages are parts of a multi-part answer or its end; the dump asked for last carries
        // its sequence number. Everything else is an announcement.
        const bool dumpPart = (message->nlmsg_flags & NLM_F_MULTI) || message->nlmsg_type == NLMSG_DONE ||
                              message->nlmsg_type == NLMSG_ERROR;
        if (!dumpPart) {
            handle(bytes, qsizetype(message->nlmsg_len), true);
        } else if (message->nlmsg_seq != sequence_) {
            continue; // the rest of a dump that a later one replaced
        } else if (message->nlmsg_type == NLMSG_DONE) {
            part = DumpPart::Done;
        } else if (message->nlmsg_type == NLMSG_ERROR) {
            part = DumpPart::Failed;
        } else {
            handle(bytes, qsizetype(message->nlmsg_len), false);
        }
    }
    return part;
}

void NetworkEvents::readAvailable() {
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = channel_->receive(buffer, sizeof buffer);
        if (got >= 0) {
            const DumpPart part = receive(buffer, got);
            if (rereadStep_ >= 0 && part == DumpPart::Done)
                rereadNext();
            else if (rereadStep_ >= 0 && part == DumpPart::Failed)
                endReread(false);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOBUFS) {
            // More changes came than the queue held: what was lost is unknown, so the state is read anew,
            // one table after the other as the kernel sends them, and the whole lot counts as one change.
            // The loop is never held for it: the tables come in here like any announcement.
            state_.clear();
            rereadStep_ = -1;
            rereadNext();
            continue;
        }
        return; // EAGAIN: all read
    }
}

void NetworkEvents::rereadNext() {
    ++rereadStep_;
    if (rereadStep_ >= int(std::size(kDumpTypes))) {
        endReread(true);
        return;
    }
    if (!requestDump(kDumpTypes[rereadStep_])) {
        endReread(false);
        return;
    }
    rereadLimit_.start(kDumpLimit);
}

void NetworkEvents::endReread(bool read) {
    rereadStep_ = -1;
    rereadLimit_.stop();
    // Whatever still comes of the dump is the rest of one given up.
    ++sequence_;
    emit changed(read ? QStringLiteral("more changes than could be followed")
                      : QStringLiteral("more changes than could be followed, and no list of them"));
}

void NetworkEvents::handle(const char *data, qsizetype size, bool announce) {
    int left = int(size);
    for (auto *message = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
        QString reason;
        const quint16 type = message->nlmsg_type;
        if ((type == RTM_NEWLINK || type == RTM_DELLINK) &&
            message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            const auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
            if (type == RTM_DELLINK) {
                reason = state_.linkRemoved(link->ifi_index);
            } else {
                QByteArray name = attributes(message, sizeof(ifinfomsg)).value(IFLA_IFNAME);
                const qsizetype end = name.indexOf('\0');
                if (end >= 0)
                    name.truncate(end);
                const bool up = (link->ifi_flags & IFF_UP) && (link->ifi_flags & IFF_RUNNING);
                reason = state_.linkChanged(link->ifi_index, QString::fromLocal8Bit(name), up);
            }
        } else if ((type == RTM_NEWADDR || type == RTM_DELADDR) &&
                   message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            const auto *header = static_cast<const ifaddrmsg *>(NLMSG_DATA(message));
            const QHash<int, QByteArray> found = attributes(message, sizeof(ifaddrmsg));
            NetworkState::Address address;
            address.family = header->ifa_family;
            address.interfaceIndex = int(header->ifa_index);
            address.prefixLength = header->ifa_prefixlen;
            // On a point-to-point link IFA_ADDRESS is the peer's; IFA_LOCAL is always the host's own.
            address.bytes = found.value(IFA_LOCAL, found.value(IFA_ADDRESS));
            const quint32 flags = number(found.value(IFA_FLAGS), header->ifa_flags);
            address.tentative = flags & IFA_F_TENTATIVE;
            if (address.family == AF_INET || address.family == AF_INET6)
                reason = type == RTM_NEWADDR ? state_.addressAdded(address) : state_.addressRemoved(address);
        } else if ((type == RTM_NEWROUTE || type == RTM_DELROUTE) &&
                   message->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            const auto *header = static_cast<const rtmsg *>(NLMSG_DATA(message));
            const QHash<int, QByteArray> found = attributes(message, sizeof(rtmsg));
            const quint32 table = number(found.value(RTA_TABLE), header->rtm_table);
            if (header->rtm_dst_len == 0 && header->rtm_type == RTN_UNICAST && table == RT_TABLE_MAIN &&
                (header->rtm_family == AF_INET || header->rtm_family == AF_INET6)) {
                NetworkState::Route route;
                route.family = header->rtm_family;
                route.interfaceIndex = int(number(found.value(RTA_OIF)));
                route.gateway = found.value(RTA_GATEWAY);
                route.metric = number(found.value(RTA_PRIORITY));
                reason = type == RTM_NEWROUTE ? state_.defaultRouteAdded(route)
                                              : state_.defaultRouteRemoved(route);
            }
        }
        if (announce && !reason.isEmpty())
            emit changed(reason);
    }
}

} // namespace wanlog
