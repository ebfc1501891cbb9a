// Cloudflare's API v4 against a loopback stand-in written from its documentation: the calls as the API
// receives them, the record changed in its content alone, the ids kept so that a change costs one request,
// and every answer of the API read into what it means for the name.
#include "common/ini_file.h"
#include "notify/dns/cloudflare.h"
#include "notify/dns/settings.h"
#include "tests/support/cloudflare_api.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/loopback.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

using namespace wanlog;
using namespace std::chrono_literals;
using test::CloudflareApi;
using Reply = test::ScriptedHttpServer::Reply;
using R = DnsUpdateResult;

namespace {

const QByteArray kToken = "Wq3xTeSt-T0ken_0123456789abcdefghijklmn";
const QString kName = QStringLiteral("home.example.net");

class Peers {
public:
    void SetUp() {
        api = std::make_unique<CloudflareApi>(kToken);
        ASSERT_NE(silent.port(), 0);
    }
    void TearDown() { api.reset(); }

    std::unique_ptr<CloudflareApi> api;
    test::SilentPort silent;
};

test::ForAllTests<Peers> peers;

CloudflareOptions options(const QString &server = peers->api->url()) {
    CloudflareOptions o;
    o.server = server;
    o.token = QString::fromLatin1(kToken);
    o.limit = 20s;
    o.http.connectTimeoutSeconds = 3;
    o.http.receiveTimeoutSeconds = 3;
    o.http.totalTimeoutSeconds = 5;
    return o;
}

void expectNoToken(const DnsUpdateOutcome &outcome) {
    for (const QString &text : {outcome.reason, outcome.answer, outcome.memo})
        EXPECT_FALSE(text.contains(QString::fromLatin1(kToken))) << text.toStdString();
}

// Every request carries the token in its Authorization line and nowhere else.
void expectTokenOnlyAsBearer() {
    for (const CloudflareApi::Call &call : peers->api->calls()) {
        EXPECT_EQ(call.authorization, "Bearer " + kToken) << call.target.toStdString();
        EXPECT_EQ(call.head.count(kToken), 1) << call.head.toStdString();
        EXPECT_FALSE(call.body.contains(kToken));
    }
}

QStringList requestLines() {
    QStringList lines;
    for (const CloudflareApi::Call &call : peers->api->calls())
        lines.append(QString::fromUtf8(call.method + ' ' + call.target));
    return lines;
}

// A zone example.net with the name's A record as a user made it: proxied, its own TTL and a comment.
struct Zone {
    QString zoneId;
    QString recordId;
};

Zone freshZone(const QString &type = QStringLiteral("A"),
               const QString &content = QStringLiteral("192.0.2.1")) {
    peers->api->clear();
    Zone zone;
    zone.zoneId = peers->api->addZone("example.net");
    zone.recordId =
        peers->api->addRecord({{}, zone.zoneId, type, kName, content, 300, true, "router at home"});
    return zone;
}

} // namespace

