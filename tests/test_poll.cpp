#include "core/monitor.h"
#include "core/poll.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/qt_print.h"
#include "tests/support/refused_writes.h"
#include "tests/support/tls_server.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

using namespace wanlog;
using wanlog::test::FakeClock;

namespace {

const QString A = "http://a.test/ip";
const QString B = "http://b.test/ip";
const QString kLast = builtInEndpoints(false).last();

// A monitor configured with two [Link] endpoints in front of the built-in ones, on a fake network.
class Poll : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        start("");
    }

    void start(const QByteArray &extraIni) {
        QFile ini(dir.filePath("wanlog.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Link]\nA=" + A.toUtf8() + "\nB=" + B.toUtf8() + "\n" + extraIni);
        ini.close();
        MonitorOptions options;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        monitor = std::make_unique<Monitor>(ini.fileName(), options);
        monitor->setFetcher([this](const HttpRequest &r) {
            asked.append(r.url);
            if (onFetch)
                onFetch();
            if (noSocket) {
                HttpResult result;
                result.noSocket = true;
                result.error = *noSocket;
                return result;
            }
            const std::optional<QByteArray> body = replies.value(r.url);
            HttpResult result;
            result.ok = body && !body->isEmpty();
            result.status = 200;
            result.body = body.value_or(QByteArray());
            return result;
        });
        QObject::connect(monitor.get(), &Monitor::activityLine, [this](const QString &l, LineLevel level) {
            lines.append(l);
            levels.append(level);
        });
        QObject::connect(monitor.get(), &Monitor::answerShown, [this](const QString &s) { shown = s; });
        shown_ = false;
    }

    // The first poll is the one that ends the start-up.
    void poll() {
        monitor->guarded([this] {
            if (std::exchange(shown_, true))
                monitor->Timer1Timer();
            else
                monitor->FormShow();
        });
    }

    QByteArray daily() const {
        QFile f(dir.filePath("261215_Log.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    FakeClock clock;
    std::unique_ptr<Monitor> monitor;
    QMap<QString, std::optional<QByteArray>> replies; // a missing URL fails like an unreachable host
    std::optional<QString> noSocket;                  // when set, no request gets a socket, for this reason
    std::function<void()> onFetch;
    QStringList asked;
    QStringList lines;
    QList<LineLevel> levels; // of each line, as the monitor gives it
    QString shown;
    bool shown_ = false;
};

const QString kCaption = "15.12.26 10:20:30";

struct Case {
    const char *name;
    QMap<QString, std::optional<QByteArray>> replies;
    QStringList lines; // activity lines of the poll
    QString shown;     // edLastDat afterwards
    QByteArray daily;  // daily log file afterwards
    bool pollOk;
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

class PollTable : public Poll, public testing::WithParamInterface<Case> {};

TEST_P(PollTable, FirstPoll) {
    const Case &c = GetParam();
    replies = c.replies;
    poll();
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(daily(), c.daily);
    EXPECT_EQ(monitor->lastPollOk(), c.pollOk);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollTable,
    testing::Values(
        Case{"single_address",
             {{A, "192.0.2.10"}},
             {kCaption + ": 192.0.2.10"},
             "192.0.2.10",
             "15.12.26 10:20:30: 192.0.2.10\r\n",
             true},
        Case{"error_page_then_address",
             {{A, "<html><body>404 Not Found</body></html>"}, {B, "198.51.100.7\n"}},
             {kCaption + ": 198.51.100.7"},
             "198.51.100.7",
             "15.12.26 10:20:30: 198.51.100.7\r\n",
             true},
        Case{"failed_and_empty_endpoints_passed_over",
             {{A, std::nullopt}, {B, ""}, {kLast, "7.7.7.7"}},
             {kCaption + ": 7.7.7.7"},
             "7.7.7.7",
             "15.12.26 10:20:30: 7.7.7.7\r\n",
             true},
        Case{"last_endpoint_word_is_the_answer",
             {{kLast, "unknown"}},
             {kCaption + ": unknown"},
             "unknown",
             "15.12.26 10:20:30: unknown\r\n",
             true},
        Case{"non_digit_answer_lost_when_last_fails",
             {{A, "unknown"}},
             {"E: Keine Internetverbindung."},
             "",
             "",
             false},
        Case{"br_splits_answer_not_first_line",
             {{A, "192.0.2.1<br>router"}},
             {kCaption + ": 192.0.2.1\r\nrouter"},
             "192.0.2.1<br>router",
             "15.12.26 10:20:30: 192.0.2.1<br>router\r\n",
             true},
        Case{"capital_br_is_no_break",
             {{A, "192.0.2.1<BR>router"}},
             {kCaption + ": 192.0.2.1<BR>router"},
             "192.0.2.1<BR>router",
             "15.12.26 10:20:30: 192.0.2.1<BR>router\r\n",
             true},
        Case{"leading_blank_line_passes_digit_test_but_first_line_empty",
             {{A, "\r\n 192.0.2.5 \r\n"}},
             {kCaption + ": 192.0.2.5"},
             "",
             "",
             true},
        Case{"first_line_trimmed",
             {{A, " 93.184.216.34 \r\n"}},
             {kCaption + ": 93.184.216.34"},
             "93.184.216.34",
             "15.12.26 10:20:30: 93.184.216.34\r\n",
             true},
        Case{"digit_zero_ends_search",
             {{A, "0.1.2.3"}, {B, "5.5.5.5"}},
             {kCaption + ": 0.1.2.3"},
             "0.1.2.3",
             "15.12.26 10:20:30: 0.1.2.3\r\n",
             true},
        Case{"digit_nine_ends_search",
             {{A, "9.8.7.6"}, {B, "5.5.5.5"}},
             {kCaption + ": 9.8.7.6"},
             "9.8.7.6",
             "15.12.26 10:20:30: 9.8.7.6\r\n",
             true},
        Case{"characters_next_to_digits_do_not_end_search",
             {{A, "/1.2.3.4"}, {B, ":5.6.7.8"}, {kLast, "7.7.7.7"}},
             {kCaption + ": 7.7.7.7"},
             "7.7.7.7",
             "15.12.26 10:20:30: 7.7.7.7\r\n",
             true},
        Case{"trailing_blank_line_dropped",
             {{A, "192.0.2.6\r\n  \r\n"}},
             {kCaption + ": 192.0.2.6"},
             "192.0.2.6",
             "15.12.26 10:20:30: 192.0.2.6\r\n",
             true},
        Case{"one_blank_line_from_last_counts_but_shows_nothing", {{kLast, " \r\n"}}, {}, "", "", true},
        Case{"utf8_bom_and_chunk_of_lines",
             {{A, "\xEF\xBB\xBF"
                  "203.0.113.9\nhost.example\n"}},
             {kCaption + ": 203.0.113.9\r\nhost.example"},
             "203.0.113.9",
             "15.12.26 10:20:30: 203.0.113.9\r\n",
             true},
        Case{"nothing_answers", {}, {"E: Keine Internetverbindung."}, "", "", false}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

TEST_F(Poll, AsksInOrderAndStopsAtFirstDigit) {
    replies = {{A, "nope"}, {B, "10.0.0.1"}, {kLast, "10.0.0.2"}};
    poll();
    EXPECT_EQ(asked, (QStringList{A, B}));
}

TEST_F(Poll, SameAnswerOnlyRefreshesTimes) {
    replies = {{A, "192.0.2.10"}};
    poll();
    clock.set(clock.now().addSecs(60));
    poll();
    EXPECT_EQ(lines, QStringList{kCaption + ": 192.0.2.10"});
    EXPECT_EQ(monitor->lastTimeCaptionText(), "15.12.26 10:21:30");
    EXPECT_EQ(monitor->nextTimeCaptionText(), "10:22:30") << "one minute interval from the default";
    EXPECT_EQ(daily(), "15.12.26 10:20:30: 192.0.2.10\r\n");
}

TEST_F(Poll, LaterLineChangeKeepsFirstLine) {
    replies = {{A, "192.0.2.10\nhost-a"}};
    poll();
    replies = {{A, "192.0.2.10\nhost-b"}};
    clock.set(clock.now().addSecs(60));
    poll();
    EXPECT_EQ(lines,
              (QStringList{kCaption + ": 192.0.2.10\r\nhost-a", "15.12.26 10:21:30: 192.0.2.10\r\nhost-b"}));
    EXPECT_EQ(daily(), "15.12.26 10:20:30: 192.0.2.10\r\n");
}

TEST_F(Poll, OutageReportedOnce) {
    replies = {{A, "192.0.2.10"}};
    poll();
    replies.clear();
    poll();
    poll();
    poll();
    EXPECT_FALSE(monitor->lastPollOk());
    replies = {{A, "192.0.2.10"}};
    poll();
    EXPECT_EQ(lines, (QStringList{kCaption + ": 192.0.2.10", "E: Keine Internetverbindung."}));
    EXPECT_EQ(shown, "192.0.2.10");
    EXPECT_TRUE(monitor->lastPollOk());
}

// Each line comes with its weight from where it is made, whatever it says: the change and the report are
// information, the outage, a poll without a socket and a daily file that cannot be written errors.
TEST_F(Poll, EachLineCarriesItsLevel) {
    std::optional<test::RefusingFolder> refusing;
    refusing.emplace(dir.path());
    const bool refused = refusing->refuses();
    replies = {{A, "192.0.2.10\nLog: a second line"}};
    poll();
    refusing.reset();
    replies.clear();
    poll();
    noSocket = QStringLiteral("Too many open files");
    poll();
    ASSERT_EQ(lines.size(), levels.size());
    QList<std::pair<QString, LineLevel>> seen;
    for (qsizetype i = 0; i < lines.size(); ++i)
        seen.append({lines[i], levels[i]});
    QList<std::pair<QString, LineLevel>> expected{
        {kCaption + ": 192.0.2.10\r\nLog: a second line", LineLevel::Info}};
    if (refused) {
        ASSERT_GE(seen.size(), 2) << lines.join('\n').toStdString();
        EXPECT_TRUE(seen[1].first.startsWith("Log: Cannot create ")) << seen[1].first.toStdString();
        expected.append({seen[1].first, LineLevel::Error});
    }
    expected.append({"E: Keine Internetverbindung.", LineLevel::Error});
    expected.append({"E: Too many open files", LineLevel::Error});
    EXPECT_EQ(seen, expected) << lines.join('\n').toStdString();
}

// A poll that could not open a socket never asked the network: not an outage, and said once while it lasts.
TEST_F(Poll, NoSocketIsNoOutageAndIsToldOnce) {
    const QString reason = "Cannot open a socket: Too many open files";
    replies = {{A, "192.0.2.10"}};
    poll();
    noSocket = reason;
    poll();
    poll();
    EXPECT_TRUE(monitor->lastPollOk()) << "the network was not asked";
    noSocket.reset();
    poll();
    // A real outage after it is still told, and a shortage after that is told again.
    replies.clear();
    poll();
    poll();
    noSocket = reason;
    poll();
    poll();
    EXPECT_EQ(lines, (QStringList{kCaption + ": 192.0.2.10", "E: " + reason, "E: Keine Internetverbindung.",
                                  "E: " + reason}));
    EXPECT_FALSE(monitor->lastPollOk());
}

TEST_F(Poll, OneBlankLineAfterAnAnswerShowsAndChangesNothing) {
    replies = {{A, "192.0.2.10"}};
    poll();
    replies = {{kLast, " \r\n"}};
    poll();
    EXPECT_EQ(lines, QStringList{kCaption + ": 192.0.2.10"});
    EXPECT_EQ(shown, "192.0.2.10");
    EXPECT_EQ(monitor->lastAnswer(), "192.0.2.10");
    EXPECT_TRUE(monitor->lastPollOk());
}

TEST_F(Poll, TwoEmptyLinesAfterAnAnswerAreAChange) {
    replies = {{A, "192.0.2.10"}};
    poll();
    replies = {{kLast, "\r\n\r\n"}};
    poll();
    EXPECT_EQ(lines, (QStringList{kCaption + ": 192.0.2.10", kCaption + ": "}));
    EXPECT_EQ(daily(), "15.12.26 10:20:30: 192.0.2.10\r\n15.12.26 10:20:30: \r\n");
}

TEST_F(Poll, MidnightCaptionIsTheDateAlone) {
    clock.set(QDateTime(QDate(2026, 12, 15), QTime(0, 0, 0)));
    replies = {{A, "192.0.2.10"}};
    poll();
    EXPECT_EQ(lines, QStringList{"15.12.26: 192.0.2.10"});
    EXPECT_EQ(monitor->nextTimeCaptionText(), "00:01:00");
    clock.set(QDateTime(QDate(2026, 12, 15), QTime(23, 59, 30)));
    poll();
    EXPECT_EQ(monitor->nextTimeCaptionText(), "00:00:30") << "the next time wraps past midnight";
    EXPECT_EQ(daily(), "15.12.26: 192.0.2.10\r\n");
}

TEST_F(Poll, DailyLogFailureIsReportedAndPollCompletes) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("261215_Log.txt"));
    replies.clear();
    poll();
    replies = {{A, "192.0.2.10"}};
    poll();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1], kCaption + ": 192.0.2.10");
    EXPECT_TRUE(lines[2].startsWith("Log: ")) << lines[2].toStdString();
    EXPECT_TRUE(monitor->lastPollOk());
}

// Daily lines that could not be written wait and are written with the next one, in order, each with its own
// time; the failing streak is one "Log: " line, and the lines written later are told. A line still waiting
// when the monitor goes gets a last try, and one that still cannot be written is told as lost.
TEST_F(Poll, DailyLinesThatCouldNotBeWrittenAreWrittenWithTheNext) {
    const QString today = dir.filePath("261215_Log.txt");
    const QByteArray waited = "15.12.26 10:20:30: 192.0.2.20\r\n15.12.26 10:21:30: 192.0.2.21\r\n";
    enum class Freed { BeforeTheNextChange, AtTheEnd, Never };
    for (const Freed freed : {Freed::BeforeTheNextChange, Freed::AtTheEnd, Freed::Never}) {
        SCOPED_TRACE(int(freed));
        QFile::remove(today);
        start("");
        lines.clear();
        ASSERT_TRUE(QDir(dir.path()).mkdir("261215_Log.txt"));
        const char *times[] = {"10:20:30", "10:21:30", "10:22:30"};
        for (int i = 0; i < 2; ++i) {
            clock.set(QDateTime(QDate(2026, 12, 15), QTime::fromString(times[i])));
            replies = {{A, "192.0.2." + QByteArray::number(20 + i)}};
            poll();
        }
        EXPECT_EQ(lines.filter(QRegularExpression("^Log: ")),
                  QStringList{"Log: Cannot open " + today + ": Is a directory"})
            << lines.join('\n').toStdString();
        lines.clear();
        if (freed == Freed::BeforeTheNextChange) {
            ASSERT_TRUE(QDir(today).removeRecursively());
            clock.set(QDateTime(QDate(2026, 12, 15), QTime::fromString(times[2])));
            replies = {{A, "192.0.2.22"}};
            poll();
            EXPECT_EQ(daily(), waited + "15.12.26 10:22:30: 192.0.2.22\r\n");
            EXPECT_TRUE(lines.contains("Tagesdatei: 2 zurückgehaltene Zeile(n) nachgetragen."))
                << lines.join('\n').toStdString();
            lines.clear();
            monitor->endOfRun();
            EXPECT_EQ(lines, QStringList{}) << "nothing waited at the end";
        } else if (freed == Freed::AtTheEnd) {
            ASSERT_TRUE(QDir(today).removeRecursively());
            monitor->endOfRun();
            EXPECT_EQ(daily(), waited) << "the end of the run wrote what waited";
            EXPECT_EQ(lines, QStringList{"Tagesdatei: 2 zurückgehaltene Zeile(n) nachgetragen."});
        } else {
            monitor->endOfRun();
            EXPECT_EQ(lines,
                      QStringList{"Log: 2 Zeile(n) konnte(n) nicht in die Tagesdatei geschrieben werden und "
                                  "gehen verloren."});
            ASSERT_TRUE(QDir(today).removeRecursively());
        }
    }
}

// A program that cannot be started ends the change with its "E: " line, and its daily line is still written,
// after it: the one lasting record of the change.
TEST_F(Poll, FailingLaunchEndsThePollAfterItsDailyLine) {
    start("[Run]\nCmd=/nonexistent/notify\nParam=$IP$\n");
    replies.clear();
    poll(); // an outage first, so the abandoned poll can't set the flag
    QStringList dailyWhenTheErrorCame;
    QObject::connect(monitor.get(), &Monitor::activityLine, [&](const QString &l) {
        if (l.startsWith("E: Failed"))
            dailyWhenTheErrorCame.append(QString::fromUtf8(daily()));
    });
    replies = {{A, "192.0.2.10"}};
    poll();
    EXPECT_EQ(lines, (QStringList{"Run: /nonexistent/notify $IP$", "E: Keine Internetverbindung.",
                                  kCaption + ": 192.0.2.10",
                                  "E: Failed to execute /nonexistent/notify 192.0.2.10 : 2"}));
    EXPECT_EQ(dailyWhenTheErrorCame, QStringList{""}) << "the daily line comes after the error line";
    EXPECT_EQ(daily(), "15.12.26 10:20:30: 192.0.2.10\r\n");
    EXPECT_FALSE(monitor->lastPollOk());
    EXPECT_EQ(monitor->lastFirstLine(), "192.0.2.10") << "not retried until the first line changes";
    EXPECT_TRUE(monitor->timer().isActive());
    lines.clear();
    poll();
    EXPECT_TRUE(lines.isEmpty());
}

// The address goes into the arguments after they are split: blanks and commas in it never make more.
TEST_F(Poll, LaunchedProgramGetsTheAddressInsideItsArgument) {
    QFile script(dir.filePath("record.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    script.close();
    script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    start("[Run]\nCmd=" + script.fileName().toUtf8() + "\nParam=--ip=$IP$ $IP$,last\n");
    replies = {{A, "192.0.2.1 gw,x \"q\"\nsecond line"}};
    poll();
    const QString args = script.fileName() + ".args";
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(args) && !deadline.hasExpired())
        QThread::msleep(20);
    QFile recorded(args);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    EXPECT_EQ(recorded.readAll(), QByteArray("--ip=192.0.2.1 gw,x \"q\"\0"
                                             "192.0.2.1 gw,x \"q\"\0last\0",
                                             48));
}

TEST_F(Poll, NoPollStartsInsideARunningOne) {
    int nested = 0;
    onFetch = [&] {
        if (nested++ == 0)
            monitor->Timer1Timer();
    };
    replies = {{A, "192.0.2.10"}};
    poll();
    EXPECT_EQ(asked, QStringList{A});
    EXPECT_EQ(lines, QStringList{kCaption + ": 192.0.2.10"});
}

TEST(EndpointSearch, EmptyListAndThrowingFetchFail) {
    EXPECT_FALSE(searchEndpoints({}, [](const HttpRequest &) {
                     return HttpResult{true, 200, "1.2.3.4", {}, {}};
                 }).success);
    int calls = 0;
    const SearchResult thrown = searchEndpoints({"a", "b"}, [&](const HttpRequest &) -> HttpResult {
        ++calls;
        throw std::runtime_error("boom");
    });
    EXPECT_FALSE(thrown.success);
    EXPECT_EQ(calls, 1) << "the endpoints after an error are not asked";
}

// What a verbose poll is told of each endpoint: a transfer error, an error page (not 2xx, though it begins
// with a digit), a word passed over while another endpoint follows, and the last endpoint's word, which is
// taken for want of a better one.
TEST(EndpointSearch, EachEndpointGetsItsVerdictInOrder) {
    using Verdict = EndpointAttempt::Verdict;
    const QMap<QString, HttpResult> replies{
        {"fails", HttpResult{false, 0, {}, "Connection refused", "127.0.0.1"}},
        {"error-page", HttpResult{true, 503, "503 Service Unavailable", {}, "127.0.0.1"}},
        {"word", HttpResult{true, 200, "router", {}, "127.0.0.1"}},
        {"last-word", HttpResult{true, 200, "gateway", {}, "127.0.0.1"}},
        {"digits", HttpResult{true, 200, "192.0.2.5", {}, "127.0.0.1"}},
    };
    const struct {
        QStringList endpoints;
        QList<Verdict> verdicts;
        bool success;
        QStringList lines;
    } cases[] = {
        {{"fails", "error-page", "word", "last-word"},
         {Verdict::Failed, Verdict::NotSuccess, Verdict::NoDigit, Verdict::Taken},
         true,
         {"gateway"}},
        {{"word", "digits", "fails"}, {Verdict::NoDigit, Verdict::Taken}, true, {"192.0.2.5"}},
        {{"digits", "error-page"}, {Verdict::Taken}, true, {"192.0.2.5"}},
        {{"word", "error-page"}, {Verdict::NoDigit, Verdict::NotSuccess}, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.endpoints.join(' ').toStdString());
        QList<Verdict> verdicts;
        QList<qsizetype> indexes;
        const SearchResult result = searchEndpoints(
            c.endpoints, [&](const HttpRequest &r) { return replies.value(r.url); },
            [&](const EndpointAttempt &attempt) {
                verdicts.append(attempt.verdict);
                indexes.append(attempt.index);
            });
        EXPECT_EQ(verdicts, c.verdicts);
        for (qsizetype i = 0; i < indexes.size(); ++i)
            EXPECT_EQ(indexes[i], i);
        EXPECT_EQ(result.success, c.success);
        if (c.success) {
            EXPECT_EQ(result.lines, c.lines);
        }
    }
}

// Under a set family an answer whose first line is an address of the other family is a failed endpoint; an
// answer that is no address keeps the usual rule.
TEST(EndpointSearch, AnAnswerOfTheOtherFamilyIsAFailedEndpoint) {
    using Verdict = EndpointAttempt::Verdict;
    const QMap<QString, HttpResult> replies{
        {"v4", HttpResult{true, 200, "192.0.2.5\r\n", {}, "127.0.0.1"}},
        {"v6", HttpResult{true, 200, " 2001:db8::42 \r\nhost\r\n", {}, "127.0.0.1"}},
        {"v6-letter", HttpResult{true, 200, "fd00::1", {}, "127.0.0.1"}},
        {"word", HttpResult{true, 200, "router", {}, "127.0.0.1"}},
        {"digits", HttpResult{true, 200, "192.0.2.5 via router", {}, "127.0.0.1"}},
    };
    const struct {
        IpFamily family;
        QStringList endpoints;
        QList<Verdict> verdicts;
        QStringList lines; // empty: the search failed
    } cases[] = {
        {IpFamily::V4, {"v6", "v4"}, {Verdict::OtherFamily, Verdict::Taken}, {"192.0.2.5"}},
        {IpFamily::V4, {"v6-letter", "v4"}, {Verdict::OtherFamily, Verdict::Taken}, {"192.0.2.5"}},
        {IpFamily::V4, {"v4", "v6"}, {Verdict::Taken}, {"192.0.2.5"}},
        {IpFamily::V6, {"v4", "v6"}, {Verdict::OtherFamily, Verdict::Taken}, {" 2001:db8::42 ", "host"}},
        {IpFamily::V4, {"word", "v6"}, {Verdict::NoDigit, Verdict::OtherFamily}, {}},
        {IpFamily::V6, {"digits"}, {Verdict::Taken}, {"192.0.2.5 via router"}},
        {IpFamily::V6, {"word"}, {Verdict::Taken}, {"router"}},
        {IpFamily::Any, {"v6", "v4"}, {Verdict::Taken}, {" 2001:db8::42 ", "host"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.endpoints.join(' ') + " under " + familyName(c.family)).toStdString());
        QList<Verdict> verdicts;
        const SearchResult result = searchEndpoints(
            c.endpoints, [&](const HttpRequest &r) { return replies.value(r.url); },
            [&](const EndpointAttempt &attempt) { verdicts.append(attempt.verdict); }, c.family);
        EXPECT_EQ(verdicts, c.verdicts);
        EXPECT_EQ(result.success, !c.lines.isEmpty());
        EXPECT_EQ(result.lines, c.lines);
    }
}

TEST(TimeCaption, GermanShortDateAnd24HourTime) {
    const QDateTime t(QDate(2026, 12, 15), QTime(19, 5, 7));
    TimeCaptions captions;
    EXPECT_EQ(captions.last(t.date(), t.time()), "15.12.26 19:05:07");
    EXPECT_EQ(captions.next(QTime(9, 5, 7)), "09:05:07");
    EXPECT_EQ(captions.last(t.date(), QTime(0, 0, 0, 500)), "15.12.26") << "midnight shows the date alone";
    EXPECT_EQ(captions.last(QDate(2026, 12, 16), QTime(0, 0, 1)), "16.12.26 00:00:01") << "a new day";
    EXPECT_EQ(captions.last(QDate(2027, 1, 2), QTime(12, 0, 0)), "02.01.27 12:00:00");
}

// The same poll over real sockets: a scripted HTTP peer and nginx with test certificates.
class RealNetwork : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QStringList pollOnce(const QStringList &links, const QString &caFile) {
        QFile ini(dir.filePath("w.ini"));
        EXPECT_TRUE(ini.open(QIODevice::WriteOnly));
        for (qsizetype i = 0; i < links.size(); ++i)
            ini.write(i == 0 ? "[Link]\n" : "");
        for (qsizetype i = 0; i < links.size(); ++i)
            ini.write(QStringLiteral("U%1=%2\n").arg(i).arg(links[i]).toUtf8());
        ini.close();
        MonitorOptions options;
        options.sslAvailable = true;
        options.caFile = caFile;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        Monitor monitor(ini.fileName(), options);
        QStringList lines;
        QObject::connect(&monitor, &Monitor::activityLine, [&](const QString &l) { lines.append(l); });
        monitor.guarded([&] { monitor.FormShow(); });
        return lines;
    }

    QTemporaryDir dir;
    FakeClock clock;
};

TEST_F(RealNetwork, ChunkedBomBodyAfterErrorPageAndReset) {
    test::ScriptedHttpServer server;
    server.setRoute("/reset", {.raw = {}, .delayMs = 0, .reset = true, .stallMs = 0});
    server.setRoute("/missing", test::ScriptedHttpServer::Reply::text("<html>not here</html>", 404));
    server.setRoute("/ip", test::ScriptedHttpServer::Reply::chunked({"\xEF\xBB\xBF"
                                                                     "203.0.",
                                                                     "113.7\r\n", "gw<br>x"}));
    const QStringList lines = pollOnce({server.url("/reset"), server.url("/missing"), server.url("/ip")}, {});
    EXPECT_EQ(lines, (QStringList{"SSL: ", kCaption + ": 203.0.113.7\r\ngw\r\nx"}));
    const QList<QByteArray> heads = server.requests();
    ASSERT_EQ(heads.size(), 3);
    EXPECT_TRUE(heads[0].startsWith("GET /reset HTTP/1.1\r\n"));
    EXPECT_TRUE(heads[1].startsWith("GET /missing HTTP/1.1\r\n"));
    EXPECT_TRUE(heads[2].startsWith("GET /ip HTTP/1.1\r\n"));
}

TEST_F(RealNetwork, AnEndpointThatSendsTooMuchIsPassedOver) {
    test::ScriptedHttpServer server;
    server.setRoute("/download", test::ScriptedHttpServer::Reply::text(QByteArray(3 * 1024 * 1024, '1')));
    server.setRoute("/ip", test::ScriptedHttpServer::Reply::text("203.0.113.7"));
    const QStringList lines = pollOnce({server.url("/download"), server.url("/ip")}, {});
    EXPECT_EQ(lines, (QStringList{"SSL: ", kCaption + ": 203.0.113.7"}));
    EXPECT_EQ(server.requests().size(), 2);
}

TEST_F(RealNetwork, BadCertificatesArePassedOver) {
    test::TlsServer untrusted(test::CertKind::Untrusted, "198.51.100.1\n");
    test::TlsServer wrongHost(test::CertKind::WrongHost, "198.51.100.2\n");
    test::TlsServer trusted(test::CertKind::Trusted, "198.51.100.3\n");
    ASSERT_TRUE(untrusted.ok()) << untrusted.error().toStdString();
    ASSERT_TRUE(wrongHost.ok()) << wrongHost.error().toStdString();
    ASSERT_TRUE(trusted.ok()) << trusted.error().toStdString();
    // The wrong-host certificate chains to the CA we trust, so only its name can make it fail.
    const QString ca = QDir(dir.path()).filePath("cas.pem");
    QFile bundle(ca);
    ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
    for (const QString &file : {wrongHost.caFile(), trusted.caFile()}) {
        QFile part(file);
        ASSERT_TRUE(part.open(QIODevice::ReadOnly));
        bundle.write(part.readAll());
    }
    bundle.close();
    const QStringList lines = pollOnce({untrusted.url("/ip"), wrongHost.url("/ip"), trusted.url("/ip")}, ca);
    EXPECT_EQ(lines, (QStringList{"SSL: ", kCaption + ": 198.51.100.3"}));
}

} // namespace
