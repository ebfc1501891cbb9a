#include "net/http_client.h"
#include "tests/support/http_server.h"
#include "tests/support/tls_server.h"

#include "tests/support/qt_print.h"
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {
namespace {

using test::CertKind;
using test::ScriptedHttpServer;
using test::TlsServer;
using Reply = ScriptedHttpServer::Reply;

HttpRequest get(const QString &url) {
    HttpRequest request;
    request.url = url;
    return request;
}

Reply scripted(QByteArray raw, int delayMs = 0, int stallMs = 0, bool reset = false) {
    Reply reply;
    reply.raw = std::move(raw);
    reply.delayMs = delayMs;
    reply.stallMs = stallMs;
    reply.reset = reset;
    return reply;
}

QByteArray port(const ScriptedHttpServer &server) {
    return QByteArray::number(server.port());
}

QByteArray ownLines(const QByteArray &userAgent = kPollUserAgent) {
    return "Keep-Alive: 300\r\nConnection: keep-alive\r\nUser-Agent: " + userAgent + "\r\n";
}

struct HeadCase {
    const char *name;
    QByteArray method;
    QByteArray url; // "PORT" stands for the server's port
    QByteArray userAgent;
    QList<QByteArray> extraHeaders;
    QByteArray expected; // "PORT" stands for the server's port
};

TEST(HttpClient, SendsExactlyTheExpectedRequestHead) {
    const QByteArray defaultLines = ownLines();
    const HeadCase cases[] = {
        {"plain",
         "GET",
         "http://127.0.0.1:PORT/wanlog.php",
         kPollUserAgent,
         {},
         "GET /wanlog.php HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + defaultLines + "\r\n"},
        {"user and password",
         "GET",
         "http://Aladdin:open%20sesame@127.0.0.1:PORT/ip",
         kPollUserAgent,
         {},
         "GET /ip HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" +
             defaultLines + "\r\n"},
        {"user without password",
         "GET",
         "http://wanlog@127.0.0.1:PORT/ip",
         kPollUserAgent,
         {},
         "GET /ip HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + defaultLines + "\r\n"},
        {"no scheme",
         "GET",
         "127.0.0.1:PORT/plain",
         kPollUserAgent,
         {},
         "GET /plain HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + defaultLines + "\r\n"},
        {"odd path and query",
         "GET",
         "http://127.0.0.1:PORT/a/../b/./%7e%41;p=1?q=a%2Fb&e=&x=!$'()*,;:@/?~",
         kPollUserAgent,
         {},
         "GET /a/../b/./%7e%41;p=1?q=a%2Fb&e=&x=!$'()*,;:@/?~ HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" +
             defaultLines + "\r\n"},
        {"no path",
         "GET",
         "http://127.0.0.1:PORT",
         kPollUserAgent,
         {},
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + defaultLines + "\r\n"},
        {"post with extra lines",
         "POST",
         "http://127.0.0.1:PORT/bot12:AB/sendMessage?chat_id=5&text=up",
         "WanlogTest/2.0",
         {"X-Token:  two  spaces ", "Accept-Language: de"},
         "POST /bot12:AB/sendMessage?chat_id=5&text=up HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" +
             ownLines("WanlogTest/2.0") + "X-Token:  two  spaces \r\nAccept-Language: de\r\n\r\n"},
    };
    for (const HeadCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.setDefault(Reply::text("ok"));
        HttpRequest request;
        request.method = c.method;
        request.url = QString::fromUtf8(QByteArray(c.url).replace("PORT", port(server)));
        request.userAgent = c.userAgent;
        request.extraHeaders = c.extraHeaders;

        const HttpResult result = HttpClient().perform(request);

        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.body, "ok");
        ASSERT_EQ(server.requestCount(), 1);
        EXPECT_EQ(server.requests().at(0).toStdString(),
                  QByteArray(c.expected).replace("PORT", port(server)).toStdString());
    }
}

// A family set on the request holds for the lookup and the connection alike: the server listens on
// 127.0.0.1 alone, and "localhost" has an address of each family.
TEST(HttpClient, AFamilySetKeepsToItsAddresses) {
    const struct {
        const char *host;
        IpFamily family;
        bool answers;
        const char *peer; // the address connected to or tried; empty for none
    } cases[] = {
        {"127.0.0.1", IpFamily::Any, true, "127.0.0.1"}, {"127.0.0.1", IpFamily::V4, true, "127.0.0.1"},
        {"127.0.0.1", IpFamily::V6, false, ""},          {"localhost", IpFamily::V4, true, "127.0.0.1"},
        {"localhost", IpFamily::V6, false, "::1"},       {"[::1]", IpFamily::V4, false, ""},
    };
    ScriptedHttpServer server;
    server.setDefault(Reply::text("192.0.2.1"));
    for (const auto &c : cases) {
        const int connections = server.connectionCount();
        HttpRequest request = get("http://" + QString::fromLatin1(c.host) + ':' + port(server) + "/ip");
        request.family = c.family;
        const HttpResult result = HttpClient().perform(request);
        EXPECT_EQ(result.ok, c.answers)
            << c.host << ' ' << int(c.family) << ' ' << result.error.toStdString();
        EXPECT_EQ(server.connectionCount() - connections, c.answers ? 1 : 0)
            << c.host << ' ' << int(c.family);
        EXPECT_EQ(result.peerAddress.toStdString(), c.peer) << c.host << ' ' << int(c.family);
    }
}

// An API's request: a verb with a JSON body, which goes out whole with its length and type, and the answer's
// header lines, which the caller reads (Retry-After). Without a body no length is sent, whatever the verb.
TEST(HttpClient, SendsABodyWithItsLengthAndReadsTheAnswersHeaders) {
    const struct {
        const char *name;
        QByteArray method;
        QByteArray body;
        QByteArray expectedHead; // "PORT" stands for the server's port
    } cases[] = {
        {"patch with json", "PATCH", R"({"content":"192.0.2.7"})",
         "PATCH /zones/z/dns_records/r HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + ownLines("WanlogTest/2.0") +
             "Content-Type: application/json\r\nContent-Length: 23\r\n\r\n"},
        {"post with json", "POST", R"({"name":"h.example.net","type":"AAAA"})",
         "POST /zones/z/dns_records/r HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + ownLines("WanlogTest/2.0") +
             "Content-Type: application/json\r\nContent-Length: 38\r\n\r\n"},
        // Larger than curl's threshold for waiting on a 100 Continue, which the peer never sends.
        {"post with a large body", "POST", QByteArray(1536 * 1024, 'x'), {}},
        {"patch without a body",
         "PATCH",
         {},
         "PATCH /zones/z/dns_records/r HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + ownLines("WanlogTest/2.0") +
             "Content-Type: application/json\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.setDefault(scripted("HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
                                   "retry-after:  120 \r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
        HttpRequest request;
        request.method = c.method;
        request.url = server.url("/zones/z/dns_records/r");
        request.userAgent = "WanlogTest/2.0";
        request.extraHeaders = {"Content-Type: application/json"};
        request.body = c.body;
        HttpClientOptions options;
        options.totalTimeoutSeconds = 20;

        const HttpResult result = HttpClient(options).perform(request);

        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_EQ(result.status, 429);
        EXPECT_EQ(result.header("Retry-After"), "120");
        EXPECT_EQ(result.header("content-type"), "application/json");
        EXPECT_EQ(result.header("Location"), "");
        ASSERT_EQ(server.requestCount(), 1);
        if (!c.expectedHead.isEmpty()) {
            EXPECT_EQ(server.requests().at(0).toStdString(),
                      QByteArray(c.expectedHead).replace("PORT", port(server)).toStdString());
        }
        EXPECT_TRUE(server.requests().at(0).startsWith(c.method + ' '));
        EXPECT_FALSE(server.requests().at(0).contains("Expect")) << server.requests().at(0).toStdString();
        EXPECT_TRUE(server.bodies().at(0) == c.body) << server.bodies().at(0).size();
    }

    // A head before the answer's own (100 Continue) is not the answer's.
    ScriptedHttpServer server;
    server.setDefault(scripted("HTTP/1.1 100 Continue\r\nRetry-After: 7\r\n\r\n"
                               "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\nContent-Length: 2\r\n"
                               "Connection: close\r\n\r\n{}"));
    HttpRequest request;
    request.method = "PATCH";
    request.url = server.url("/r");
    request.body = "{}";
    const HttpResult result = HttpClient().perform(request);
    EXPECT_EQ(result.status, 429) << result.error.toStdString();
    EXPECT_EQ(result.header("Retry-After"), "120");
}

struct BodyCase {
    const char *name;
    Reply reply;
    long status;
    QByteArray body;
};

TEST(HttpClient, TakesTheBodyHoweverItIsDelimited) {
    const BodyCase cases[] = {
        {"content length", Reply::text("203.0.113.7"), 200, "203.0.113.7"},
        {"chunked", Reply::chunked({"203.0.", "113", ".7"}), 200, "203.0.113.7"},
        {"until close", Reply::untilClose("203.0.113.7\n"), 200, "203.0.113.7\n"},
        // The status is not looked at: an error page is still a body the caller may judge.
        {"error page", Reply::text("<h1>no such page</h1>", 404), 404, "<h1>no such page</h1>"},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.setRoute("/ip", c.reply);

        const HttpResult result = HttpClient().perform(get(server.url("/ip")));

        EXPECT_TRUE(result.ok) << result.error.toStdString();
        EXPECT_TRUE(result.error.isEmpty());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
    }
}

TEST(HttpClient, RedirectIsNotFollowedAndCountsByItsOwnBody) {
    ScriptedHttpServer server;
    server.setRoute("/ip", scripted("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n"
                                    "Connection: close\r\n\r\nmoved"));
    server.setRoute("/elsewhere", Reply::text("203.0.113.7"));

    const HttpResult result = HttpClient().perform(get(server.url("/ip")));

    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.body, "moved");
    EXPECT_EQ(server.requestCount(), 1);
}

struct FailureCase {
    const char *name;
    Reply reply;
    QString errorPattern; // what the error text must contain
};

TEST(HttpClient, BrokenAnswersFail) {
    const FailureCase cases[] = {
        {"empty body", Reply::text(""), "^empty body$"},
        {"reset", scripted("", 0, 0, true), ""},
        {"shorter than its length",
         scripted("HTTP/1.1 200 OK\r\nContent-Length: 20\r\nConnection: close\r\n\r\nshort"), ""},
        // Without the receive timeout both of these would end well once the peer closes.
        {"stall inside the body", scripted(Reply::untilClose("203.0.113.7").raw, 0, 4000),
         "too slow|timed out"},
        {"silent before the head", scripted(Reply::text("203.0.113.7").raw, 4000), "too slow|timed out"},
    };
    HttpClientOptions options;
    options.receiveTimeoutSeconds = 1;
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.setRoute("/ip", c.reply);

        const HttpResult result = HttpClient(options).perform(get(server.url("/ip")));

        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.error.isEmpty());
        EXPECT_TRUE(result.error.contains(QRegularExpression(c.errorPattern))) << result.error.toStdString();
        EXPECT_EQ(server.requestCount(), 1);
    }
}

TEST(HttpClient, BodyIsCappedAndALargerOneFails) {
    struct CapCase {
        const char *name;
        qsizetype cap;
        Reply reply;
        bool ok;
    };
    const QByteArray sixteen(16, '7');
    const CapCase cases[] = {
        {"exactly the cap", 16, Reply::text(sixteen), true},
        {"one byte over", 16, Reply::text(sixteen + "7"), false},
        {"chunked past the cap", 16, Reply::chunked({"1234567890", "1234567890"}), false},
        {"until close past the cap", 16, Reply::untilClose(sixteen + "7"), false},
        // A download behind a mistyped link: stopped at the default cap, not read to its end.
        {"large body, default cap", HttpClientOptions().maxBodyBytes,
         Reply::text(QByteArray(8 * 1024 * 1024, 'x')), false},
    };
    for (const CapCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server;
        server.setRoute("/ip", c.reply);
        HttpClientOptions options;
        options.maxBodyBytes = c.cap;

        const HttpResult result = HttpClient(options).perform(get(server.url("/ip")));

        EXPECT_EQ(result.ok, c.ok) << result.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(result.body.size(), c.cap);
        } else {
            EXPECT_EQ(result.error, QStringLiteral("answer larger than %1 bytes").arg(c.cap));
            EXPECT_TRUE(result.body.isEmpty());
        }
    }
}

TEST(HttpClient, RefusedPortFails) {
    // A bound socket that never listens refuses connections, and holding it keeps the port from being reused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length), 0);

    const HttpResult result =
        HttpClient().perform(get(QStringLiteral("http://127.0.0.1:%1/ip").arg(ntohs(address.sin_port))));
    ::close(fd);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_FALSE(result.noSocket) << "a refusing peer was asked, so the network was";
}

// Every descriptor this process may have is in use, as after a leak: the soft limit is lowered to the
// lowest free number, so no new descriptor can be had until the object goes.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int lowestFree = 0;
        while (::fcntl(lowestFree, F_GETFD) != -1)
            ++lowestFree;
        rlimit limit = old_;
        limit.rlim_cur = rlim_t(lowestFree);
        set_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~DescriptorsUsedUp() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorsUsedUp(const DescriptorsUsedUp &) = delete;
    DescriptorsUsedUp &operator=(const DescriptorsUsedUp &) = delete;

    bool set() const { return set_; }

private:
    rlimit old_{};
    bool set_ = false;
};