TEST(DnsUpdateCloudflare, AChangeIsOnePatchOfTheContentAloneAndLeavesTheRestAsTheUserMadeIt) {
    const Zone zone = freshZone();
    // An A record of another name and an AAAA record of this one are no business of an IPv4 change.
    const QString other =
        peers->api->addRecord({{}, zone.zoneId, "A", "www.example.net", "192.0.2.50", 1, true, {}});
    const QString six = peers->api->addRecord({{}, zone.zoneId, "AAAA", kName, "2001:db8::1", 1, false, {}});
    CloudflareUpdater updater(options());

    const DnsUpdateOutcome outcome = updater.update(kName, "192.0.2.7");

    EXPECT_EQ(outcome.result, R::Confirmed) << outcome.reason.toStdString();
    EXPECT_EQ(requestLines(),
              QStringList({"GET /zones?name=home.example.net", "GET /zones?name=example.net",
                           "GET /zones/" + zone.zoneId + "/dns_records?type=A&name=home.example.net",
                           "PATCH /zones/" + zone.zoneId + "/dns_records/" + zone.recordId}));
    const QList<CloudflareApi::Call> calls = peers->api->calls();
    ASSERT_EQ(calls.size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(calls[i].body.isEmpty());
        EXPECT_TRUE(calls[i].contentType.isEmpty());
    }
    EXPECT_EQ(calls[3].body, R"({"content":"192.0.2.7"})");
    EXPECT_EQ(calls[3].contentType, "application/json");
    expectTokenOnlyAsBearer();
    const auto record = peers->api->record(zone.recordId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->content, "192.0.2.7");
    EXPECT_TRUE(record->proxied);
    EXPECT_EQ(record->ttl, 300);
    EXPECT_EQ(record->comment, "router at home");
    EXPECT_EQ(peers->api->record(other)->content, "192.0.2.50");
    EXPECT_EQ(peers->api->record(six)->content, "2001:db8::1");
    EXPECT_EQ(outcome.memo, "example.net/" + zone.zoneId + "/A/" + zone.recordId);
    // DNS answers the proxy's addresses for it: the read-back is to leave it alone.
    EXPECT_TRUE(outcome.proxied);
    // The verbose run sees each request and what it got.
    EXPECT_TRUE(QRegularExpression("^GET /zones\\?name=home.example.net: HTTP 200, \\d+ ms; "
                                   "GET /zones\\?name=example.net: HTTP 200, \\d+ ms; "
                                   "GET /dns_records\\?type=A&name=home.example.net: HTTP 200, \\d+ ms; "
                                   "PATCH /dns_records/" +
                                   zone.recordId.left(8) + "…: HTTP 200, \\d+ ms$")
                    .match(outcome.answer)
                    .hasMatch())
        << outcome.answer.toStdString();
    expectNoToken(outcome);

    // The next change with the record as it was left costs exactly one request, the PATCH.
    peers->api->forgetCalls();
    const DnsUpdateOutcome next = updater.update(kName, "192.0.2.8");
    EXPECT_EQ(next.result, R::Confirmed) << next.reason.toStdString();
    EXPECT_EQ(requestLines(), QStringList({"PATCH /zones/" + zone.zoneId + "/dns_records/" + zone.recordId}));
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "192.0.2.8");

    // So does the first change after a restart that kept the memo.
    peers->api->forgetCalls();
    CloudflareUpdater restarted(options());
    restarted.recall(kName, outcome.memo);
    EXPECT_EQ(restarted.update(kName, "192.0.2.9").result, R::Confirmed);
    EXPECT_EQ(requestLines(), QStringList({"PATCH /zones/" + zone.zoneId + "/dns_records/" + zone.recordId}));
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "192.0.2.9");
    EXPECT_TRUE(peers->api->record(zone.recordId)->proxied);
    EXPECT_EQ(peers->api->record(zone.recordId)->ttl, 300);
}

TEST(DnsUpdateCloudflare, AnIpv6AddressKeepsTheAaaaRecordAndLeavesTheAAlone) {
    const Zone zone = freshZone("AAAA", "2001:db8::1");
    const QString a = peers->api->addRecord({{}, zone.zoneId, "A", kName, "192.0.2.1", 1, false, {}});
    CloudflareUpdater updater(options());

    const DnsUpdateOutcome outcome = updater.update(kName, "2001:db8::7");
    EXPECT_EQ(outcome.result, R::Confirmed) << outcome.reason.toStdString();
    EXPECT_TRUE(
        requestLines().contains("GET /zones/" + zone.zoneId + "/dns_records?type=AAAA&name=home.example.net"))
        << requestLines().join('\n').toStdString();
    EXPECT_EQ(peers->api->calls().last().body, R"({"content":"2001:db8::7"})");
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "2001:db8::7");
    EXPECT_EQ(peers->api->record(a)->content, "192.0.2.1");
    EXPECT_TRUE(outcome.memo.contains("/AAAA/"));

    // The id kept for the AAAA record is never used for an IPv4 address: that one is looked up.
    peers->api->forgetCalls();
    EXPECT_EQ(updater.update(kName, "192.0.2.7").result, R::Confirmed);
    EXPECT_EQ(peers->api->record(a)->content, "192.0.2.7");
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "2001:db8::7");
    EXPECT_EQ(requestLines(),
              QStringList({"GET /zones/" + zone.zoneId + "/dns_records?type=A&name=home.example.net",
                           "PATCH /zones/" + zone.zoneId + "/dns_records/" + a}));
    expectTokenOnlyAsBearer();
}

TEST(DnsUpdateCloudflare, ARecordThatHoldsTheAddressIsConfirmedWithoutAWrite) {
    const struct {
        const char *held;
        const char *address;
    } cases[] = {{"192.0.2.7", "192.0.2.7"},
                 {"2001:db8::7", "2001:db8::7"},
                 // The same address in another spelling is the same address.
                 {"2001:0db8:0000::0007", "2001:db8::7"}};
    for (const auto &c : cases) {
        const Zone zone = freshZone(QString::fromLatin1(c.address).contains(':') ? "AAAA" : "A", c.held);
        const DnsUpdateOutcome outcome = CloudflareUpdater(options()).update(kName, c.address);
        EXPECT_EQ(outcome.result, R::Confirmed) << c.held << ": " << outcome.reason.toStdString();
        EXPECT_TRUE(outcome.reason.contains("already holds")) << outcome.reason.toStdString();
        for (const CloudflareApi::Call &call : peers->api->calls())
            EXPECT_EQ(call.method, "GET") << c.held << ": " << call.target.toStdString();
        EXPECT_EQ(peers->api->record(zone.recordId)->content, c.held);
        EXPECT_FALSE(outcome.memo.isEmpty());
    }
}

