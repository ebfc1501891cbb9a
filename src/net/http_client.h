#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>

namespace wanlog {

// The user agent the address poll sends; endpoints key their plain-text answer on a browser-like agent.
inline constexpr const char *kPollUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; v: 124.0) Gecko/20100101 Firefox/124.0";

// Which address family a request may resolve and connect over. On a dual-stack line the two families give
// two different answers, so a watcher that must follow one of them can't let the resolver pick.
enum class IpFamily { Any, V4, V6 };

// The family of an address written as text ("192.0.2.1", "2001:db8::1"); Any when the text is none. With
// `bytes`, the address in network order there too (4 or 16 bytes; empty when none).
IpFamily addressFamily(const QString &text, QByteArray *bytes = nullptr);
// The address as the C library writes it ("2001:DB8:0::7" becomes "2001:db8::7"), so two spellings of one
// address compare equal; empty when the text is none.
QString canonicalAddress(const QString &text);

struct HttpRequest {
    QByteArray method = "GET";
    IpFamily family = IpFamily::Any;
    QString url; // a URL without a scheme is taken as http
    QByteArray userAgent = kPollUserAgent;
    QList<QByteArray> extraHeaders; // sent after the client's own lines, in order, byte for byte
    // Sent as the request's body with its Content-Length when not empty (an API's JSON); its type is the
    // caller's line in extraHeaders. Empty sends no body, whatever the method.
    QByteArray body;
};

struct HttpResult {
    bool ok = false;     // no transport error and at least one body byte; the status code is not looked at
    long status = 0;     // HTTP status code when a response head arrived, else 0
    QByteArray body;     // the body as received (chunked coding removed)
    QString error;       // why ok is false: transport error text, or "empty body"
    QString peerAddress; // the IP address connected to, or the last one tried; empty when none was tried
    // The request never left this machine: it could not open a socket (the descriptor limit is reached).
    // Not a sign of the network, which was never asked.
    bool noSocket = false;
    // The header lines of the response head that came last, as received without their line ends: an API
    // says in them how long to wait (Retry-After).
    QList<QByteArray> headers{};

    // The value of the first header line of that name (any case), trimmed; empty when there is none.
    QByteArray header(const QByteArray &name) const;
    // The stop flag ended the request.
    bool stopped = false;
    // The host whose name lookup had not answered when the request ended; empty when it had, or none was
    // needed.
    QString lookingUp = {};
};

struct HttpClientOptions {
    static constexpr long kTotalTimeoutSeconds = 120;

    bool tlsAvailable = true; // without TLS, an https URL fails as it would with no TLS layer at all
    QString caFile;           // trusted roots in place of the system's bundle; empty uses the system's
    long connectTimeoutSeconds = 75;
    long receiveTimeoutSeconds = 90;
    // However the peer spaces its bytes, no request takes longer than this in all: a peer that drips its
    // reply would otherwise hold the poll and every channel behind it for as long as it likes.
    long totalTimeoutSeconds = kTotalTimeoutSeconds;
    // An answer is an address or a few lines; an endpoint that streams a download instead must not grow
    // the process without bound. A larger body ends the transfer, and the request fails.
    qsizetype maxBodyBytes = 1024 * 1024;
    // When set, a transfer in progress ends at once, also inside the name lookup: a stop request must not
    // wait for a slow endpoint or a name server that does not answer.
    const std::atomic<bool> *cancel = nullptr;
};

// The scheme of a URL as the client sees it, in lower case, or empty when it has none (it then goes out as
// http). "host:8080/ip" is a host with a port, not the scheme "host".
QString urlScheme(const QString &url);
// Whether the client can ask an endpoint over this scheme: http, and https when TLS is available.
bool schemeSpoken(const QString &scheme, bool tlsAvailable);

// One request, one new connection, closed when the request ends. Failure is a result, never an exception.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    HttpResult perform(const HttpRequest &request) const;

    // Sets up libcurl and the TLS library under it, once per process. The TLS library keeps state of the
    // thread that sets it up and frees it only at the process's end: a program whose requests run on a
    // thread that ends earlier calls this first on its main thread. perform() calls it too.
    static void setUpLibrary();

private:
    HttpClientOptions options_;
};

} // namespace wanlog
