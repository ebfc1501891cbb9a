// When a name's name servers are asked whether it holds the address an update confirmed, and what their
// answers mean: the doubling waits up to the limit, a record that does not show the update sent again at
// most twice, the checks between changes, and no wake-up while nothing is due. Time from a test clock.
#include "notify/dns/readback_policy.h"

#include <gtest/gtest.h>

using namespace wanlog;
using namespace std::chrono_literals;

namespace {

using Kind = DnsReadBackEvent::Kind;
using Phase = DnsReadBackPolicy::Phase;

// Monotonic time that a test sets.
class TestTime final : public MonotonicSource {
public:
    MonotonicClock::time_point now() const override { return at; }
    MonotonicClock::time_point at = MonotonicClock::time_point(1000h);
};

DnsReadBack holding(const QStringList &addresses, int rcode = 0) {
    DnsReadBack answer;
    answer.answered = true;
    answer.addresses = addresses;
    answer.rcode = rcode;
    return answer;
}

DnsReadBack silent(const QString &server) {
    DnsReadBack answer;
    answer.error = QStringLiteral("no answer from %1 within the time limit of 5 s").arg(server);
    return answer;
}

// Each server of the round answers as `answerOf` says.
QList<DnsServerReadBack> answers(const DnsReadBackPolicy::Round &round,
                                 const std::function<DnsReadBack(const QString &)> &answerOf) {
    QList<DnsServerReadBack> result;
    for (const QString &server : round.servers)
        result.append({server, answerOf(server)});
    return result;
}

// The seconds after the update at which the rounds come, until the policy ends its check, every server
// answering as `answerOf` says; the servers of each round in `asked`.
std::vector<int> roundsUntilSettled(DnsReadBackPolicy &policy, TestTime &time,
                                    const std::function<DnsReadBack(const QString &)> &answerOf,
                                    std::vector<QStringList> *asked = nullptr) {
    const auto start = time.at;
    std::vector<int> offsets;
    while (policy.phase("home.example.net") == Phase::Checking) {
        const auto wake = policy.nextWakeUp();
        if (!wake || offsets.size() > 50)
            break;
        // Nothing is due a moment before its time.
        time.at = *wake - 1ms;
        EXPECT_TRUE(policy.due().isEmpty());
        time.at = *wake;
        const QList<DnsReadBackPolicy::Round> due = policy.due();
        EXPECT_EQ(due.size(), 1);
        if (due.isEmpty())
            break;
        offsets.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(time.at - start).count()));
        if (asked)
            asked->push_back(due.front().servers);
        EXPECT_FALSE(due.front().drift);
        policy.answered(due.front(), answers(due.front(), answerOf));
    }
    return offsets;
}

const QStringList kServers{"ns1.example.net", "ns2.example.net"};

} // namespace

TEST(DnsReadBackPolicy, AsksAtOnceThenWaitsDoubleFromTwoSecondsUpToTheLimit) {
    const struct {
        std::chrono::seconds wait;
        std::vector<int> offsets;
    } cases[] = {
        {300s, {0, 2, 6, 14, 30, 62, 126, 254, 300}},
        {10s, {0, 2, 6, 10}},
        {14s, {0, 2, 6, 14}},
        {60s, {0, 2, 6, 14, 30, 60}},
    };
    for (const auto &c : cases) {
        TestTime time;
        DnsReadBackPolicy policy({c.wait, 3600s, 2}, time);
        EXPECT_FALSE(policy.nextWakeUp());
        policy.updated("home.example.net", "198.51.100.7", kServers);
        EXPECT_EQ(policy.phase("home.example.net"), Phase::Checking);
        // ns1 takes the change at the third round; ns2 never does. Only a server that does not hold the
        // address yet is asked again.
        int round = 0;
        std::vector<QStringList> asked;
        const auto offsets = roundsUntilSettled(
            policy, time,
            [&](const QString &server) {
                if (server == "ns1.example.net")
                    ++round;
                return server == "ns1.example.net" && round >= 3 ? holding({"198.51.100.7"})
                                                                 : holding({"203.0.113.4"});
            },
            &asked);
        EXPECT_EQ(offsets, c.offsets) << c.wait.count();
        ASSERT_GE(asked.size(), 3u);
        EXPECT_EQ(asked[2], kServers);
        if (asked.size() > 3) {
            EXPECT_EQ(asked[3], QStringList{"ns2.example.net"});
        }
        // At the limit: ns2 is named once with its answer, and the update is to be sent again.
        const QList<DnsReadBackEvent> events = policy.takeEvents();
        ASSERT_EQ(events.size(), 1) << c.wait.count();
        EXPECT_EQ(events[0].kind, Kind::Disagrees);
        EXPECT_TRUE(events[0].updateAgain);
        EXPECT_EQ(events[0].resend, 1);
        EXPECT_EQ(events[0].servers, 2);
        EXPECT_EQ(events[0].after, c.wait);
        ASSERT_EQ(events[0].answers.size(), 1);
        EXPECT_EQ(events[0].answers[0].server, "ns2.example.net");
        EXPECT_EQ(dnsReadBackText(events[0].answers[0].answer), "203.0.113.4");
        EXPECT_EQ(policy.phase("home.example.net"), Phase::UpdateAgain);
        // Waiting for the update to be sent again: no round, no wake-up.
        EXPECT_FALSE(policy.nextWakeUp());
        EXPECT_TRUE(policy.takeEvents().isEmpty());
    }
}

