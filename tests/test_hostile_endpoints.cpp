// Hostile peers on loopback, each asked first by a real poll with a good endpoint second: the poll must end
// on time with either the good answer or the hostile body, never crash, hang or grow without bound.

#include "core/monitor.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/http_server.h"
#include "tests/support/qt_print.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <optional>

namespace wanlog {
namespace {

using test::CertKind;
using test::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

constexpr long kReceiveLimitSeconds = 1;
// Far beyond the receive limit: a poll that waits for a peer to give up shows as a poll past this bound.
constexpr int kPeerHoldsOnMs = 60000;
constexpr qint64 kPollBoundMs = 20000;
// A peer that keeps sending this much stands for one that never stops; a bounded client hangs up long before.
constexpr qsizetype kStreamPiece = 64 * 1024;
constexpr int kStreamPieces = 1024;
constexpr qint64 kEndlessBytes = qint64(kStreamPiece) * kStreamPieces;

const QString kCaption = QStringLiteral("15.12.26 10:20:30");
const QString kGoodAnswer = QStringLiteral("198.51.100.7");

// Where the hostile endpoint's answer ends up.
enum class Outcome {
    NextAsked, // the endpoint fails or its text is passed over: the good endpoint answers
    BodyTaken, // the hostile body is the answer
};

struct Row {
    const char *name;
    Reply reply;
    std::optional<CertKind> tls; // the hostile peer speaks TLS with this certificate
    Outcome outcome;
    QString answer; // the answer text when the hostile body is taken
};

void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

// Keeps NUL bytes, which a plain conversion from a literal would cut at.
template <size_t N> Reply raw(const char (&bytes)[N]) {
    Reply reply;
    reply.raw = QByteArray(bytes, N - 1);
    return reply;
}

Reply endless(const QByteArray &head, const QByteArray &piece) {
    Reply reply;
    reply.raw = head;
    reply.stream = piece.repeated(kStreamPiece / piece.size());
    reply.streamTimes = kStreamPieces;
    return reply;
}

Reply holdsOn(Reply reply, int delayMs, int dripMs = 0) {
    reply.delayMs = delayMs;
    reply.dripMs = dripMs;
    return reply;
}

Reply html404() {
    Reply reply = Reply::text("<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n", 404);
    reply.raw.replace("text/plain", "text/html");
    return reply;
}

Reply resetMidBody() {
    // Without a length, only the reset tells the client that the body was cut short.
    Reply reply = raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n203.0.113.66\r\n");
    reply.stallMs = 300;
    reply.reset = true;
    return reply;
}

QByteArray utf16le(const QString &text) {
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

// The hostile bodies begin with a digit, so a body taken by mistake shows as the answer. "TARGET" in a reply
// stands for the address of a server that no endpoint names.
const std::vector<Row> &rows() {
    static const std::vector<Row> table = {
        {"garbage_instead_of_http",
         raw("203.0.113.66\r\n\x01\xfe\xff garbage \x80\x00\x7f\r\n\r\n"),
         {},
         Outcome::NextAsked,
         {}},
        {"huge_body",
         endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n203.0.113.66\n", "0123456789abcdef"),
         {},
         Outcome::NextAsked,
         {}},
        {"drip_feed_slower_than_the_receive_limit",
         holdsOn(Reply::text("203.0.113.66"), 0, int(kReceiveLimitSeconds) * 2500),
         {},
         Outcome::NextAsked,
         {}},
        {"reset_in_the_middle_of_the_body", resetMidBody(), {}, Outcome::NextAsked, {}},
        {"invalid_utf8",
         Reply::text("203.0.113.66 \xff\xfe\n\xc3(host\x80"),
         {},
         Outcome::BodyTaken,
         QStringLiteral("203.0.113.66 \uFFFD\uFFFD\r\n\uFFFD(host\uFFFD")},
        // The half character at the end stands for nothing and is left out.
        {"utf16_bom_with_an_odd_byte_count",
         Reply::text("\xff\xfe" + utf16le(QStringLiteral("203.0.113.66\r\nrouter")) + "r"),
         {},
         Outcome::BodyTaken,
         QStringLiteral("203.0.113.66\r\nrouter")},
        {"html_error_page_with_status_404", html404(), {}, Outcome::NextAsked, {}},
        // Not followed, and no answer either, though its body begins with a digit: only a 2xx status counts.
        {"redirect",
         raw("HTTP/1.1 301 Moved Permanently\r\nLocation: TARGET\r\nContent-Length: 22\r\n"
             "Connection: close\r\n\r\n301 Moved Permanently\n"),
         {},
         Outcome::NextAsked,
         {}},
        {"error_page_503_that_begins_with_a_digit",
         Reply::text("503 Service Unavailable\r\n", 503),
         {},
         Outcome::NextAsked,
         {}},
        {"status_203_with_a_body", Reply::text("203.0.113.66", 203), {}, Outcome::BodyTaken, "203.0.113.66"},
        {"untrusted_certificate", Reply::text("203.0.113.66"), CertKind::Untrusted, Outcome::NextAsked, {}},
        {"wrong_host_certificate", Reply::text("203.0.113.66"), CertKind::WrongHost, Outcome::NextAsked, {}},
        {"chunk_size_larger_than_sent",
         raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: "
             "close\r\n\r\n40\r\n203.0.113.66\r\n"),
         {},
         Outcome::NextAsked,
         {}},
        {"chunk_size_not_hex",
         raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
             "zz\r\n203.0.113.66\r\n0\r\n\r\n"),
         {},
         Outcome::NextAsked,
         {}},
        {"accepts_and_never_answers",
         holdsOn(Reply::text("203.0.113.66"), kPeerHoldsOnMs),
         {},
         Outcome::NextAsked,
         {}},
        {"header_lines_without_end",
         endless("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", "X-Pad: " + QByteArray(55, 'a') + "\r\n"),
         {},
         Outcome::NextAsked,
         {}},
        {"header_line_without_end", endless("HTTP/1.1 200 OK\r\nX-Pad: ", "a"), {}, Outcome::NextAsked, {}},
    };
    return table;
}

// Every peer, started once for the whole program and stopped at its end.
class Peers : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
        ASSERT_TRUE(dir.isValid());
        good = std::make_unique<ScriptedHttpServer>();
        good->setDefault(Reply::text(kGoodAnswer.toUtf8()));
        target = std::make_unique<ScriptedHttpServer>();
        target->setDefault(Reply::text("192.0.2.99"));
        for (const Row &row : rows()) {
            test::TlsIdentity identity;
            if (row.tls) {
                identity = {pki.certFile(*row.tls), pki.keyFile(*row.tls)};
            }
            auto server = std::make_unique<ScriptedHttpServer>(identity);
            Reply reply = row.reply;
            reply.raw.replace("TARGET", target->url("/ip").toUtf8());
            server->setDefault(reply);
            hostile[row.name] = std::move(server);
        }
    }

    void TearDown() override {
        hostile.clear();
        good.reset();
        target.reset();
    }

    test::TestPki pki;
    QTemporaryDir dir;
    std::unique_ptr<ScriptedHttpServer> good;
    std::unique_ptr<ScriptedHttpServer> target;
    std::map<std::string, std::unique_ptr<ScriptedHttpServer>> hostile;
};

