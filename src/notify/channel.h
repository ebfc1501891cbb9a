#pragma once

#include "common/busy.h"
#include "common/line_level.h"
#include "net/http_client.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace wanlog {

class Clock;
class IniFile;

// How a channel stands, for whoever watches it: the service's status line and the window.
struct ChannelStatus {
    QString line;  // English, as the status line of "systemctl status" shows it ("DNS: confirmed")
    QString shown; // in the language of the process, as the window shows it; empty: the channel shows none
};

// A section of the configuration file and the keys that Wanlog knows in it.
struct KnownSection {
    QString name;
    QStringList keys;    // as the manual spells them
    bool anyKey = false; // every key name counts ([Link])
};

// What the monitor lends the channels it owns. Every member may be left empty: a channel that is only
// configured (the configuration check) never reaches them.
struct ChannelContext {
    // An activity line, as the user reads it in the window or on standard output, with the weight its
    // maker gives it (the journal's priority; the window shows every line alike).
    std::function<void(const QString &, LineLevel)> appendLine;
    // What the channel did with a change, in plain words; null keeps the channel as quiet as ever.
    std::function<void(const QString &)> trace;
    // The HTTP request of a channel that speaks HTTP, through the monitor's client (or a test's stand-in).
    std::function<HttpResult(const HttpRequest &)> fetch;
    // Whether that client can speak https (OpenSSL 3 could be loaded): a channel whose secret travels in
    // the request stays off without it.
    bool tlsAvailable = false;
    // Trusted roots in place of the system's bundle, as the monitor's client has them, for a channel that
    // needs a client of its own (other time limits, requests off the monitor's thread); empty: the system's.
    QString caFile;
    // Runs a handler that the event loop calls later, so whatever it throws reaches the monitor.
    std::function<void(const std::function<void()> &)> guarded;
    // Called when work a channel still had after the poll (pending()) is done.
    std::function<void()> workDone;
    // Where a blocking call names itself while it lasts, so a stop that cannot wait can say what held it.
    Busy *busy = nullptr;
    // Set when the program is to stop: a channel that waits gives up at once, so the rest of the change is
    // still done before the end.
    const std::atomic<bool> *cancel = nullptr;
    // Told what a stop gave up while it was still busy ("the database").
    std::function<void(const QString &)> gaveUp;
    // Called when a channel's status() changed between polls (a try came back).
    std::function<void()> statusChanged;
    // The time of day the user reads; the system's when null.
    const Clock *clock = nullptr;
    // Where a channel keeps what must outlast a run: the service's state folder, otherwise beside the daily
    // files.
    QString stateFolder;
    // A run of one poll (--once): a channel that retries makes one try and no more, and counts it as work
    // left over until it is done.
    bool singlePoll = false;
    // What this run calls itself towards a peer that tells its clients apart by name (the MQTT client
    // identifier): the same at every start, another for every other run on the host.
    QString clientId;
};

// One way a change of the address is passed on. A channel reads its own section of the configuration, says
// in the start-up report whether it is armed, and acts on the changes the monitor hands it.
class Channel {
public:
    explicit Channel(ChannelContext context) : context_(std::move(context)) {}
    virtual ~Channel() = default;
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // The section it reads and every key in it, for the configuration check.
    virtual KnownSection section() const = 0;
    // Reads the section. Returns the start-up report line, empty while the channel is off; with `warnings`,
    // every value that falls back or is clamped and every reason the channel stays off is named there. The
    // line never carries a user name, password, token or statement.
    virtual QString configure(const IniFile &ini, QStringList *warnings) = 0;
    // Whether configure() armed it.
    virtual bool active() const = 0;

    // Before each poll: what the previous change left open is closed.
    virtual void beforePoll() {}
    // The whole answer differs from the previous one. A channel reports its own failures here as its own
    // activity line and returns, so the channels after it still hear of the change.
    virtual void answerChanged(const QString & /*answer*/) {}
    // The first line of the answer (the address) differs from the previous one. Unlike answerChanged(), a
    // failure here may be thrown, and then it ends the change: the channels after this one and the daily
    // line are skipped, and the monitor's guard writes the message as its "E: " line. The launch does so
    // when its program cannot be started ("E: Failed to execute …"), so no daily line records an address
    // that the program never heard of; the next change tries again.
    virtual void firstLineChanged(const QString & /*firstLine*/) {}
    // Every poll that asked the endpoints ends here, after the channels heard of its change, also when a
    // failed launch cut the change short: `answered` when an endpoint delivered the answer, whose first line
    // is `firstLine`. Must not throw, and must not wait: the next poll, a stop and the window may not.
    virtual void pollDone(bool /*answered*/, const QString & /*firstLine*/) noexcept {}
    // Work left over after the poll returned (a broker still to hear from, a program still running).
    virtual bool pending() const { return false; }
    // The longest a single poll should wait for that work; zero leaves it to the run.
    virtual std::chrono::milliseconds pendingLimit() const { return std::chrono::milliseconds(0); }
    // The host's network changed (an address, a link, a route): a channel that waits to try again may try
    // now.
    virtual void networkChanged() {}
    // Whether the latest change has reached everything it is meant for, as far as the channel can tell; a
    // single poll's exit status says so.
    virtual bool settled() const { return true; }
    // How the channel stands now; empty while it has nothing to show.
    virtual ChannelStatus status() const { return {}; }

protected:
    // Whether any key of its section holds a value. A section whose keys are all empty or absent (the
    // packaged example) is a channel deliberately left off, which a check need not warn about.
    bool anyKeySet(const IniFile &ini) const;
    void appendLine(const QString &text, LineLevel level) const;
    void trace(const QString &text) const;
    bool tracing() const { return bool(context_.trace); }
    const ChannelContext &context() const { return context_; }

private:
    ChannelContext context_;
};

using ChannelList = std::vector<std::unique_ptr<Channel>>;

// What a busy scope around one request of the HTTP client brings as its limit: the client's own total
// limit. A program's start and the daily file's write have no limit of their own; they are quicker than
// a request by far and bring this one too.
inline constexpr std::chrono::seconds kRequestLimit{HttpClientOptions::kTotalTimeoutSeconds};

} // namespace wanlog