// curl says "Couldn't connect to server" or "Could not resolve host" when it cannot open its socket or its
// resolver's, the words of an unreachable network; the result tells it apart.
TEST(HttpClient, NoSocketIsToldApartFromAnUnreachablePeer) {
    ScriptedHttpServer server;
    server.setDefault(ScriptedHttpServer::Reply::text("192.0.2.1"));
    // The same request with descriptors to spare reaches the peer (and curl's one-time set-up is done).
    const HttpResult before = HttpClient().perform(get(server.url("/ip")));
    EXPECT_TRUE(before.ok) << before.error.toStdString();
    EXPECT_FALSE(before.noSocket);
    // A name goes to the resolver first, which needs descriptors of its own; no name server is asked.
    for (const QString &url : {server.url("/ip"), QStringLiteral("http://wanlog-test.invalid/ip")}) {
        SCOPED_TRACE(url.toStdString());
        HttpResult result;
        {
            const DescriptorsUsedUp shortage;
            ASSERT_TRUE(shortage.set());
            result = HttpClient().perform(get(url));
        }
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.noSocket);
        EXPECT_EQ(result.error, "Cannot open a socket: " + QString::fromLocal8Bit(std::strerror(EMFILE)));
    }
    EXPECT_EQ(server.requestCount(), 1) << "only the request with descriptors to spare reached the peer";
}