test::ForAllTests<Peers> peers;

struct PollOutcome {
    QStringList lines;
    QString lastAnswer;
};

PollOutcome pollOnce(const QStringList &links, QStringList *told = nullptr) {
    QFile ini(QDir(peers->dir.path()).filePath("w.ini"));
    EXPECT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write("[Link]\n");
    for (qsizetype i = 0; i < links.size(); ++i) {
        ini.write(QStringLiteral("U%1=%2\n").arg(i).arg(links[i]).toUtf8());
    }
    ini.close();
    test::FakeClock clock;
    MonitorOptions options;
    options.sslAvailable = true;
    options.caFile = peers->pki.caFile();
    options.clock = &clock;
    options.dailyLogFolder = peers->dir.path();
    options.receiveTimeoutSeconds = kReceiveLimitSeconds;
    if (told)
        options.trace = [told](const QString &text) { told->append(text); };
    Monitor monitor(ini.fileName(), options);
    PollOutcome outcome;
    QObject::connect(&monitor, &Monitor::activityLine, [&](const QString &l) { outcome.lines.append(l); });
    monitor.guarded([&] { monitor.FormShow(); });
    outcome.lastAnswer = monitor.lastAnswer();
    return outcome;
}

class HostileEndpoint : public testing::TestWithParam<Row> {};

