#pragma once

#include "common/deadline.h"
#include "notify/dns/readback.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace wanlog {

// The first read-back goes at once after a confirmed update, the next this long after it, and each further
// one twice as long as the wait before, up to the limit: a hidden primary answers at once, a secondary once
// the zone's change has reached it.
inline constexpr std::chrono::seconds kDnsFirstCheck{2};
inline constexpr std::chrono::seconds kDefaultDnsCheckWait{300};
inline constexpr std::chrono::seconds kShortestDnsCheckWait{10};
inline constexpr std::chrono::seconds kLongestDnsCheckWait{24 * 3600};
// Between changes, the record is checked once an interval; the only wake-up that the checks add while all
// is well.
inline constexpr std::chrono::seconds kDefaultDnsCheckInterval{3600};
inline constexpr std::chrono::seconds kShortestDnsCheckInterval{10};
inline constexpr std::chrono::seconds kLongestDnsCheckInterval{7 * 24 * 3600};
// How often an update that a name server does not show is sent again before the name is reported as not
// taking it.
inline constexpr int kDnsResends = 2;

// What one name server answered in a round of the read-back.
struct DnsServerReadBack {
    QString server; // as the round named it
    DnsReadBack answer;
};

// "203.0.113.4", "203.0.113.4, 203.0.113.5", "no address", "NXDOMAIN", or the reason no answer came.
QString dnsReadBackText(const DnsReadBack &answer);

// What the read-back found, for the channel to say and act on. Every event is said once.
struct DnsReadBackEvent {
    enum class Kind {
        // Every name server answers the address: "confirmed by <servers> name servers <after> s after the
        // update".
        Confirmed,
        // At the limit, name servers in `answers` still answer another address (those that gave no answer
        // at all are in `answers` too); when `updateAgain`, the update is to be sent again (the `resend`th
        // time) and the check begins anew once it is confirmed.
        Disagrees,
        // At the limit after the last resend, the name servers in `answers` still answer another address: the
        // name does not take the update. Nothing more is sent or asked for this address.
        NotTaken,
        // At the limit, the name servers in `answers` gave no answer at all, and the rest answer the address.
        // Sending the update again would not make them answer, so nothing is sent.
        Unanswered,
        // A check between changes found the record holding another address (the one server asked is in
        // `answers`): "DNS: <name> answered <answer> instead of <address>; updated again". The update is to
        // be
        // sent again.
        Drifted,
    };
    Kind kind = Kind::Confirmed;
    QString name;
    QString address;               // what the name should hold
    int servers = 0;               // how many name servers the check asked
    std::chrono::seconds after{0}; // from the update to the answer that settled it
    QList<DnsServerReadBack> answers;
    bool updateAgain = false;
    int resend = 0;
};

// When each name's name servers are asked whether it holds the address a server or provider confirmed, and
// what their answers mean. Time comes from the monotonic source it is given (so a clock step moves no
// check), and nothing here waits or wakes: the channel asks due() when nextWakeUp() has come, asks the
// servers of each round, and hands their answers to answered().
class DnsReadBackPolicy {
public:
    struct Timing {
        std::chrono::seconds wait = kDefaultDnsCheckWait;         // CheckWait
        std::chrono::seconds interval = kDefaultDnsCheckInterval; // CheckInterval; zero: no drift checks
        int resends = kDnsResends; // zero for a single run, which sends nothing again
    };
    enum class Phase {
        Idle,            // never confirmed, or forgotten
        Checking,        // rounds until every server answers the address or the limit passes
        Confirmed,       // every server answered it
        PartlyConfirmed, // the rest answered it; some never answered at all
        UpdateAgain,     // the update is to be sent again: waiting for its confirmation
        NotTaken,        // still wrong after the resends: nothing more until another update
    };
    // One round of questions: each server is asked for the name's record of the type.
    struct Round {
        QString name;
        QString address;
        DnsRecordType type = DnsRecordType::A;
        QStringList servers;
        bool drift = false; // a check between changes, to one server
    };

    explicit DnsReadBackPolicy(Timing timing, const MonotonicSource &time = MonotonicSource::system());

    // The server or provider confirmed that the name holds `address`; its name servers (at least one; with
    // none nothing is checked) are asked from kDnsFirstCheck on, replacing any check under way. After a
    // resend that the policy asked for, the count of resends goes on; after any other update it starts again.
    void updated(const QString &name, const QString &address, const QStringList &servers);
    // The name is no longer kept (its settings changed, or it was taken out).
    void forget(const QString &name);

    // The rounds whose time has come, in the order the names were first updated.
    QList<Round> due() const;
    // The answers of a round's servers. A round that a newer update has replaced changes nothing.
    void answered(const Round &round, const QList<DnsServerReadBack> &answers);
    // The earliest time a round becomes due; nothing while no round is pending and drift checks are off or
    // no name is settled, so the caller sets no timer.
    std::optional<MonotonicClock::time_point> nextWakeUp() const;
    // What happened since the last call, in order.
    QList<DnsReadBackEvent> takeEvents();

    Phase phase(const QString &name) const;

private:
    struct Server {
        QString name;
        bool holds = false;
        DnsReadBack last;
    };
    struct Entry {
        QString address;
        DnsRecordType type = DnsRecordType::A;
        Phase phase = Phase::Idle;
        QList<Server> servers;
        MonotonicClock::time_point updatedAt;
        MonotonicClock::time_point nextAt; // the next round: of the check, or the drift check once settled
        std::chrono::seconds wait{0};      // before the round after the next
        bool lastRound = false;            // the next round is the one at the limit
        int resends = 0;
        bool resendAsked = false; // UpdateAgain for a resend (the count goes on), not for a drift
        int driftServer = 0;      // the server the next drift check asks
        int order = 0;
    };

    void settle(Entry &entry, const QString &name, Phase phase);
    void endOfLimit(Entry &entry, const QString &name);
    std::optional<MonotonicClock::time_point> firstDrift() const;

    Timing timing_;
    const MonotonicSource &time_;
    QMap<QString, Entry> entries_;
    QList<DnsReadBackEvent> events_;
    int nextOrder_ = 0;
};

} // namespace wanlog