// Sets or removes an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = getenv(name))
            old_ = QByteArray(old);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->constData(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<QByteArray> old_;
};

// The address must come from this machine's own route: a proxy would answer with its own.
TEST(HttpClient, EnvironmentProxiesAreIgnored) {
    ScriptedHttpServer endpoint;
    endpoint.setRoute("/ip", Reply::text("198.51.100.20"));
    ScriptedHttpServer proxy;
    proxy.setRoute("/", Reply::text("203.0.113.99"));
    const QByteArray proxyUrl = "http://127.0.0.1:" + port(proxy);
    const ScopedEnv env[] = {{"http_proxy", proxyUrl.constData()},
                             {"HTTP_PROXY", proxyUrl.constData()},
                             {"ALL_PROXY", proxyUrl.constData()},
                             {"all_proxy", proxyUrl.constData()},
                             {"no_proxy", nullptr},
                             {"NO_PROXY", nullptr}};
    const HttpResult result = HttpClient().perform(get(endpoint.url("/ip")));
    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.body, "198.51.100.20");
    EXPECT_EQ(proxy.requestCount(), 0);
}

struct TlsCase {
    const char *name;
    CertKind kind;
    bool useTestCa;
    bool ok;
};

TEST(HttpClient, HttpsVerifiesChainAndHostName) {
    const TlsCase cases[] = {
        {"trusted", CertKind::Trusted, true, true},
        {"test CA not given", CertKind::Trusted, false, false},
        {"self-signed", CertKind::Untrusted, true, false},
        {"wrong host name", CertKind::WrongHost, true, false},
    };
    for (const TlsCase &c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(c.kind, "198.51.100.4\n");
        ASSERT_TRUE(server.ok()) << server.error().toStdString();
        HttpClientOptions options;
        if (c.useTestCa) {
            options.caFile = server.caFile();
        }

        const HttpResult result = HttpClient(options).perform(get(server.url("/ip")));

        EXPECT_EQ(result.ok, c.ok) << result.error.toStdString();
        if (c.ok) {
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.body, "198.51.100.4\n");
        } else {
            EXPECT_FALSE(result.error.isEmpty());
            EXPECT_TRUE(result.body.isEmpty());
        }
    }
}

