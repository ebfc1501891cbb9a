#pragma once

#include "common/deadline.h"
#include "common/line_level.h"
#include "common/worker.h"
#include "notify/channel.h"
#include "notify/dns/retry.h"
#include "notify/dns/settings.h"
#include "notify/dns/state.h"
#include "notify/dns/updater.h"

#include <QObject>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace wanlog {

// The state file's name in its folder.
inline constexpr char kDnsStateFileName[] = "wanlog-dns.state";

// Seams for tests; a run takes the defaults.
struct DnsChannelOptions {
    // Where the retries are scheduled; the machine's monotonic clock when null.
    const MonotonicSource *time = nullptr;
    // Makes the protocol's updater; null makes the one the settings name. `stop` is set when a try under
    // way is to be given up.
    std::function<std::unique_ptr<DnsUpdater>(const DnsUpdateSettings &, const std::atomic<bool> *stop)>
        makeUpdater;
    // One try of one name: the lookup of the server, the request and its answer.
    std::chrono::milliseconds tryLimit{10000};
};

// [DNS]: keeps names on the address. Every change of the first answer line, and the first answer of a run
// for every name not known to hold it, makes each name due; a try runs on a worker thread of its own, one at
// a time, so neither the poll, the window, a reload nor a stop waits for a server. A passing failure is
// tried again as the retry policy says (a network change of the host makes it due at once), a final one
// not until the settings change. What the servers confirmed and refused is kept in the state file, so a
// restart sends nothing that is not needed and repeats no final failure.
class DnsChannel : public QObject, public Channel {
public:
    DnsChannel(ChannelContext context, DnsChannelOptions options = {});
    // Gives up a try under way; waits a moment for it, then leaves it behind.
    ~DnsChannel() override;

    KnownSection section() const override { return dnsUpdateSection(); }
    QString configure(const IniFile &ini, QStringList *warnings) override;
    bool active() const override { return settings_.has_value(); }
    void firstLineChanged(const QString &firstLine) override { take(firstLine); }
    void pollDone(bool answered, const QString &firstLine) noexcept override;
    void networkChanged() override;
    // Only a single poll waits for the tries: a running program's reload and stop never do.
    bool pending() const override;
    std::chrono::milliseconds pendingLimit() const override;
    bool settled() const override;
    ChannelStatus status() const override;

    const std::optional<DnsUpdateSettings> &settings() const { return settings_; }
    const DnsRetryPolicy &policy() const { return policy_; }
    QString statePath() const { return statePath_; }

private:
    struct Mailbox;

    void take(const QString &address);
    void loadState();
    void saveState();
    void schedule();
    void startTry(const QString &name);
    void tryDone(const QString &name, const QString &address, const DnsUpdateOutcome &outcome,
                 std::chrono::milliseconds took);
    void statusChanged();
    // A try left to start in a single poll: due and not tried yet in this run.
    QStringList dueNow() const;

    DnsChannelOptions options_;
    const MonotonicSource &time_;
    std::optional<DnsUpdateSettings> settings_;
    QByteArray fingerprint_;
    QString statePath_;
    bool stateLoaded_ = false;
    bool stateProblemSaid_ = false;
    DnsUpdateState state_;
    DnsRetryPolicy policy_;
    QTimer wake_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<DnsUpdater> updater_;
    std::shared_ptr<Mailbox> mailbox_;
    std::unique_ptr<Worker> worker_;
    QString tryName_;
    QString address_;
    QString notAddress_; // the answer that was no address, said once
    QSet<QString> failingSaid_;
    QSet<QString> triedThisRun_;
};

} // namespace wanlog