TEST(DnsUpdateCloudflare, ANameWithoutARecordGetsOneNotProxiedWithTheTtlSet) {
    const struct {
        int ttl;
        const char *address;
        const char *body;
    } cases[] = {
        {kCloudflareAutomaticTtl, "192.0.2.7",
         R"({"content":"192.0.2.7","name":"home.example.net","proxied":false,"ttl":1,"type":"A"})"},
        {300, "2001:db8::7",
         R"({"content":"2001:db8::7","name":"home.example.net","proxied":false,"ttl":300,"type":"AAAA"})"},
    };
    for (const auto &c : cases) {
        peers->api->clear();
        const QString zoneId = peers->api->addZone("example.net");
        // A record of the other type is not the one asked for.
        peers->api->addRecord({{},
                               zoneId,
                               QString(c.address).contains(':') ? "A" : "AAAA",
                               kName,
                               QString(c.address).contains(':') ? "192.0.2.1" : "2001:db8::1",
                               1,
                               false,
                               {}});
        CloudflareOptions o = options();
        o.ttl = c.ttl;
        CloudflareUpdater updater(o);

        const DnsUpdateOutcome outcome = updater.update(kName, c.address);

        EXPECT_EQ(outcome.result, R::Confirmed) << outcome.reason.toStdString();
        EXPECT_TRUE(outcome.reason.contains("created")) << outcome.reason.toStdString();
        EXPECT_FALSE(outcome.proxied);
        const CloudflareApi::Call last = peers->api->calls().last();
        EXPECT_EQ(last.method + ' ' + last.target, "POST /zones/" + zoneId.toLatin1() + "/dns_records");
        EXPECT_EQ(last.body, c.body);
        EXPECT_EQ(last.contentType, "application/json");
        const QList<CloudflareApi::Record> records = peers->api->records();
        ASSERT_EQ(records.size(), 2);
        EXPECT_EQ(records.last().content, c.address);
        EXPECT_EQ(records.last().ttl, c.ttl);
        EXPECT_FALSE(records.last().proxied);
        expectTokenOnlyAsBearer();

        // The record made is the one changed next, with the PATCH alone.
        peers->api->forgetCalls();
        const QString next = QString(c.address).contains(':') ? "2001:db8::8" : "192.0.2.8";
        EXPECT_EQ(updater.update(kName, next).result, R::Confirmed);
        EXPECT_EQ(requestLines(),
                  QStringList({"PATCH /zones/" + zoneId + "/dns_records/" + records.last().id}));
    }
}

TEST(DnsUpdateCloudflare, SeveralRecordsOfTheTypeAreChangedNowhereAndTheReasonSaysSo) {
    const Zone zone = freshZone();
    const QString second = peers->api->addRecord({{}, zone.zoneId, "A", kName, "192.0.2.2", 1, false, {}});

    const DnsUpdateOutcome outcome = CloudflareUpdater(options()).update(kName, "192.0.2.7");

    EXPECT_EQ(outcome.result, R::Final) << outcome.reason.toStdString();
    EXPECT_TRUE(outcome.reason.contains("2 A records for home.example.net")) << outcome.reason.toStdString();
    EXPECT_TRUE(outcome.reason.contains("none of them was changed")) << outcome.reason.toStdString();
    for (const CloudflareApi::Call &call : peers->api->calls())
        EXPECT_EQ(call.method, "GET") << call.target.toStdString();
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "192.0.2.1");
    EXPECT_EQ(peers->api->record(second)->content, "192.0.2.2");
    EXPECT_TRUE(outcome.memo.isEmpty());
    expectNoToken(outcome);

    // A list that is one page of more says so in its count.
    peers->api->removeRecord(second);
    peers->api->forgetCalls();
    CloudflareUpdater paged(options());
    paged.recall(kName, "example.net/" + zone.zoneId + "/A/" + zone.recordId);
    // The kept id would go straight to the PATCH; a stale one brings the list, which holds one of three.
    peers->api->removeRecord(zone.recordId);
    const QString kept = peers->api->addRecord({{}, zone.zoneId, "A", kName, "192.0.2.1", 1, false, {}});
    peers->api->failNext(CloudflareApi::error(404, 81044, "Record does not exist."));
    Reply page;
    const QByteArray body = R"({"success":true,"errors":[],"messages":[],"result":[{"id":")" +
                            kept.toLatin1() +
                            R"(","name":"home.example.net","type":"A","content":"192.0.2.1","proxied":false,)"
                            R"("ttl":1}],"result_info":{"page":1,"per_page":1,"count":1,"total_count":3,)"
                            R"("total_pages":3}})";
    page.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    peers->api->failNext(page);
    const DnsUpdateOutcome three = paged.update(kName, "192.0.2.7");
    EXPECT_EQ(three.result, R::Final) << three.reason.toStdString();
    EXPECT_TRUE(three.reason.contains("3 A records")) << three.reason.toStdString();
    EXPECT_EQ(peers->api->record(kept)->content, "192.0.2.1");
}

