// Which announcements of the kernel count as a change, and when the changes bring a poll: both without
// netlink, the state fed as the kernel would feed it and the clock set by hand.
#include "core/network_polls.h"
#include "net/network_events.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace wanlog;

namespace {

QByteArray bytesOf(int family, const char *text) {
    QByteArray bytes(family == AF_INET ? 4 : 16, '\0');
    EXPECT_EQ(::inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

NetworkState::Address address(int family, const char *text, int index = 1, int prefix = 24,
                              bool tentative = false) {
    return {family, index, bytesOf(family, text), prefix, tentative};
}

NetworkState stateWithLo() {
    NetworkState state;
    state.linkChanged(1, QStringLiteral("lo"), true);
    state.linkChanged(2, QStringLiteral("eth0"), true);
    return state;
}

} // namespace

TEST(NetworkState, AnAddressCountsWhenItComesAndWhenItGoesNotWhenItIsAnnouncedAgain) {
    NetworkState state = stateWithLo();
    EXPECT_EQ(state.addressAdded(address(AF_INET, "192.0.2.5")), "address 192.0.2.5 added on lo");
    // The kernel announces a lifetime refresh (an IPv6 router advertisement) like a new address.
    EXPECT_EQ(state.addressAdded(address(AF_INET, "192.0.2.5")), "");
    EXPECT_EQ(state.addressAdded(address(AF_INET6, "2001:db8::5", 2, 64)),
              "address 2001:db8::5 added on eth0");
    EXPECT_EQ(state.addressAdded(address(AF_INET6, "2001:db8::5", 2, 64)), "");
    // The same address on another interface or with another prefix is another address.
    EXPECT_EQ(state.addressAdded(address(AF_INET, "192.0.2.5", 2)), "address 192.0.2.5 added on eth0");
    EXPECT_EQ(state.addressRemoved(address(AF_INET, "192.0.2.5")), "address 192.0.2.5 removed from lo");
    EXPECT_EQ(state.addressRemoved(address(AF_INET, "192.0.2.5")), "");
    EXPECT_EQ(state.addressAdded(address(AF_INET, "192.0.2.5")), "address 192.0.2.5 added on lo");
}

TEST(NetworkState, LinkLocalAddressesNeverCount) {
    NetworkState state = stateWithLo();
    const struct {
        int family;
        const char *text;
        bool linkLocal;
    } cases[] = {
        {AF_INET, "169.254.10.1", true}, {AF_INET, "169.255.0.1", false}, {AF_INET6, "fe80::1", true},
        {AF_INET6, "febf::1", true},     {AF_INET6, "fec0::1", false},    {AF_INET6, "2001:db8::1", false},
        {AF_INET, "192.0.2.1", false},
    };
    for (const auto &row : cases) {
        EXPECT_EQ(NetworkState::linkLocal(row.family, bytesOf(row.family, row.text)), row.linkLocal)
            << row.text;
        EXPECT_EQ(state.addressAdded(address(row.family, row.text, 2)).isEmpty(), row.linkLocal) << row.text;
        EXPECT_EQ(state.addressRemoved(address(row.family, row.text, 2)).isEmpty(), row.linkLocal)
            << row.text;
    }
}

TEST(NetworkState, ATentativeAddressCountsOnceItCanBeUsed) {
    NetworkState state = stateWithLo();
    EXPECT_EQ(state.addressAdded(address(AF_INET6, "2001:db8::7", 2, 64, true)), "");
    EXPECT_EQ(state.addressAdded(address(AF_INET6, "2001:db8::7", 2, 64)),
              "address 2001:db8::7 added on eth0");
    // Detection runs again (the link came back): the address is not usable meanwhile.
    EXPECT_EQ(state.addressAdded(address(AF_INET6, "2001:db8::7", 2, 64, true)),
              "address 2001:db8::7 removed from eth0");
}

TEST(NetworkState, ALinkCountsWhenItGoesUpOrDownNotForEveryAnnouncement) {
    NetworkState state;
    // What the first listing shows is no change; a link first seen up later is.
    EXPECT_EQ(state.linkChanged(2, QStringLiteral("eth0"), false), "");
    EXPECT_EQ(state.linkChanged(2, QStringLiteral("eth0"), false), "");
    EXPECT_EQ(state.linkChanged(2, QStringLiteral("eth0"), true), "link eth0 up");
    EXPECT_EQ(state.linkChanged(2, QStringLiteral("eth0"), true), "");
    EXPECT_EQ(state.linkChanged(2, QString(), false), "link eth0 down");
    EXPECT_EQ(state.linkChanged(3, QStringLiteral("ppp0"), true), "link ppp0 up");
    EXPECT_EQ(state.linkRemoved(3), "link ppp0 removed");
    EXPECT_EQ(state.linkRemoved(2), ""); // it was down already
}

TEST(NetworkState, ADefaultRouteCountsWhenItComesOrGoes) {
    NetworkState state = stateWithLo();
    const NetworkState::Route v4{AF_INET, 2, bytesOf(AF_INET, "192.0.2.1"), 0};
    const NetworkState::Route v6{AF_INET6, 2, bytesOf(AF_INET6, "fe80::1"), 1024};
    EXPECT_EQ(state.defaultRouteAdded(v4), "IPv4 default route via 192.0.2.1 on eth0 added");
    EXPECT_EQ(state.defaultRouteAdded(v4), "");
    EXPECT_EQ(state.defaultRouteAdded(v6), "IPv6 default route via fe80::1 on eth0 added");
    const NetworkState::Route other{AF_INET, 2, bytesOf(AF_INET, "192.0.2.254"), 0};
    EXPECT_EQ(state.defaultRouteAdded(other), "IPv4 default route via 192.0.2.254 on eth0 added");
    EXPECT_EQ(state.defaultRouteRemoved(v4), "IPv4 default route via 192.0.2.1 on eth0 removed");
    EXPECT_EQ(state.defaultRouteRemoved(v4), "");
    const NetworkState::Route pointToPoint{AF_INET, 1, {}, 0};
    EXPECT_EQ(state.defaultRouteAdded(pointToPoint), "IPv4 default route on lo added");
}

// Each row: what happens at which millisecond; the poll times that follow from it.
TEST(SettledPolls, ChangesSettleAndPollsKeepTheirDistance) {
    struct Step {
        char what; // c: change, s: poll starts (any poll), e: poll ends
        qint64 at;
    };
    const struct {
        const char *name;
        std::vector<Step> steps;
        qint64 until;
        std::vector<qint64> polls;
    } cases[] = {
        {"one change: a poll 2 s later", {{'c', 1000}}, 60000, {3000}},
        {"a burst: one poll 2 s after the last change",
         {{'c', 0}, {'c', 500}, {'c', 1000}, {'c', 1900}, {'c', 3500}},
         60000,
         {5500}},
        {"a second change soon after a poll waits for the 10 s gap",
         {{'c', 0}, {'c', 4000}},
         60000,
         {2000, 12000}},
        {"a change long after a poll settles only", {{'c', 0}, {'c', 30000}}, 60000, {2000, 32000}},
        {"a change during a poll: one poll after it",
         {{'c', 0}, {'s', 20000}, {'c', 20100}, {'c', 20200}, {'e', 25000}},
         60000,
         {2000, 25000}},
        {"a change during a poll that settles later",
         {{'c', 0}, {'s', 20000}, {'c', 20500}, {'e', 21000}},
         60000,
         {2000, 22500}},
        {"a poll that does not end holds the change", {{'s', 0}, {'c', 100}}, 60000, {}},
        {"no change, no poll", {{'s', 0}, {'e', 100}}, 60000, {}},
        {"a change that flaps every second: a poll every 10 s at most",
         {{'c', 0}, {'c', 2100}, {'c', 4200}, {'c', 6300}, {'c', 8400}, {'c', 10500}, {'c', 12600}},
         60000,
         {2000, 12500, 22500}},
    };
    for (const auto &row : cases) {
        SettledPolls rules;
        std::vector<qint64> polls;
        size_t next = 0;
        for (qint64 now = 0; now <= row.until; now += 100) {
            for (; next < row.steps.size() && row.steps[next].at <= now; ++next) {
                const Step &step = row.steps[next];
                if (step.what == 'c')
                    rules.changed(step.at, QStringLiteral("change at %1").arg(step.at));
                else if (step.what == 's')
                    rules.pollStarted();
                else
                    rules.pollEnded();
            }
            const auto due = rules.dueAt();
            if (due && *due <= now) {
                polls.push_back(now);
                rules.take(now);
                // The poll it brings is an ordinary poll, reported like any other; it ends at once here.
                rules.pollStarted();
                rules.pollEnded();
            }
        }
        EXPECT_EQ(polls, row.polls) << row.name;
    }
}

TEST(SettledPolls, ThePollNamesTheFirstChangeAndCountsTheRest) {
    SettledPolls rules;
    rules.changed(0, QStringLiteral("address 192.0.2.5 added on lo"));
    EXPECT_EQ(rules.take(2000), "address 192.0.2.5 added on lo");
    rules.changed(20000, QStringLiteral("link eth0 down"));
    rules.changed(20001, QStringLiteral("address 192.0.2.6 removed from eth0"));
    EXPECT_EQ(rules.take(22001), "link eth0 down and 1 more change");
    for (int i = 0; i < 80; ++i)
        rules.changed(30000 + i, QStringLiteral("address 192.0.2.%1 added on lo").arg(i));
    EXPECT_EQ(rules.take(40000), "address 192.0.2.0 added on lo and 79 more changes");
    EXPECT_FALSE(rules.dueAt());
}

// The timer's glue, with changes handed in as the kernel would announce them: changes while a poll runs
// bring no poll during it and one poll after it, which names them.
TEST(NetworkPolls, ChangesDuringAPollBringOnePollAfterIt) {
    auto events = std::make_unique<NetworkEvents>();
    NetworkEvents *kernel = events.get();
    qint64 now = 100000;
    NetworkPolls polls(std::move(events), [&now] { return now; });
    QStringList due;
    QObject::connect(&polls, &NetworkPolls::pollDue, [&due](const QString &reason) { due.append(reason); });

    polls.pollStarted();
    emit kernel->changed(QStringLiteral("address 192.0.2.5 added on lo"));
    emit kernel->changed(QStringLiteral("link lo up"));
    // Long settled: only the poll under way holds the next one back.
    now += 2 * SettledPolls::kShortestGapMs;
    EXPECT_FALSE(test::waitFor([&] { return !due.isEmpty(); }, 300)) << "a poll while one runs";

    polls.pollEnded();
    ASSERT_TRUE(test::waitFor([&] { return !due.isEmpty(); })) << "no poll after the one that ran";
    EXPECT_EQ(due, QStringList{"address 192.0.2.5 added on lo and 1 more change"});

    polls.pollStarted();
    polls.pollEnded();
    now += 2 * SettledPolls::kShortestGapMs;
    EXPECT_FALSE(test::waitFor([&] { return due.size() > 1; }, 300)) << "the changes were served once";
}