TEST(HttpClient, HttpsWithoutTlsFailsWithoutConnecting) {
    ScriptedHttpServer server;
    server.setDefault(Reply::text("203.0.113.7"));
    HttpClientOptions options;
    options.tlsAvailable = false;
    const QString hostPort = QStringLiteral("127.0.0.1:%1/ip").arg(server.port());

    for (const QString &scheme : {QStringLiteral("https://"), QStringLiteral("HTTPS://")}) {
        SCOPED_TRACE(scheme.toStdString());
        const HttpResult result = HttpClient(options).perform(get(scheme + hostPort));
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.error.contains(QStringLiteral("TLS is not available")))
            << result.error.toStdString();
    }
    EXPECT_EQ(server.connectionCount(), 0);

    // Plain http still works without TLS, and shows the connection counter does see connections.
    const HttpResult plain = HttpClient(options).perform(get(server.url("/ip")));
    EXPECT_TRUE(plain.ok) << plain.error.toStdString();
    EXPECT_EQ(server.connectionCount(), 1);
}

} // namespace
} // namespace wanlog

namespace wanlog {
namespace {

// A peer that keeps every single wait short but spaces its reply over far more time than the total limit.
TEST(HttpClient, DrippingPeerIsCutOffAtTheTotalLimit) {
    test::TestPki pki;
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    const test::TlsIdentity identity = pki.identity(CertKind::Trusted);
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ScriptedHttpServer server(tls ? identity : test::TlsIdentity{});
        Reply drip = Reply::text("192.0.2.44 and some more text");
        drip.dripMs = 300; // about 20 s for the whole reply
        server.setDefault(drip);
        HttpClientOptions options;
        options.caFile = pki.caFile();
        // No single wait comes near the receive limit, however slow a busy machine makes the drip.
        options.receiveTimeoutSeconds = 10;
        options.totalTimeoutSeconds = 2;
        QElapsedTimer elapsed;
        elapsed.start();
        const HttpResult result = HttpClient(options).perform(get(server.url()));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, "Operation timed out: no complete answer within 2 seconds");
        // Not before the total limit, and not as late as the receive limit or the end of the drip.
        EXPECT_GE(elapsed.elapsed(), 2000);
        EXPECT_LT(elapsed.elapsed(), 8000);
        EXPECT_EQ(server.requestCount(), 1);
    }
}

TEST(HttpClient, BodyCapDefaultsToOneMebibyte) {
    EXPECT_EQ(HttpClientOptions{}.maxBodyBytes, 1024 * 1024);
}

TEST(HttpClient, TotalLimitDefaultsToTwoMinutes) {
    EXPECT_EQ(HttpClientOptions{}.totalTimeoutSeconds, 120);
    EXPECT_GT(HttpClientOptions{}.totalTimeoutSeconds, HttpClientOptions{}.receiveTimeoutSeconds)
        << "a single wait of the full receive limit must still fit";
}

} // namespace
} // namespace wanlog