TEST(DnsUpdateCloudflare, TheZoneIsTheOneGivenOrTheLongestSuffixTheApiKnows) {
    peers->api->clear();
    const QString outer = peers->api->addZone("example.net");
    const QString inner = peers->api->addZone("lab.example.net");
    const QString outerRecord =
        peers->api->addRecord({{}, outer, "A", "a.lab.example.net", "192.0.2.1", 1, false, {}});
    const QString innerRecord =
        peers->api->addRecord({{}, inner, "A", "a.lab.example.net", "192.0.2.1", 1, false, {}});

    // Found from the name: the longest suffix first, so the delegated zone wins.
    EXPECT_EQ(CloudflareUpdater(options()).update("a.lab.example.net", "192.0.2.7").result, R::Confirmed);
    EXPECT_EQ(requestLines().mid(0, 2),
              QStringList({"GET /zones?name=a.lab.example.net", "GET /zones?name=lab.example.net"}));
    EXPECT_EQ(peers->api->record(innerRecord)->content, "192.0.2.7");
    EXPECT_EQ(peers->api->record(outerRecord)->content, "192.0.2.1");

    // Given: asked for alone, and it decides.
    peers->api->forgetCalls();
    CloudflareOptions given = options();
    given.zone = "example.net";
    CloudflareUpdater zoned(given);
    EXPECT_EQ(zoned.update("a.lab.example.net", "192.0.2.8").result, R::Confirmed);
    EXPECT_EQ(requestLines().first(), "GET /zones?name=example.net");
    EXPECT_EQ(peers->api->record(outerRecord)->content, "192.0.2.8");
    // A second name in it needs no second look for the zone.
    peers->api->addRecord({{}, outer, "A", "b.example.net", "192.0.2.1", 1, false, {}});
    peers->api->forgetCalls();
    EXPECT_EQ(zoned.update("b.example.net", "192.0.2.8").result, R::Confirmed);
    EXPECT_FALSE(requestLines().join('\n').contains("GET /zones?"))
        << requestLines().join('\n').toStdString();
    // A name outside it is refused before anything is sent.
    peers->api->forgetCalls();
    const DnsUpdateOutcome outside = zoned.update("home.example.org", "192.0.2.8");
    EXPECT_EQ(outside.result, R::Final);
    EXPECT_TRUE(outside.reason.contains("not in the zone example.net")) << outside.reason.toStdString();
    EXPECT_TRUE(peers->api->calls().isEmpty());

    // No zone the token may see: final, naming what was asked.
    peers->api->forgetCalls();
    const DnsUpdateOutcome none = CloudflareUpdater(options()).update("home.example.org", "192.0.2.7");
    EXPECT_EQ(none.result, R::Final) << none.reason.toStdString();
    EXPECT_TRUE(
        none.reason.contains("no zone that holds home.example.org (asked for home.example.org, example.org)"))
        << none.reason.toStdString();
    EXPECT_EQ(requestLines(),
              QStringList({"GET /zones?name=home.example.org", "GET /zones?name=example.org"}));
    given.zone = "example.com";
    const DnsUpdateOutcome noGiven = CloudflareUpdater(given).update("home.example.com", "192.0.2.7");
    EXPECT_EQ(noGiven.result, R::Final);
    EXPECT_TRUE(noGiven.reason.contains("no zone example.com")) << noGiven.reason.toStdString();
    // Not an address at all.
    EXPECT_EQ(CloudflareUpdater(options()).update(kName, "my own page").result, R::Final);
}