TEST_P(HostileEndpoint, AskedFirstWithAGoodEndpointSecond) {
    const Row &row = GetParam();
    ScriptedHttpServer &hostile = *peers->hostile.at(row.name);
    const int connectionsBefore = hostile.connectionCount();
    const qint64 bytesBefore = hostile.bytesWritten();
    const int goodBefore = peers->good->requestCount();
    const int targetBefore = peers->target->connectionCount();

    QElapsedTimer elapsed;
    elapsed.start();
    const PollOutcome outcome = pollOnce({hostile.url("/ip"), peers->good->url("/ip")});
    const qint64 pollMs = elapsed.elapsed();

    const QString answer = row.outcome == Outcome::BodyTaken ? row.answer : kGoodAnswer;
    EXPECT_EQ(outcome.lines, (QStringList{"SSL: ", kCaption + ": " + answer}));
    EXPECT_EQ(outcome.lastAnswer, answer);
    EXPECT_EQ(hostile.connectionCount() - connectionsBefore, 1) << "asked once, no retry";
    EXPECT_EQ(peers->good->requestCount() - goodBefore, row.outcome == Outcome::NextAsked ? 1 : 0);
    EXPECT_EQ(peers->target->connectionCount() - targetBefore, 0) << "a redirect is not followed";
    EXPECT_LT(pollMs, kPollBoundMs) << "the poll waited for the peer instead of its own limits";
    EXPECT_LT(hostile.bytesWritten() - bytesBefore, kEndlessBytes / 2) << "the client kept reading";
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileEndpoint, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) {
                             return std::string(info.param.name);
                         });

// A verbose poll tells each endpoint it asked: one that takes the connection and never answers, with the
// limit that ended the wait, and the good one after it as the one whose answer is taken.
TEST(VerboseEndpoints, ASilentEndpointIsToldWithTheLimitThatEndedIt) {
    // A server of its own: the shared silent one serves one connection at a time, for a minute each.
    ScriptedHttpServer silent;
    silent.setDefault(holdsOn(Reply::text("203.0.113.66"), int(kReceiveLimitSeconds) * 3000));
    QStringList told;
    const PollOutcome outcome = pollOnce({silent.url("/ip"), peers->good->url("/ip")}, &told);
    EXPECT_EQ(outcome.lastAnswer, kGoodAnswer);
    const QStringList poll = told.filter(QRegularExpression("^Poll: "));
    ASSERT_EQ(poll.size(), 2) << told.join('\n').toStdString();
    EXPECT_TRUE(QRegularExpression("^Poll: \\[Link\\] U0 " + QRegularExpression::escape(silent.url("/ip")) +
                                   QStringLiteral(": Operation timed out: nothing received for %1 seconds, ")
                                       .arg(kReceiveLimitSeconds) +
                                   "\\d+ ms, 127\\.0\\.0\\.1 \\(IPv4\\); failed, the next endpoint is asked$")
                    .match(poll[0])
                    .hasMatch())
        << poll[0].toStdString();
    EXPECT_TRUE(
        QRegularExpression("^Poll: \\[Link\\] U1 " + QRegularExpression::escape(peers->good->url("/ip")) +
                           ": HTTP 200, \\d+ bytes, \\d+ ms, 127\\.0\\.0\\.1 \\(IPv4\\); this answer is "
                           "taken$")
            .match(poll[1])
            .hasMatch())
        << poll[1].toStdString();
}

} // namespace
} // namespace wanlog