TEST(DnsReadBackPolicy, ConfirmedWhenEveryServerAnswersTheAddress) {
    TestTime time;
    const auto start = time.at;
    DnsReadBackPolicy policy({300s, 3600s, 2}, time);
    policy.updated("home.example.net", "2001:DB8:0::7", kServers);
    // The first round at once.
    QList<DnsReadBackPolicy::Round> due = policy.due();
    ASSERT_EQ(due.size(), 1);
    // The address as a name server writes it, and the record type it lives in.
    EXPECT_EQ(due[0].address, "2001:db8::7");
    EXPECT_EQ(due[0].type, DnsRecordType::Aaaa);
    EXPECT_EQ(due[0].servers, kServers);
    // ns2 has not seen the change yet; an answer with the address among others does not hold it either.
    policy.answered(due[0], {{"ns1.example.net", holding({"2001:db8::7"})},
                             {"ns2.example.net", holding({"2001:db8::6", "2001:db8::7"})}});
    EXPECT_TRUE(policy.takeEvents().isEmpty());
    EXPECT_EQ(policy.nextWakeUp(), start + 2s);
    // The answers of the second round come in a little after it was due.
    time.at = start + 2s;
    due = policy.due();
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].servers, QStringList{"ns2.example.net"});
    time.at = start + 2s + 800ms;
    // A late answer of ns1 from a slower path changes nothing: it showed the address once, and the
    // update has reached it.
    policy.answered(due[0], {{"ns2.example.net", holding({"2001:db8::7"})},
                             {"ns1.example.net", holding({"2001:db8::6"})}});
    const QList<DnsReadBackEvent> events = policy.takeEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, Kind::Confirmed);
    EXPECT_EQ(events[0].name, "home.example.net");
    EXPECT_EQ(events[0].servers, 2);
    EXPECT_EQ(events[0].after, 3s);
    EXPECT_FALSE(events[0].updateAgain);
    EXPECT_EQ(policy.phase("home.example.net"), Phase::Confirmed);
    // Now only the check between changes is to come.
    EXPECT_EQ(policy.nextWakeUp(), start + 2s + 800ms + 3600s);
}

TEST(DnsReadBackPolicy, SentAgainAtMostTwiceThenTheNameDoesNotTakeTheUpdate) {
    const auto wrong = [](const QString &) { return holding({"203.0.113.4"}); };
    const struct {
        int resends;
        std::vector<Kind> kinds; // of the events at each limit
    } cases[] = {
        {2, {Kind::Disagrees, Kind::Disagrees, Kind::NotTaken}},
        // A single run sends nothing again.
        {0, {Kind::NotTaken}},
    };
    for (const auto &c : cases) {
        TestTime time;
        DnsReadBackPolicy policy({10s, 3600s, c.resends}, time);
        std::vector<Kind> kinds;
        for (int update = 0; update < 5; ++update) {
            policy.updated("home.example.net", "198.51.100.7", kServers);
            roundsUntilSettled(policy, time, wrong);
            const QList<DnsReadBackEvent> events = policy.takeEvents();
            ASSERT_EQ(events.size(), 1);
            kinds.push_back(events[0].kind);
            EXPECT_EQ(events[0].answers.size(), 2);
            if (events[0].kind == Kind::Disagrees) {
                EXPECT_EQ(events[0].resend, int(kinds.size()));
            }
            if (!events[0].updateAgain)
                break;
        }
        EXPECT_EQ(kinds, c.kinds) << c.resends;
        EXPECT_EQ(policy.phase("home.example.net"), Phase::NotTaken);
        // Nothing more is asked for this address: no drift check of a name known to be wrong.
        EXPECT_FALSE(policy.nextWakeUp());
        time.at += 10h;
        EXPECT_TRUE(policy.due().isEmpty());
    }

    // The count belongs to one address: a new update (not one the policy asked for) starts it again.
    TestTime time;
    DnsReadBackPolicy policy({10s, 3600s, 2}, time);
    policy.updated("home.example.net", "198.51.100.7", kServers);
    roundsUntilSettled(policy, time, wrong);
    ASSERT_EQ(policy.takeEvents().value(0).resend, 1);
    policy.updated("home.example.net", "198.51.100.8", kServers);
    roundsUntilSettled(policy, time, wrong);
    const QList<DnsReadBackEvent> events = policy.takeEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, Kind::Disagrees);
    EXPECT_EQ(events[0].resend, 1);
}