TEST(DnsUpdateCloudflare, AStaleIdIsLookedUpOnceMore) {
    Zone zone = freshZone();
    CloudflareUpdater updater(options());
    ASSERT_EQ(updater.update(kName, "192.0.2.7").result, R::Confirmed);

    // The user made the record anew: the PATCH of the old id is 404, the list finds the new one.
    peers->api->removeRecord(zone.recordId);
    const QString renewed =
        peers->api->addRecord({{}, zone.zoneId, "A", kName, "192.0.2.7", 600, true, "anew"});
    peers->api->forgetCalls();
    const DnsUpdateOutcome outcome = updater.update(kName, "192.0.2.8");
    EXPECT_EQ(outcome.result, R::Confirmed) << outcome.reason.toStdString();
    EXPECT_EQ(requestLines(),
              QStringList({"PATCH /zones/" + zone.zoneId + "/dns_records/" + zone.recordId,
                           "GET /zones/" + zone.zoneId + "/dns_records?type=A&name=home.example.net",
                           "PATCH /zones/" + zone.zoneId + "/dns_records/" + renewed}));
    EXPECT_EQ(peers->api->record(renewed)->content, "192.0.2.8");
    EXPECT_EQ(peers->api->record(renewed)->ttl, 600);
    EXPECT_EQ(outcome.memo, "example.net/" + zone.zoneId + "/A/" + renewed);

    // The record deleted and none made: created.
    peers->api->removeRecord(renewed);
    peers->api->forgetCalls();
    EXPECT_EQ(updater.update(kName, "192.0.2.9").result, R::Confirmed);
    EXPECT_EQ(requestLines().last(), "POST /zones/" + zone.zoneId + "/dns_records");

    // The whole zone made anew under a new id: the zone is found again too.
    const QString created = peers->api->records().last().id;
    peers->api->removeZone(zone.zoneId);
    const QString newZone = peers->api->addZone("example.net");
    const QString newRecord = peers->api->addRecord({{}, newZone, "A", kName, "192.0.2.9", 1, false, {}});
    peers->api->forgetCalls();
    const DnsUpdateOutcome moved = updater.update(kName, "192.0.2.10");
    EXPECT_EQ(moved.result, R::Confirmed) << moved.reason.toStdString();
    EXPECT_EQ(requestLines(),
              QStringList({"PATCH /zones/" + zone.zoneId + "/dns_records/" + created,
                           "GET /zones/" + zone.zoneId + "/dns_records?type=A&name=home.example.net",
                           "GET /zones?name=home.example.net", "GET /zones?name=example.net",
                           "GET /zones/" + newZone + "/dns_records?type=A&name=home.example.net",
                           "PATCH /zones/" + newZone + "/dns_records/" + newRecord}));
    EXPECT_EQ(peers->api->record(newRecord)->content, "192.0.2.10");

    // A record gone between the list and its change: passing, and the next try looks again.
    zone = freshZone();
    {
        CloudflareOptions o = options();
        o.zone = "example.net";
        CloudflareUpdater zoned(o);
        ASSERT_EQ(zoned.update(kName, "192.0.2.1").result, R::Confirmed); // already held: ids known, no write
        peers->api->removeRecord(zone.recordId);
        const QString again = peers->api->addRecord({{}, zone.zoneId, "A", kName, "192.0.2.1", 1, false, {}});
        peers->api->forgetCalls();
        // PATCH of the kept id: 404; the list: the new one; its PATCH: 404 as it went meanwhile.
        peers->api->failNext(CloudflareApi::error(404, 81044, "Record does not exist."));
        Reply list;
        const QByteArray body = R"({"success":true,"errors":[],"messages":[],"result":[{"id":")" +
                                again.toLatin1() +
                                R"(","name":"home.example.net","type":"A","content":"192.0.2.1"}],)"
                                R"("result_info":{"page":1,"per_page":100,"count":1,"total_count":1}})";
        list.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                   QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        peers->api->failNext(list);
        peers->api->failNext(CloudflareApi::error(404, 81044, "Record does not exist."));
        const DnsUpdateOutcome raced = zoned.update(kName, "192.0.2.2");
        EXPECT_EQ(raced.result, R::Passing) << raced.reason.toStdString();
        EXPECT_TRUE(raced.reason.contains("went away")) << raced.reason.toStdString();
        EXPECT_EQ(peers->api->calls().size(), 3);
        // The next try starts from the list.
        peers->api->forgetCalls();
        EXPECT_EQ(zoned.update(kName, "192.0.2.2").result, R::Confirmed);
        EXPECT_EQ(requestLines().first(),
                  "GET /zones/" + zone.zoneId + "/dns_records?type=A&name=home.example.net");
        EXPECT_EQ(peers->api->record(again)->content, "192.0.2.2");
    }
}

