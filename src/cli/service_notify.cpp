#include "cli/service_notify.h"

#include "cli/watchdog_feed.h"
#include "common/deadline.h"
#include "common/system_error.h"
#include "common/text_util.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace wanlog {

ServiceNotifier::ServiceNotifier(const Busy *busy, Warn warn) : busy_(busy), warn_(std::move(warn)) {
    const Asked asked = watchdogAsked(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    if (!asked.refused.isEmpty() && warn_)
        warn_(asked.refused);
    watchdog_ = asked.interval;
    if (watchdog_.count() > 0)
        feeder_ = std::make_unique<Worker>("wanlog-watchdog",
                                           [this](const Worker::Control &control) { feed(control); });
}

ServiceNotifier::Asked ServiceNotifier::watchdogAsked(const char *usec, const char *pid, pid_t ownPid) {
    // A watchdog meant for another process of the same environment (the shell that started this one) is
    // none of this one's business, whatever its time.
    if (pid) {
        const char *end = pid + std::strlen(pid);
        long long owner = 0;
        const auto [last, error] = std::from_chars(pid, end, owner);
        if (error != std::errc() || last != end || last == pid || owner != ownPid)
            return {};
    }
    if (!usec)
        return {};
    // Outside text: shown with its controls escaped and cut short.
    QString shown = escapeControls(QString::fromUtf8(usec));
    if (shown.size() > 40)
        shown = shown.left(40) + QStringLiteral("...");
    const char *end = usec + std::strlen(usec);
    unsigned long long micros = 0;
    const auto [last, error] = std::from_chars(usec, end, micros);
    const bool digits =
        last == end && last != usec && (error == std::errc() || error == std::errc::result_out_of_range);
    if (!digits)
        return {
            std::chrono::microseconds(0),
            QStringLiteral("WATCHDOG_USEC=%1 is no number of microseconds; the watchdog is off").arg(shown)};
    if (error != std::errc() || micros < std::uint64_t(kShortestWatchdog.count()) ||
        micros > std::uint64_t(kLongestWatchdog.count()))
        return {
            std::chrono::microseconds(0),
            QStringLiteral("WATCHDOG_USEC=%1 is outside 100 ms to 1 day; the watchdog is off").arg(shown)};
    return {std::chrono::microseconds(micros), {}};
}

std::chrono::milliseconds ServiceNotifier::feedInterval(std::chrono::microseconds watchdog) {
    const auto taken = std::clamp(watchdog, kShortestWatchdog, kLongestWatchdog);
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(taken / 4);
    return std::clamp(quarter, std::chrono::milliseconds(25), std::chrono::milliseconds(5000));
}

ServiceNotifier::~ServiceNotifier() {
    if (feeder_)
        feeder_->stop(Deadline::never());
}

namespace {

// systemd shows one line; an answer of several lines is joined, and nothing in it may end the message.
QByteArray statusLine(const QString &text) {
    QString line = text.simplified();
    return QByteArrayLiteral("STATUS=") + line.toUtf8();
}

} // namespace

// The service manager's protocol is one datagram to the socket NOTIFY_SOCKET names, a path or, after '@',
// an abstract name. Written here rather than taken from libsystemd, which would bring five libraries more
// (libcap, libgcrypt, libgpg-error, liblz4, liblzma) to be loaded and relocated at every start for it.
// Sent without waiting: a socket that nobody reads (its queue full) must hold up neither a poll, a reload
// nor a stop, so what does not fit is dropped, as a watchdog feed that comes too late would be anyway.
void ServiceNotifier::notify(const QByteArray &message) {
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
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return;
    // A path is read up to its end; an abstract name is exactly as long as given.
    const auto size = socklen_t(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
    ssize_t sent = -1;
    do {
        sent =
            ::sendto(fd, message.constData(), std::size_t(message.size()), MSG_NOSIGNAL | MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr *>(&address), std::min<socklen_t>(size, sizeof address));
    } while (sent < 0 && errno == EINTR);
    const int error = sent < 0 ? errno : 0;
    ::close(fd);
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS)
        return;
    if (dropped_.fetch_add(1) == 0 && warn_)
        warn_(QStringLiteral("the service manager's notification socket %1 takes no more messages (%2); "
                             "those it has no room for are dropped")
                  .arg(escapeControls(QString::fromUtf8(name)), systemErrorText(error)));
}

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
    lastBeat_.store(MonotonicClock::now());
}

void ServiceNotifier::feed(const Worker::Control &control) {
    const auto period = feedInterval(watchdog_);
    WatchdogFeed rule(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2),
                      MonotonicClock::now(), busy_ ? busy_->calls() : 0);
    for (;;) {
        if (control.waitForStop(Deadline::in(period)))
            return;
        WatchdogFeed::Look look;
        look.now = MonotonicClock::now();
        look.lastBeat = lastBeat_.load();
        look.busyWith = busy_ ? busy_->what() : nullptr;
        look.callLimit = busy_ ? busy_->limit() : std::chrono::milliseconds(0);
        // After the name: a scope counts its call before it names it.
        look.calls = busy_ ? busy_->calls() : 0;
        if (rule.fed(look))
            notify(QByteArrayLiteral("WATCHDOG=1"));
    }
}

} // namespace wanlog
