#include "notify/dns/readback_policy.h"

#include "net/http_client.h"

#include <algorithm>
#include <vector>

namespace wanlog {

namespace {

using std::chrono::seconds;

// The address as the read-back writes it, so "2001:DB8::7" and "2001:db8:0::7" are the same address.
QString canonical(const QString &address, DnsRecordType *type) {
    switch (addressFamily(address.trimmed())) {
    case IpFamily::V4:
        *type = DnsRecordType::A;
        return canonicalAddress(address.trimmed());
    case IpFamily::V6:
        *type = DnsRecordType::Aaaa;
        return canonicalAddress(address.trimmed());
    case IpFamily::Any:
        break;
    }
    *type = address.contains(u':') ? DnsRecordType::Aaaa : DnsRecordType::A;
    return address.trimmed();
}

bool holds(const DnsReadBack &answer, const QString &address) {
    return answer.answered && answer.addresses == QStringList{address};
}

seconds roundedSeconds(MonotonicClock::duration d) {
    return seconds((std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000);
}

} // namespace

QString dnsReadBackText(const DnsReadBack &answer) {
    if (!answer.answered)
        return answer.error.isEmpty() ? QStringLiteral("no answer") : answer.error;
    if (!answer.addresses.isEmpty())
        return answer.addresses.join(QStringLiteral(", "));
    return answer.rcode == 3 ? QStringLiteral("NXDOMAIN") : QStringLiteral("no address");
}

DnsReadBackPolicy::DnsReadBackPolicy(Timing timing, const MonotonicSource &time)
    : timing_(timing), time_(time) {}

void DnsReadBackPolicy::updated(const QString &name, const QString &address, const QStringList &servers) {
    auto it = entries_.find(name);
    if (it == entries_.end())
        it = entries_.insert(name, Entry{});
    Entry &entry = *it;
    if (entry.phase == Phase::Idle && entry.servers.isEmpty())
        entry.order = nextOrder_++;
    DnsRecordType type = DnsRecordType::A;
    const QString written = canonical(address, &type);
    const bool resend = entry.phase == Phase::UpdateAgain && entry.resendAsked && entry.address == written;
    entry.address = written;
    entry.type = type;
    entry.resends = resend ? entry.resends : 0;
    entry.resendAsked = false;
    entry.servers.clear();
    for (const QString &server : servers) {
        if (!server.isEmpty() && std::none_of(entry.servers.begin(), entry.servers.end(),
                                              [&](const Server &s) { return s.name == server; }))
            entry.servers.append(Server{server, false, {}});
    }
    if (entry.servers.isEmpty()) {
        entry.phase = Phase::Idle;
        return;
    }
    entry.phase = Phase::Checking;
    entry.updatedAt = time_.now();
    // At once: a server that took the update itself (a hidden primary, BIND asked directly) shows it now.
    entry.nextAt = entry.updatedAt;
    entry.wait = kDnsFirstCheck;
    entry.lastRound = false;
    if (entry.lastRound)
        entry.nextAt = entry.updatedAt + timing_.wait;
    entry.driftServer = 0;
}

void DnsReadBackPolicy::forget(const QString &name) {
    entries_.remove(name);
}

QList<DnsReadBackPolicy::Round> DnsReadBackPolicy::due() const {
    const auto now = time_.now();
    std::vector<std::pair<int, Round>> rounds;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const Entry &entry = *it;
        if (entry.nextAt > now)
            continue;
        Round round{it.key(), entry.address, entry.type, {}, false};
        if (entry.phase == Phase::Checking) {
            for (const Server &server : entry.servers)
                if (!server.holds)
                    round.servers.append(server.name);
        } else if ((entry.phase == Phase::Confirmed || entry.phase == Phase::PartlyConfirmed) &&
                   timing_.interval.count() > 0) {
            round.drift = true;
            round.servers.append(entry.servers.at(entry.driftServer % entry.servers.size()).name);
        } else {
            continue;
        }
        rounds.emplace_back(entry.order, round);
    }
    std::sort(rounds.begin(), rounds.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<Round> result;
    for (const auto &[order, round] : rounds)
        result.append(round);
    return result;
}

void DnsReadBackPolicy::answered(const Round &round, const QList<DnsServerReadBack> &answers) {
    const auto it = entries_.find(round.name);
    if (it == entries_.end())
        return;
    Entry &entry = *it;
    DnsRecordType type = DnsRecordType::A;
    if (canonical(round.address, &type) != entry.address)
        return;
    const auto now = time_.now();
    if (round.drift) {
        if (entry.phase != Phase::Confirmed && entry.phase != Phase::PartlyConfirmed)
            return;
        entry.driftServer = (entry.driftServer + 1) % int(entry.servers.size());
        entry.nextAt += timing_.interval;
        if (entry.nextAt <= now)
            entry.nextAt = now + timing_.interval;
        for (const DnsServerReadBack &answer : answers) {
            // No answer says nothing about the record; the next check asks the next server.
            if (!answer.answer.answered || holds(answer.answer, entry.address))
                continue;
            DnsReadBackEvent event;
            event.kind = DnsReadBackEvent::Kind::Drifted;
            event.name = round.name;
            event.address = entry.address;
            event.servers = 1;
            event.after = roundedSeconds(now - entry.updatedAt);
            event.answers = {answer};
            event.updateAgain = true;
            events_.append(event);
            entry.phase = Phase::UpdateAgain;
            entry.resendAsked = false;
            return;
        }
        return;
    }
    if (entry.phase != Phase::Checking)
        return;
    for (const DnsServerReadBack &answer : answers) {
        for (Server &server : entry.servers) {
            if (server.name != answer.server || server.holds)
                continue;
            server.last = answer.answer;
            server.holds = holds(answer.answer, entry.address);
        }
    }
    if (std::all_of(entry.servers.begin(), entry.servers.end(), [](const Server &s) { return s.holds; })) {
        DnsReadBackEvent event;
        event.kind = DnsReadBackEvent::Kind::Confirmed;
        event.name = round.name;
        event.address = entry.address;
        event.servers = int(entry.servers.size());
        event.after = roundedSeconds(now - entry.updatedAt);
        events_.append(event);
        settle(entry, round.name, Phase::Confirmed);
        return;
    }
    if (entry.lastRound) {
        endOfLimit(entry, round.name);
        return;
    }
    // The next round after the doubled wait, counted from when this one was due, and the one at the limit
    // last.
    const auto limitAt = entry.updatedAt + timing_.wait;
    entry.nextAt += entry.wait;
    entry.wait *= 2;
    if (entry.nextAt >= limitAt) {
        entry.nextAt = limitAt;
        entry.lastRound = true;
    }
}

void DnsReadBackPolicy::endOfLimit(Entry &entry, const QString &name) {
    DnsReadBackEvent event;
    event.name = name;
    event.address = entry.address;
    event.servers = int(entry.servers.size());
    event.after = roundedSeconds(time_.now() - entry.updatedAt);
    bool other = false;
    for (const Server &server : entry.servers) {
        if (server.holds)
            continue;
        event.answers.append(DnsServerReadBack{server.name, server.last});
        other = other || server.last.answered;
    }
    if (!other) {
        event.kind = DnsReadBackEvent::Kind::Unanswered;
        events_.append(event);
        settle(entry, name, Phase::PartlyConfirmed);
        return;
    }
    if (entry.resends < timing_.resends) {
        ++entry.resends;
        event.kind = DnsReadBackEvent::Kind::Disagrees;
        event.updateAgain = true;
        event.resend = entry.resends;
        events_.append(event);
        entry.phase = Phase::UpdateAgain;
        entry.resendAsked = true;
        return;
    }
    event.kind = DnsReadBackEvent::Kind::NotTaken;
    events_.append(event);
    entry.phase = Phase::NotTaken;
}

void DnsReadBackPolicy::settle(Entry &entry, const QString &name, Phase phase) {
    entry.phase = phase;
    if (timing_.interval.count() == 0)
        return;
    // Every settled name is checked at the same wake-up, so the idle service wakes once an interval, not
    // once per name.
    const auto now = time_.now();
    std::optional<MonotonicClock::time_point> shared;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it.key() == name || (it->phase != Phase::Confirmed && it->phase != Phase::PartlyConfirmed) ||
            it->nextAt <= now)
            continue;
        if (!shared || it->nextAt < *shared)
            shared = it->nextAt;
    }
    entry.nextAt = shared ? *shared : now + timing_.interval;
}

std::optional<MonotonicClock::time_point> DnsReadBackPolicy::nextWakeUp() const {
    std::optional<MonotonicClock::time_point> earliest;
    for (const Entry &entry : entries_) {
        const bool pending = entry.phase == Phase::Checking ||
                             ((entry.phase == Phase::Confirmed || entry.phase == Phase::PartlyConfirmed) &&
                              timing_.interval.count() > 0);
        if (pending && (!earliest || entry.nextAt < *earliest))
            earliest = entry.nextAt;
    }
    return earliest;
}

QList<DnsReadBackEvent> DnsReadBackPolicy::takeEvents() {
    QList<DnsReadBackEvent> events;
    events.swap(events_);
    return events;
}

DnsReadBackPolicy::Phase DnsReadBackPolicy::phase(const QString &name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? Phase::Idle : it->phase;
}

} // namespace wanlog