TEST(DnsUpdateCloudflare, AMemoThatDoesNotFitIsNotUsed) {
    const Zone zone = freshZone();
    const QString good = "example.net/" + zone.zoneId + "/A/" + zone.recordId;
    const QString memos[] = {
        "",
        "garbage",
        "example.net/" + zone.zoneId + "/A",
        "example.org/" + zone.zoneId + "/A/" + zone.recordId, // another zone than the name's
        "example.net/" + zone.zoneId + "/MX/" + zone.recordId,
        "example.net/" + zone.zoneId + "/A/id with blanks",
        "example.net/" + zone.zoneId + "/A/../../zones",
    };
    for (const QString &memo : memos) {
        peers->api->forgetCalls();
        CloudflareUpdater updater(options());
        updater.recall(kName, memo);
        EXPECT_EQ(updater.update(kName, "192.0.2.7").result, R::Confirmed) << memo.toStdString();
        EXPECT_EQ(requestLines().first(), "GET /zones?name=home.example.net") << memo.toStdString();
    }
    // One of another zone than the one set is not used either.
    CloudflareOptions o = options();
    o.zone = "example.net";
    peers->api->forgetCalls();
    CloudflareUpdater zoned(o);
    zoned.recall(kName, "home.example.net/" + zone.zoneId + "/A/" + zone.recordId);
    EXPECT_EQ(zoned.update(kName, "192.0.2.8").result, R::Confirmed);
    EXPECT_EQ(requestLines().first(), "GET /zones?name=example.net");
    // The right one goes straight to the PATCH.
    peers->api->forgetCalls();
    CloudflareUpdater kept(options());
    kept.recall(kName, good);
    EXPECT_EQ(kept.update(kName, "192.0.2.9").result, R::Confirmed);
    EXPECT_EQ(requestLines(), QStringList({"PATCH /zones/" + zone.zoneId + "/dns_records/" + zone.recordId}));
}

