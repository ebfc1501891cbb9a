#pragma once

#include "common/deadline.h"
#include "net/network_events.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace wanlog {

// When a change of the network should bring a poll: once the changes have settled, and not so often that
// a flapping link makes the endpoints' owners the victims of it. Times are milliseconds of a monotonic clock
// that the caller reads, so the rules can be checked without waiting.
class SettledPolls {
public:
    // A link that comes up brings its address, its routes and often a second address within a second or two.
    static constexpr qint64 kSettleMs = 2000;
    // The shortest interval the configuration allows is the most a change may ask of an endpoint.
    static constexpr qint64 kShortestGapMs = 10000;

    void changed(qint64 now, const QString &reason);
    void pollStarted() { polling_ = true; }
    void pollEnded() { polling_ = false; }
    // When the poll for the changes so far is due; none while nothing waits or a poll runs (the changes
    // during a poll are served by one poll after it).
    std::optional<qint64> dueAt() const;
    // The changes are being served by a poll that starts now; says what they were, in one line.
    QString take(qint64 now);

private:
    bool waiting_ = false;
    bool polling_ = false;
    qint64 lastChange_ = 0;
    std::optional<qint64> lastPoll_;
    QString firstReason_;
    int changes_ = 0;
};

// The kernel's announcements turned into polls: listens on the event loop of the thread that opens it, and
// sets a timer only while a change waits for its poll.
class NetworkPolls : public QObject {
    Q_OBJECT
public:
    // Listens to `events` (a listener of the kernel's own when null), which it keeps; `clock` gives
    // monotonic milliseconds.
    explicit NetworkPolls(std::unique_ptr<NetworkEvents> events = nullptr,
                          std::function<qint64()> clock = monotonicMs);

    // Starts listening. Throws std::runtime_error, whose message says why, when the kernel's announcements
    // cannot be had.
    void open();

    // Every poll, whatever started it, is reported here.
    void pollStarted();
    void pollEnded();

signals:
    // A poll is due for the changes in `reason` ("address 192.0.2.5 added on lo").
    void pollDue(const QString &reason);

private:
    void changed(const QString &reason);
    void schedule();
    void fire();

    std::function<qint64()> clock_;
    std::unique_ptr<NetworkEvents> events_;
    SettledPolls rules_;
    QTimer timer_;
};

} // namespace wanlog
