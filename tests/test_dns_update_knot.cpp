// RFC 2136 updates signed with TSIG against a real Knot DNS, the second kind of name server: the record as
// the server then holds it and as the read-back finds it, and the answers of a server that refuses the key.
#include "notify/dns/readback.h"
#include "notify/dns/rfc2136.h"
#include "notify/dns/tsig.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/knot_server.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace wanlog;
using namespace std::chrono_literals;

namespace {

class Peers {
public:
    void SetUp() {
        ASSERT_TRUE(knot.ok()) << knot.error().toStdString();
        const TsigKeyRead read = readTsigKeyFile(knot.keyFile());
        ASSERT_TRUE(read.key) << read.error.toStdString();
        key = *read.key;
        const TsigKeyRead readOther = readTsigKeyFile(knot.otherKeyFile());
        ASSERT_TRUE(readOther.key) << readOther.error.toStdString();
        otherKey = *readOther.key;
    }
    void TearDown() {}

    test::KnotServer knot;
    TsigKey key;
    TsigKey otherKey;
};

test::ForAllTests<Peers> peers;

Rfc2136Options options(const TsigKey &key) {
    Rfc2136Options o;
    o.server = peers->knot.server();
    o.key = key;
    o.limit = 10s;
    return o;
}

void expectNoSecret(const DnsUpdateOutcome &outcome, const TsigKey &key) {
    for (const QString &text : {outcome.reason, outcome.answer})
        EXPECT_FALSE(text.contains(QString::fromLatin1(key.secret))) << text.toStdString();
}

} // namespace

TEST(DnsUpdateKnot, UpdatesReplaceTheRecordsOfTheirTypeAndAreReadBack) {
    Rfc2136Updater updater(options(peers->key));
    const struct {
        const char *name;
        const char *address;
        const char *type;
        const char *written; // as the server writes it
    } cases[] = {
        // "old" holds two addresses; the update leaves the one.
        {"old.example.test", "192.0.2.7", "A", "192.0.2.7"},
        {"new.example.test", "192.0.2.8", "A", "192.0.2.8"},
        {"new.example.test", "2001:DB8:0::8", "AAAA", "2001:db8::8"},
    };
    for (const auto &c : cases) {
        const DnsUpdateOutcome outcome = updater.update(c.name, c.address);
        EXPECT_EQ(outcome.result, DnsUpdateResult::Confirmed)
            << c.name << ": " << outcome.reason.toStdString();
        EXPECT_EQ(outcome.answer, "NOERROR");
        expectNoSecret(outcome, peers->key);
        EXPECT_EQ(peers->knot.lookUp(c.name, c.type), c.written) << c.name;
        const DnsReadBack back = queryAddresses(
            peers->knot.server(), c.name,
            *c.type == 'A' && c.type[1] == '\0' ? DnsRecordType::A : DnsRecordType::Aaaa, 5s, nullptr);
        EXPECT_TRUE(back.answered) << back.error.toStdString();
        EXPECT_EQ(back.addresses, QStringList{c.written}) << c.name;
    }
    // The A record stays beside the AAAA.
    EXPECT_EQ(peers->knot.lookUp("new.example.test", "A"), "192.0.2.8");
}

TEST(DnsUpdateKnot, KeysTheServerRefusesAreFinalWithTheirReason) {
    TsigKey wrongSecret = peers->key;
    wrongSecret.secret = QByteArray(32, 'k').toBase64();
    TsigKey unknownName = peers->key;
    unknownName.name = "nobody-key.";
    const struct {
        const char *what;
        TsigKey key;
        const char *name;
        const char *reason; // in the outcome's reason
    } cases[] = {
        {"wrong secret", wrongSecret, "host.example.test", "BADSIG"},
        {"unknown key", unknownName, "host.example.test", "BADKEY"},
        // Knot, unlike BIND, answers a key that its rules do not let update with NOTAUTH and BADKEY.
        {"key without a grant", peers->otherKey, "host.example.test", "BADKEY"},
        {"name outside every zone", peers->key, "host.elsewhere.test", "refuses"},
    };
    for (const auto &c : cases) {
        const DnsUpdateOutcome outcome = Rfc2136Updater(options(c.key)).update(c.name, "192.0.2.66");
        EXPECT_EQ(outcome.result, DnsUpdateResult::Final) << c.what << ": " << outcome.reason.toStdString();
        EXPECT_TRUE(outcome.reason.contains(c.reason))
            << c.what << ": " << outcome.reason.toStdString() << " (" << outcome.answer.toStdString() << ")";
        expectNoSecret(outcome, c.key);
    }
    EXPECT_EQ(peers->knot.lookUp("host.example.test", "A"), "");
}