TEST(DnsUpdateCloudflare, EveryAnswerOfTheApiIsReadForWhatItMeans) {
    const QByteArray html = "<html><body>502 Bad Gateway</body></html>";
    const auto text = [](int status, const QByteArray &body) {
        return test::ScriptedHttpServer::Reply::text(body, status);
    };
    const struct {
        const char *what;
        Reply reply;
        R result;
        std::chrono::seconds rest;
        const char *reason; // in the outcome's reason
    } cases[] = {
        {"unknown token", CloudflareApi::error(401, 9109, "Invalid access token"), R::Final, 0s,
         "does not accept the token (HTTP 401: Invalid access token (9109))"},
        {"token without the right", CloudflareApi::error(403, 10000, "Authentication error"), R::Final, 0s,
         "Authentication error (10000)"},
        {"token from the wrong place",
         CloudflareApi::error(403, 9109, "Cannot use the access token from location: 192.0.2.7"), R::Final,
         0s, "Cannot use the access token from location"},
        {"authentication code in a 400",
         Reply::text(
             R"({"success":false,"errors":[{"code":6003,"message":"Invalid request headers","error_chain":)"
             R"([{"code":6111,"message":"Invalid format for Authorization header"}]}],"messages":[],)"
             R"("result":null})",
             400),
         R::Final, 0s,
         "does not accept the token (HTTP 400: Invalid request headers (6003): Invalid format for "
         "Authorization header (6111))"},
        {"403 without a body of the API", text(403, "Forbidden"), R::Final, 0s,
         "does not accept the token (HTTP 403)"},
        {"401 with a code of its own", CloudflareApi::error(401, 1234, "Something about the login"), R::Final,
         0s, "does not accept the token (HTTP 401: Something about the login (1234))"},
        {"rate limit",
         CloudflareApi::error(429, 971, "Please wait and consider throttling your request speed",
                              {"Retry-After: 120"}),
         R::Passing, 120s, "asks for a rest (HTTP 429: Please wait"},
        {"rate limit asking less than a minute",
         CloudflareApi::error(429, 971, "slow down", {"Retry-After: 5"}), R::Passing, 60s,
         "the next try in 60 s"},
        {"rate limit without Retry-After", CloudflareApi::error(429, 971, "slow down"), R::Passing, 60s,
         "HTTP 429"},
        {"rate limit asking for days", CloudflareApi::error(429, 971, "slow down", {"Retry-After: 999999"}),
         R::Passing, 3600s, "3600 s"},
        {"server failing", CloudflareApi::error(500, 10001, "Internal server error"), R::Passing, 0s,
         "fails (HTTP 500: Internal server error (10001))"},
        {"gateway page", text(502, html), R::Passing, 0s, "fails (HTTP 502)"},
        {"unavailable", text(503, "Service Unavailable"), R::Passing, 0s, "HTTP 503"},
        {"timed out at the API", text(408, "timeout"), R::Passing, 0s, "HTTP 408"},
        {"captive portal", text(200, "<html>Log in to the hotel network</html>"), R::Passing, 0s,
         "no answer of Cloudflare's API (HTTP 200)"},
        {"not the API", text(404, "<html>no such page</html>"), R::Final, 0s, "is Server the API's address"},
        {"refused by the API", CloudflareApi::error(400, 9005, "Content for A record is invalid."), R::Final,
         0s, "refuses the request (HTTP 400: Content for A record is invalid. (9005))"},
        {"success false in a 200",
         Reply::text(R"({"success":false,"errors":[{"code":1004,"message":"DNS Validation Error"}]})"),
         R::Final, 0s, "DNS Validation Error (1004)"},
        {"answer broken off",
         [] {
             Reply r;
             r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     "500\r\n\r\n{\"success\":";
             return r;
         }(),
         R::Passing, 0s, "broke off"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Zone zone = freshZone();
        // The answer comes to the first request, which is the zone's lookup; with the ids kept from before,
        // it is the PATCH. Both are read alike, but for a 404, which makes a PATCH look the record up again.
        for (const bool kept : {false, true}) {
            if (kept && c.reason == std::string_view("is Server the API's address"))
                continue;
            CloudflareUpdater updater(options());
            if (kept)
                updater.recall(kName, "example.net/" + zone.zoneId + "/A/" + zone.recordId);
            peers->api->forgetCalls();
            peers->api->failNext(c.reply);
            const DnsUpdateOutcome outcome = updater.update(kName, "192.0.2.7");
            EXPECT_EQ(outcome.result, c.result) << kept << ": " << outcome.reason.toStdString();
            EXPECT_EQ(outcome.rest, c.rest) << kept;
            EXPECT_TRUE(outcome.reason.contains(c.reason)) << kept << ": " << outcome.reason.toStdString();
            EXPECT_EQ(requestLines().size(), 1) << kept << ": " << requestLines().join('\n').toStdString();
            EXPECT_EQ(requestLines().first().startsWith("PATCH"), kept);
            EXPECT_FALSE(outcome.answer.isEmpty());
            EXPECT_TRUE(outcome.memo.isEmpty());
            expectNoToken(outcome);
        }
        EXPECT_EQ(peers->api->record(zone.recordId)->content, "192.0.2.1");
    }

    // A 404 to the PATCH of a kept id is a record gone: looked up again, and changed.
    const Zone zone = freshZone();
    CloudflareUpdater updater(options());
    updater.recall(kName, "example.net/" + zone.zoneId + "/A/" + zone.recordId);
    peers->api->forgetCalls();
    peers->api->failNext(test::ScriptedHttpServer::Reply::text("<html>no such page</html>", 404));
    EXPECT_EQ(updater.update(kName, "192.0.2.7").result, R::Confirmed);
    EXPECT_EQ(requestLines().size(), 3) << requestLines().join('\n').toStdString();
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "192.0.2.7");
}

TEST(DnsUpdateCloudflare, AWrongTokenIsFinalWithTheApisOwnWords) {
    freshZone();
    CloudflareOptions o = options();
    o.token = "not-the-token-of-this-account-000000000";
    const DnsUpdateOutcome outcome = CloudflareUpdater(o).update(kName, "192.0.2.7");
    EXPECT_EQ(outcome.result, R::Final) << outcome.reason.toStdString();
    EXPECT_TRUE(outcome.reason.contains("Invalid access token")) << outcome.reason.toStdString();
    EXPECT_FALSE(outcome.reason.contains(o.token));
    EXPECT_FALSE(outcome.answer.contains(o.token));
    EXPECT_EQ(peers->api->calls().size(), 1);
    EXPECT_EQ(peers->api->calls().first().authorization, "Bearer " + o.token.toLatin1());
}

TEST(DnsUpdateCloudflare, TheApiDownIsPassingAndTheNextTryAfterItsReturnConfirms) {
    const Zone zone = freshZone();
    CloudflareUpdater updater(options());
    peers->api->stop();
    ASSERT_FALSE(test::acceptsConnections(peers->api->port()));
    const DnsUpdateOutcome down = updater.update(kName, "192.0.2.7");
    EXPECT_EQ(down.result, R::Passing) << down.reason.toStdString();
    EXPECT_EQ(down.rest, 0s);
    EXPECT_TRUE(down.reason.contains("no answer from Cloudflare's API")) << down.reason.toStdString();
    expectNoToken(down);
    peers->api->start();
    const DnsUpdateOutcome back = updater.update(kName, "192.0.2.7");
    EXPECT_EQ(back.result, R::Confirmed) << back.reason.toStdString();
    EXPECT_EQ(peers->api->record(zone.recordId)->content, "192.0.2.7");
}

