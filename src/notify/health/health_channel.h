#pragma once

#include "common/worker.h"
#include "notify/channel.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace wanlog {

// [Health]: the addresses a monitoring service waits on, so that it raises the alarm when the pings stop.
struct HealthSettings {
    QString url;     // pinged after every poll that got an answer
    QString failUrl; // pinged after a poll in which no endpoint answered; empty: no failure ping
};

// The address a ping goes to: every "$IP$" replaced by the first answer line, percent-encoded so that
// nothing in the answer can end the path or start another parameter.
QString healthPingUrl(const QString &configured, const QString &firstLine);

// A ping address as it may be shown: the check's identifier stands in its path or query and is its
// password, so everything after the host reads "*****", and so does the password of a user part
// ("https://hc-ping.com/*****"). Without "scheme://" in front, everything after a colon reads "*****"
// ("http:*****"), and so does a word with neither a colon nor a slash: it may be the identifier alone.
QString maskHealthUrl(const QString &url);

// The line that begins a failing streak, in the language of the process; a warning.
QString pingFailedLine(const QString &reason);

// A GET after every poll to the address a monitoring service watches (healthchecks.io, an Uptime Kuma push
// monitor): the service alarms when the pings stop. The ping runs on a thread of its own with a time limit
// and no retry, so a silent service never holds the poll, the channels, the window or a stop (the ping is a
// Worker: one that does not end in time is left behind, and the stop names it); the next poll
// pings again, while one that is still under way is not joined by another. A failing streak is one activity
// line when it begins and one when the pings work again.
class HealthChannel : public QObject, public Channel {
public:
    using Channel::Channel;
    // Gives up a ping still under way and waits for its thread, which sees that within a second, also
    // inside a name lookup that gets no answer; one that has not ended by kStopWait is left behind.
    ~HealthChannel() override;

    // No ping takes longer than this, a name lookup and a TLS handshake included.
    static constexpr long kLimitSeconds = 10;
    // How long the end of the channel waits for a ping it gave up.
    static constexpr std::chrono::milliseconds kStopWait{2000};

    KnownSection section() const override;
    QString configure(const IniFile &ini, QStringList *warnings) override;
    bool active() const override { return !Settings.url.isEmpty(); }
    void pollDone(bool answered, const QString &firstLine) noexcept override;
    // A ping under way is work left over, so a single poll waits for it as it waits for a broker.
    bool pending() const override { return inFlight_; }

    const HealthSettings &settings() const { return Settings; }

private:
    void sendPing(const QString &configured, const QString &firstLine);
    void pingDone(const QString &configured, const QString &url, const HttpResult &result);
    // What the ping's thread shares with the channel, which may be gone before a ping left behind ends.
    struct Shared {
        std::atomic<bool> cancel{false};
        std::mutex mutex;
        HealthChannel *owner = nullptr; // null once the channel is gone: the result goes nowhere
        // The stop cut the ping short, inside the lookup of this host (empty: after it).
        std::optional<QString> cutShort;
    };

    HealthSettings Settings;
    bool inFlight_ = false;
    bool failing_ = false;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<Worker> worker_;
};

} // namespace wanlog