TEST(DnsReadBackPolicy, AServerThatNeverAnswersIsNamedAndNothingIsSentAgain) {
    TestTime time;
    DnsReadBackPolicy policy({10s, 3600s, 2}, time);
    policy.updated("home.example.net", "198.51.100.7", kServers);
    roundsUntilSettled(policy, time, [](const QString &server) {
        return server == "ns1.example.net" ? holding({"198.51.100.7"}) : silent(server);
    });
    const QList<DnsReadBackEvent> events = policy.takeEvents();
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].kind, Kind::Unanswered);
    EXPECT_FALSE(events[0].updateAgain);
    ASSERT_EQ(events[0].answers.size(), 1);
    EXPECT_EQ(events[0].answers[0].server, "ns2.example.net");
    EXPECT_TRUE(dnsReadBackText(events[0].answers[0].answer).contains("no answer from ns2.example.net"));
    EXPECT_EQ(policy.phase("home.example.net"), Phase::PartlyConfirmed);
    // The record is still watched between changes.
    EXPECT_TRUE(policy.nextWakeUp());
}

TEST(DnsReadBackPolicy, BetweenChangesOneQuestionAnIntervalFindsADriftedRecord) {
    TestTime time;
    const auto start = time.at;
    DnsReadBackPolicy policy({300s, 3600s, 2}, time);
    policy.updated("home.example.net", "198.51.100.7", kServers);
    roundsUntilSettled(policy, time, [](const QString &) { return holding({"198.51.100.7"}); });
    ASSERT_EQ(policy.takeEvents().value(0).kind, Kind::Confirmed);
    const auto confirmed = start;
    ASSERT_EQ(time.at, confirmed);

    // A second name confirmed later is checked at the same wake-up: one an interval, not one per name.
    time.at = confirmed + 100s;
    policy.updated("www.example.net", "198.51.100.7", {"ns1.example.net"});
    time.at += 2s;
    const QList<DnsReadBackPolicy::Round> first = policy.due();
    ASSERT_EQ(first.size(), 1);
    policy.answered(first[0], {{"ns1.example.net", holding({"198.51.100.7"})}});
    ASSERT_EQ(policy.takeEvents().size(), 1);
    EXPECT_EQ(policy.nextWakeUp(), confirmed + 3600s);

    // Idle in between: nothing is due.
    time.at = confirmed + 3599s;
    EXPECT_TRUE(policy.due().isEmpty());
    // At the interval: one question per name, to one server each, taken in turn.
    time.at = confirmed + 3600s;
    QList<DnsReadBackPolicy::Round> drift = policy.due();
    ASSERT_EQ(drift.size(), 2);
    EXPECT_EQ(drift[0].name, "home.example.net");
    EXPECT_TRUE(drift[0].drift);
    EXPECT_EQ(drift[0].servers, QStringList{"ns1.example.net"});
    EXPECT_EQ(drift[1].name, "www.example.net");
    for (const auto &round : drift)
        policy.answered(round, answers(round, [](const QString &) { return holding({"198.51.100.7"}); }));
    EXPECT_TRUE(policy.takeEvents().isEmpty());
    EXPECT_EQ(policy.nextWakeUp(), confirmed + 7200s);

    // An hour later ns2 is asked, and gives no answer: that says nothing about the record.
    time.at = confirmed + 7200s;
    drift = policy.due();
    ASSERT_EQ(drift.size(), 2);
    EXPECT_EQ(drift[0].servers, QStringList{"ns2.example.net"});
    policy.answered(drift[0], {{"ns2.example.net", silent("ns2.example.net")}});
    policy.answered(drift[1], answers(drift[1], [](const QString &) { return holding({"198.51.100.7"}); }));
    EXPECT_TRUE(policy.takeEvents().isEmpty());

    // The record was changed behind the program's back: found, said, and to be updated again.
    time.at = confirmed + 10800s;
    drift = policy.due();
    ASSERT_EQ(drift.size(), 2);
    EXPECT_EQ(drift[0].servers, QStringList{"ns1.example.net"});
    policy.answered(drift[0], {{"ns1.example.net", holding({"203.0.113.4"})}});
    const QList<DnsReadBackEvent> events = policy.takeEvents();
    ASSERT_EQ(events.size(), 1);
    const DnsReadBackEvent &event = events[0];
    EXPECT_EQ(event.kind, Kind::Drifted);
    EXPECT_TRUE(event.updateAgain);
    ASSERT_EQ(event.answers.size(), 1);
    EXPECT_EQ(QStringLiteral("DNS: %1 answered %2 instead of %3; updated again")
                  .arg(event.name, dnsReadBackText(event.answers[0].answer), event.address),
              "DNS: home.example.net answered 203.0.113.4 instead of 198.51.100.7; updated again");
    EXPECT_EQ(policy.phase("home.example.net"), Phase::UpdateAgain);
    // The other name keeps its interval; the drifted one waits for its update.
    EXPECT_EQ(policy.nextWakeUp(), confirmed + 10800s);
    policy.answered(drift[1], answers(drift[1], [](const QString &) { return holding({"198.51.100.7"}); }));
    EXPECT_EQ(policy.nextWakeUp(), confirmed + 14400s);

    // Once the update is confirmed again, its check starts anew, and resends count from nothing.
    policy.updated("home.example.net", "198.51.100.7", kServers);
    EXPECT_EQ(policy.phase("home.example.net"), Phase::Checking);
    EXPECT_EQ(policy.nextWakeUp(), time.at);

    // A record that is gone is a drift too.
    TestTime other;
    DnsReadBackPolicy gone({10s, 60s, 2}, other);
    gone.updated("home.example.net", "198.51.100.7", {"ns1.example.net"});
    roundsUntilSettled(gone, other, [](const QString &) { return holding({"198.51.100.7"}); });
    gone.takeEvents();
    other.at += 60s;
    const QList<DnsReadBackPolicy::Round> round = gone.due();
    ASSERT_EQ(round.size(), 1);
    gone.answered(round[0], {{"ns1.example.net", holding({}, 3)}});
    const QList<DnsReadBackEvent> goneEvents = gone.takeEvents();
    ASSERT_EQ(goneEvents.size(), 1);
    EXPECT_EQ(goneEvents[0].kind, Kind::Drifted);
    EXPECT_EQ(dnsReadBackText(goneEvents[0].answers[0].answer), "NXDOMAIN");
}