TEST(DnsUpdateCloudflare, ASilentApiCostsTheLimitAndTheStopEndsTheWait) {
    // However many requests the zone takes, the whole call keeps to its limit.
    CloudflareOptions o = options(QStringLiteral("http://127.0.0.1:%1/client/v4").arg(peers->silent.port()));
    o.limit = 4s;
    o.http.receiveTimeoutSeconds = 120;
    o.http.totalTimeoutSeconds = 120;
    auto started = std::chrono::steady_clock::now();
    const DnsUpdateOutcome silent = CloudflareUpdater(o).update("a.b.c.example.net", "192.0.2.7");
    EXPECT_EQ(silent.result, R::Passing) << silent.reason.toStdString();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s + 10s);
    expectNoToken(silent);

    std::atomic<bool> stop{false};
    o.limit = 120s;
    o.http.cancel = &stop;
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    started = std::chrono::steady_clock::now();
    const DnsUpdateOutcome stopped = CloudflareUpdater(o).update(kName, "192.0.2.7");
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(stopped.result, R::Passing);
    EXPECT_TRUE(stopped.reason.contains("stop")) << stopped.reason.toStdString();
    EXPECT_LT(took, 30s);
}

TEST(DnsUpdateCloudflare, TheRestOfA429IsAtLeastAMinute) {
    const struct {
        QByteArray header;
        std::chrono::seconds rest;
    } cases[] = {{"120", 120s},
                 {" 61 ", 61s},
                 {"5", 60s},
                 {"", 60s},
                 {"soon", 60s},
                 {"-3", 60s},
                 {"Wed, 21 Oct 2015 07:28:00 GMT", 60s},
                 {"7200", 3600s}};
    for (const auto &c : cases)
        EXPECT_EQ(cloudflareRest(c.header), c.rest) << c.header.toStdString();
}

// The README's worked example, as printed, with the stand-in's address as the one line a test adds.
TEST(DnsUpdateCloudflare, TheWorkedExampleOfTheReadmeRunsAsPrinted) {
    QFile readme(QStringLiteral(WANLOG_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const QRegularExpression block(QStringLiteral("```ini\\n(\\[DNS\\]\\nProtocol=cloudflare\\n[^`]*)```"));
    const QRegularExpressionMatch match = block.match(text);
    ASSERT_TRUE(match.hasMatch()) << "no [DNS] example with Protocol=cloudflare in README.md";
    const QString example = match.captured(1);
    const QRegularExpressionMatch token =
        QRegularExpression(QStringLiteral("\\nToken=(\\S+)\\n")).match(example);
    ASSERT_TRUE(token.hasMatch()) << example.toStdString();

    QStringList warnings;
    const auto settings = readDnsUpdateSettings(IniFile::parse(example.toUtf8()), &warnings);
    ASSERT_TRUE(settings) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    EXPECT_EQ(settings->server, QString::fromLatin1(kCloudflareApi));
    ASSERT_FALSE(settings->names.isEmpty());

    CloudflareApi api(token.captured(1).toLatin1());
    const QString zoneId = api.addZone(settings->zone.isEmpty() ? "example.net" : settings->zone);
    QStringList ids;
    for (const QString &name : settings->names)
        ids.append(api.addRecord({{}, zoneId, "A", name, "192.0.2.1", 300, true, "made by hand"}));
    const auto here =
        readDnsUpdateSettings(IniFile::parse((example + "Server=" + api.url() + "\n").toUtf8()), nullptr);
    ASSERT_TRUE(here);
    CloudflareOptions o = options(here->server);
    o.token = here->token;
    o.zone = here->zone;
    o.ttl = here->ttl;
    CloudflareUpdater updater(o);
    for (int i = 0; i < here->names.size(); ++i) {
        const DnsUpdateOutcome outcome = updater.update(here->names[i], "192.0.2.7");
        EXPECT_EQ(outcome.result, R::Confirmed)
            << here->names[i].toStdString() << ": " << outcome.reason.toStdString();
        EXPECT_EQ(api.record(ids[i])->content, "192.0.2.7");
        EXPECT_TRUE(api.record(ids[i])->proxied);
    }
}
