#include "cli/service_notify.h"

#include "common/deadline.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wanlog {

ServiceNotifier::ServiceNotifier(const Busy *busy) : busy_(busy) {
    lastBeatMs_.store(monotonicMs());
    watchdog_ = watchdogAsked(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    if (watchdog_.count() > 0)
        feeder_ = std::thread([this] { feed(); });
}

std::chrono::microseconds ServiceNotifier::watchdogAsked(const char *usec, const char *pid, pid_t ownPid) {
    const auto number = [](const char *text, auto &value) {
        const char *end = text + std::strlen(text);
        const auto [last, error] = std::from_chars(text, end, value);
        return error == std::errc() && last == end && last != text;
    };
    unsigned long long micros = 0;
    if (!usec || !number(usec, micros) || micros == 0 ||
        micros > std::uint64_t(std::chrono::microseconds::max().count()))
        return std::chrono::microseconds(0);
    // A watchdog meant for another process of the same environment (the shell that started this one).
    long long owner = 0;
    if (pid && (!number(pid, owner) || owner != ownPid))
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(micros);
}

ServiceNotifier::~ServiceNotifier() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable())
        feeder_.join();
}

namespace {

// systemd shows one line; an answer of several lines is joined, and nothing in it may end the message.
QByteArray statusLine(const QString &text) {
    QString line = text.simplified();
    return QByteArrayLiteral("STATUS=") + line.toUtf8();
}

// The service manager's protocol is one datagram to the socket NOTIFY_SOCKET names, a path or, after '@',
// an abstract name. Written here rather than taken from libsystemd, which would bring five libraries more
// (libcap, libgcrypt, libgpg-error, liblz4, liblzma) to be loaded and relocated at every start for it.
void notify(const QByteArray &message) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@'))
        return;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if (length < 2 || length > sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // A path is read up to its end; an abstract name is exactly as long as given.
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    while (::sendto(fd, message.constData(), std::size_t(message.size()), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr *>(&address),
                    std::min<socklen_t>(size, sizeof address)) < 0 &&
           errno == EINTR) {
    }
    ::close(fd);
}

} // namespace

void ServiceNotifier::ready(const QString &status) {
    if (readySaid_)
        return;
    readySaid_ = true;
    notify(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void ServiceNotifier::reloading() {
    notify(QByteArrayLiteral("RELOADING=1"));
}

void ServiceNotifier::readyAgain(const QString &status) {
    readySaid_ = true;
    notify(QByteArrayLiteral("READY=1\n") + statusLine(status));
}

void ServiceNotifier::status(const QString &text) {
    notify(statusLine(text));
}

void ServiceNotifier::beat() {
    lastBeatMs_.store(monotonicMs());
}

std::chrono::milliseconds ServiceNotifier::beatInterval() const {
    // A quarter of the watchdog's time, so a beat or two may come late without starving it.
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
    return std::clamp(quarter, std::chrono::milliseconds(100), std::chrono::milliseconds(5000));
}

bool ServiceNotifier::fed(const Look &look) {
    const bool beating = look.nowMs - look.lastBeatMs < look.staleMs;
    const bool callWithinLimit = look.busyWith && look.nowMs - look.callStartMs < look.callLimit.count();
    return beating || look.progressed || callWithinLimit;
}

void ServiceNotifier::feed() {
    const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 4);
    unsigned long seenCalls = busy_ ? busy_->calls() : 0;
    Look look;
    look.staleMs = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2).count();
    look.callStartMs = monotonicMs();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        look.nowMs = monotonicMs();
        look.lastBeatMs = lastBeatMs_.load();
        look.busyWith = busy_ ? busy_->what() : nullptr;
        look.callLimit = busy_ ? busy_->limit() : std::chrono::milliseconds(0);
        const unsigned long calls = busy_ ? busy_->calls() : 0;
        // A call begun since the last look is progress in itself, and its own time starts now.
        look.progressed = calls != seenCalls;
        if (look.progressed) {
            seenCalls = calls;
            look.callStartMs = look.nowMs;
        }
        if (fed(look))
            notify(QByteArrayLiteral("WATCHDOG=1"));
    }
}

} // namespace wanlog