TEST(DnsReadBackPolicy, NothingIsDueWhileIdle) {
    TestTime time;
    // Drift checks off: once confirmed, no wake-up at all.
    DnsReadBackPolicy off({300s, 0s, 2}, time);
    EXPECT_FALSE(off.nextWakeUp());
    off.updated("home.example.net", "198.51.100.7", kServers);
    roundsUntilSettled(off, time, [](const QString &) { return holding({"198.51.100.7"}); });
    ASSERT_EQ(off.takeEvents().size(), 1);
    EXPECT_FALSE(off.nextWakeUp());
    time.at += 100h;
    EXPECT_TRUE(off.due().isEmpty());

    // No servers to ask: nothing is checked; a forgotten name is gone with its rounds.
    DnsReadBackPolicy policy({300s, 3600s, 2}, time);
    policy.updated("home.example.net", "198.51.100.7", {});
    EXPECT_EQ(policy.phase("home.example.net"), Phase::Idle);
    EXPECT_FALSE(policy.nextWakeUp());
    policy.updated("home.example.net", "198.51.100.7", kServers);
    EXPECT_TRUE(policy.nextWakeUp());
    policy.forget("home.example.net");
    EXPECT_FALSE(policy.nextWakeUp());
    EXPECT_EQ(policy.phase("home.example.net"), Phase::Idle);
}

TEST(DnsReadBackPolicy, AnswersOfAReplacedCheckChangeNothing) {
    TestTime time;
    const auto start = time.at;
    DnsReadBackPolicy policy({300s, 3600s, 2}, time);
    policy.updated("home.example.net", "198.51.100.7", kServers);
    const QList<DnsReadBackPolicy::Round> old = policy.due();
    ASSERT_EQ(old.size(), 1);
    // A new address is confirmed while the old round is under way.
    time.at = start + 1s;
    policy.updated("home.example.net", "198.51.100.8", kServers);
    policy.answered(old[0], answers(old[0], [](const QString &) { return holding({"198.51.100.7"}); }));
    EXPECT_TRUE(policy.takeEvents().isEmpty());
    EXPECT_EQ(policy.phase("home.example.net"), Phase::Checking);
    EXPECT_EQ(policy.nextWakeUp(), start + 1s);
    // A drift round's answer is no check round's either.
    DnsReadBackPolicy::Round round = policy.due().value(0);
    round.drift = true;
    policy.answered(round, answers(round, [](const QString &) { return holding({"203.0.113.4"}); }));
    EXPECT_TRUE(policy.takeEvents().isEmpty());
    EXPECT_EQ(policy.phase("home.example.net"), Phase::Checking);
}
