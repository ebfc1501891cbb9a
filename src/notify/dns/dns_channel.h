#pragma once

#include "common/deadline.h"
#include "common/line_level.h"
#include "common/worker.h"
#include "notify/channel.h"
#include "notify/dns/readback.h"
#include "notify/dns/readback_policy.h"
#include "notify/dns/retry.h"
#include "notify/dns/settings.h"
#include "notify/dns/state.h"
#include "notify/dns/updater.h"

#include <QMap>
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
    // One question of the read-back to one name server, and finding a zone's name servers.
    std::chrono::milliseconds queryLimit{5000};
    std::chrono::milliseconds findLimit{10000};
    // The resolvers that find a zone's name servers ("127.0.0.1:5353"); the host's when empty.
    QStringList resolvers;
};

// [DNS]: keeps names on the address. Every change of the first answer line, and the first answer of a run
// for every name not known to hold it, makes each name due; a try runs on a worker thread of its own, one at
// a time, so neither the poll, the window, a reload nor a stop waits for a server. A passing failure is
// tried again as the retry policy says (a network change of the host makes it due at once), a final one
// not until the settings change. What the servers confirmed and refused is kept in the state file, so a
// restart sends nothing that is not needed and repeats no final failure. Once the server confirmed (and at
// a start for a name known to hold the address), the zone's own name servers are asked whether the name
// answers the address, as the read-back policy says; an update they do not show is sent again, and a record
// changed behind the program's back is found by the check once an interval and mended.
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
    const DnsReadBackPolicy *readBack() const { return readBack_.get(); }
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
    // The read-back of a name that the server confirmed (or that a start found known to hold it).
    void startCheck(const QString &name, const QString &address, bool atStart);
    // Runs `work` on the worker, which the channel's stop gives up; false when no thread could be had.
    bool runOnWorker(std::function<void()> work);
    void startFind(const QString &name);
    void findDone(const QString &name, const DnsNameServersFound &found);
    void startRound(const DnsReadBackPolicy::Round &round);
    void roundDone(const DnsReadBackPolicy::Round &round, const QList<DnsServerReadBack> &answers);
    void readBackEvents();
    // The name servers asked for a name, as the round names them, with their addresses.
    std::vector<DnsNameServer> serversOf(const QString &name) const;
    bool checking(const QString &name) const;
    ChannelStatus readBackStatus() const;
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

    std::unique_ptr<DnsReadBackPolicy> readBack_;
    // The zone's name servers of each name, once found; the servers of CheckServers need no finding.
    QMap<QString, std::vector<DnsNameServer>> servers_;
    // Names whose read-back waits for their name servers to be found, with the address to check.
    QMap<QString, QString> toFind_;
    // Why a name's name servers could not be found: its record is not checked.
    QMap<QString, QString> notFound_;
    // Names whose check began at a start, not after an update.
    QSet<QString> checkAtStart_;
    // What the read-back last found of each name.
    QMap<QString, DnsReadBackEvent> found_;
    // Names the read-back leaves alone: a proxied Cloudflare record, or one not updated in this run.
    QSet<QString> unchecked_;
};

} // namespace wanlog
