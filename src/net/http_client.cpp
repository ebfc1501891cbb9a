#include "net/http_client.h"

#include "common/deadline.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wanlog {

IpFamily addressFamily(const QString &text, QByteArray *bytes) {
    const QByteArray latin = text.toLatin1();
    unsigned char address[sizeof(in6_addr)];
    IpFamily family = IpFamily::Any;
    qsizetype size = 0;
    if (::inet_pton(AF_INET, latin.constData(), address) == 1) {
        family = IpFamily::V4;
        size = sizeof(in_addr);
    } else if (::inet_pton(AF_INET6, latin.constData(), address) == 1) {
        family = IpFamily::V6;
        size = sizeof(in6_addr);
    }
    if (bytes)
        *bytes = QByteArray(reinterpret_cast<const char *>(address), size);
    return family;
}

QString canonicalAddress(const QString &text) {
    QByteArray bytes;
    const IpFamily family = addressFamily(text, &bytes);
    if (family == IpFamily::Any)
        return {};
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == IpFamily::V4 ? AF_INET : AF_INET6, bytes.constData(), out, sizeof out);
    return QString::fromLatin1(out);
}

namespace {

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// What the callbacks share while one request runs.
struct Transfer {
    CURL *handle = nullptr;
    QByteArray body;
    qsizetype maxBody = 0;
    bool tooLarge = false;
    MonotonicClock::time_point started;
    MonotonicClock::time_point lastReceived;
    MonotonicClock::duration connectTimeout{};
    MonotonicClock::duration receiveTimeout{};
    MonotonicClock::duration totalTimeout{};
    const std::atomic<bool> *cancel = nullptr;
    // Which limit ended the transfer, noted where it is decided: guessed afterwards from the elapsed time,
    // a transfer ended at the total limit read as the receive rule's, or as curl's own text.
    bool stalled = false;
    bool overTotal = false;
    bool lookupTimedOut = false;
    QString lastTried; // the address of the latest connection attempt, refused or not
    QList<QByteArray> headers;
};

// curl names the peer only once connected; a verbose poll must also say which address refused.
curl_socket_t openSocket(void *userData, curlsocktype, curl_sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void *raw = nullptr;
    if (address->family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in *>(&address->addr)->sin_addr;
    else if (address->family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6 *>(&address->addr)->sin6_addr;
    if (raw && ::inet_ntop(address->family, raw, text, sizeof text))
        static_cast<Transfer *>(userData)->lastTried = QString::fromLatin1(text);
    // Close-on-exec, as every descriptor of ours: a launched program must not inherit a connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

size_t appendBody(char *data, size_t size, size_t count, void *userData) {
    auto *transfer = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    if (bytes > size_t(transfer->maxBody - transfer->body.size())) {
        transfer->tooLarge = true;
        return 0; // anything but `bytes` makes curl abort the transfer
    }
    transfer->body.append(data, static_cast<qsizetype>(bytes));
    transfer->lastReceived = MonotonicClock::now();
    return bytes;
}

size_t noteHeader(char *data, size_t size, size_t count, void *userData) {
    auto *transfer = static_cast<Transfer *>(userData);
    transfer->lastReceived = MonotonicClock::now();
    const size_t bytes = size * count;
    QByteArray line(data, static_cast<qsizetype>(bytes));
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // curl hands over every head it reads (a 100 Continue before the real one): only the last counts.
    if (line.startsWith("HTTP/"))
        transfer->headers.clear();
    else if (line.contains(':') && transfer->headers.size() < 200)
        transfer->headers.append(line);
    return bytes;
}

// Whether curl has the address of the host: a name server that does not answer keeps it waiting here.
bool lookupDone(CURL *handle) {
    curl_off_t micros = 0;
    return curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &micros) == CURLE_OK && micros > 0;
}

// The host of the URL curl was asked for, as a message names it.
QString hostOf(CURL *handle) {
    const char *effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective)
        return QStringLiteral("the host");
    CURLU *url = curl_url();
    char *host = nullptr;
    QString name = QStringLiteral("the host");
    if (url &&
        curl_url_set(url, CURLUPART_URL, effective, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        name = QString::fromUtf8(host);
        curl_free(host);
    }
    curl_url_cleanup(url);
    return name;
}

// curl's low-speed check averages over several seconds, so a peer that sends a burst and then falls
// silent would be waited on for seconds longer than the receive timeout. This cuts it off on time.
int watchReceive(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *transfer = static_cast<Transfer *>(userData);
    if (transfer->cancel && transfer->cancel->load()) {
        return 1;
    }
    const MonotonicClock::time_point now = MonotonicClock::now();
    if (now - transfer->started >= transfer->totalTimeout) {
        transfer->overTotal = true;
        return 1;
    }
    // The lookup is part of the connection and ends with its limit; ended here, the message can name it.
    if (!lookupDone(transfer->handle) && now - transfer->started >= transfer->connectTimeout) {
        transfer->lookupTimedOut = true;
        return 1;
    }
    curl_off_t connectMicros = 0;
    curl_easy_getinfo(transfer->handle, CURLINFO_CONNECT_TIME_T, &connectMicros);
    if (connectMicros <= 0) {
        return 0; // still connecting: the connect timeout is in charge
    }
    const MonotonicClock::time_point connected = transfer->started + std::chrono::microseconds(connectMicros);
    const MonotonicClock::time_point since = std::max(transfer->lastReceived, connected);
    if (now - since >= transfer->receiveTimeout) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

// The scheme as curl will see it, lower case, or empty when there is none: curl only treats "name:/" as a
// scheme once a default protocol is set, so "host:8080/x" stays a host with a port and goes out as http.
QByteArray schemeOf(const QByteArray &url) {
    qsizetype i = 0;
    while (i < url.size()) {
        const char c = url.at(i);
        const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!schemeChar) {
            break;
        }
        ++i;
    }
    if (i > 0 && i + 1 < url.size() && url.at(i) == ':' && url.at(i + 1) == '/') {
        return url.left(i).toLower();
    }
    return {};
}

struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};

using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// curl turns a user name without a password into "user:" credentials; an endpoint gets an Authorization
// line only when the URL carries both, so a lone user name is dropped. Returns null when the URL has no
// lone user name, and the URL string is then used as given.
UrlHandle withoutLoneUser(const QByteArray &url, bool hasScheme) {
    if (!url.contains('@')) {
        return {}; // no user part at all: spare every poll the parse
    }
    UrlHandle parsed(curl_url());
    const QByteArray full = hasScheme ? url : "http://" + url;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, full.constData(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
        return {};
    }
    char *part = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_USER, &part, 0) != CURLUE_OK) {
        return {};
    }
    curl_free(part);
    part = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_PASSWORD, &part, 0) == CURLUE_OK) {
        curl_free(part);
        return {};
    }
    if (curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0) != CURLUE_OK) {
        return {};
    }
    return parsed;
}

bool appendHeader(HeaderList &list, const QByteArray &line) {
    curl_slist *head = curl_slist_append(list.get(), line.constData());
    if (!head) {
        return false;
    }
    // Later appends hand back the same head; only the first one creates it.
    if (!list) {
        list.reset(head);
    }
    return true;
}

// Why this process cannot open a socket right now, or 0 when it can. curl says "Couldn't connect to server"
// or "Could not resolve host" when its socket, or its resolver's, could not be opened, the words of an
// outage; asked after a request that got no answer, this tells the two apart.
int socketShortage() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    const int error = errno;
    return (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) ? error : 0;
}

HttpResult failure(const QString &error, long status = 0) {
    HttpResult result;
    result.status = status;
    result.error = error;
    return result;
}

} // namespace

QString urlScheme(const QString &url) {
    return QString::fromLatin1(schemeOf(url.toUtf8()));
}

bool schemeSpoken(const QString &scheme, bool tlsAvailable) {
    return scheme == QLatin1String("http") || (tlsAvailable && scheme == QLatin1String("https"));
}

// curl_global_init is not thread-safe and must run before any easy handle exists; a function-local static
// gives exactly one call no matter which thread makes the first request.
void HttpClient::setUpLibrary() {
    static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initResult;
}

QByteArray HttpResult::header(const QByteArray &name) const {
    const QByteArray wanted = name.toLower() + ':';
    for (const QByteArray &line : headers) {
        if (line.toLower().startsWith(wanted))
            return line.mid(wanted.size()).trimmed();
    }
    return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

HttpResult HttpClient::perform(const HttpRequest &request) const {
    const QByteArray url = request.url.toUtf8();
    const QByteArray scheme = schemeOf(url);
    const bool wantsTls = scheme == "https";
    if (options_.cancel && options_.cancel->load()) {
        return failure(QStringLiteral("cancelled"));
    }
    if (wantsTls && !options_.tlsAvailable) {
        // Fail before curl is even asked, so no connection is opened that a TLS-less build could not use.
        return failure(QStringLiteral("TLS is not available"));
    }

    setUpLibrary();
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        return failure(QStringLiteral("cannot create a curl handle"));
    }
    CURL *h = easy.get();

    // curl adds Host and, for user:password@ in the URL, Authorization itself and before any custom line;
    // everything after them is ours so the order on the wire is fixed. "Accept:" removes curl's own line.
    HeaderList headers;
    QList<QByteArray> ownLines = {"Accept:", "Keep-Alive: 300", "Connection: keep-alive",
                                  "User-Agent: " + request.userAgent};
    // "Expect:" keeps curl from waiting for a 100 Continue before a larger body.
    if (!request.body.isEmpty())
        ownLines.append("Expect:");
    for (const QByteArray &line : ownLines + request.extraHeaders) {
        if (!appendHeader(headers, line)) {
            return failure(QStringLiteral("out of memory building the request"));
        }
    }

    Transfer transfer;
    transfer.handle = h;
    transfer.cancel = options_.cancel;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const QByteArray caFile = options_.caFile.toLocal8Bit();
    // Without TLS only http is allowed at all, so a redirect or a guess can never reach an https endpoint.
    const char *protocols = options_.tlsAvailable ? "http,https" : "http";
    const long receiveTimeout = options_.receiveTimeoutSeconds > 0 ? options_.receiveTimeoutSeconds : 1;
    const long totalTimeout = options_.totalTimeoutSeconds > 0 ? options_.totalTimeoutSeconds : 1;
    // None set is curl's own default.
    const long connectTimeout = options_.connectTimeoutSeconds > 0 ? options_.connectTimeoutSeconds : 300;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    const UrlHandle adjustedUrl = withoutLoneUser(url, !scheme.isEmpty());
    if (adjustedUrl) {
        curl_easy_setopt(h, CURLOPT_CURLU, adjustedUrl.get());
    } else {
        curl_easy_setopt(h, CURLOPT_URL, url.constData());
    }
    curl_easy_setopt(h, CURLOPT_DEFAULT_PROTOCOL, "http");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Both the name lookup and the connection: curl then never falls back to the other family.
    const long resolve = request.family == IpFamily::V4   ? CURL_IPRESOLVE_V4
                         : request.family == IpFamily::V6 ? CURL_IPRESOLVE_V6
                                                          : CURL_IPRESOLVE_WHATEVER;
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (!request.body.isEmpty()) {
        // curl reads the bytes from the request, which outlives the transfer, and sends their length.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
    }
    if (request.method != "GET") {
        // A custom verb without a body keeps curl in GET mode underneath: no body, no Content-Length, no
        // Expect. With one it is the verb of curl's POST.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.constData());
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // curl looks the name up on a thread of its own, which glibc's resolver can hold for as long as its
    // servers stay silent (20 s with two of them at the defaults); the end of the request would wait for
    // that thread. Let go, it ends by itself once the resolver gives up, and frees what it holds.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    // An empty proxy turns off curl's reading of http_proxy and friends: the address must come from the
    // machine's own route, not from a proxy's.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connectTimeout);
    // The total limit is watchReceive's, so the message can say which limit fired; curl's own stays a
    // little later as a backstop.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalTimeout * 1000 + 2000);
    // curl's own stall guard: under one byte per second for the whole window ends the transfer. Its speed is
    // averaged, so silence after a burst is left to watchReceive, which sees it on time.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, receiveTimeout);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.constData());
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, noteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchReceive);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);

    transfer.maxBody = options_.maxBodyBytes;
    transfer.connectTimeout = std::chrono::seconds(connectTimeout);
    transfer.receiveTimeout = std::chrono::seconds(receiveTimeout);
    transfer.totalTimeout = std::chrono::seconds(totalTimeout);
    transfer.started = MonotonicClock::now();
    transfer.lastReceived = transfer.started;
    const CURLcode code = curl_easy_perform(h);

    HttpResult result;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    // For a verbose run to tell which of a name's addresses (IPv4 or IPv6) answered or refused.
    const char *peer = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer && *peer)
        result.peerAddress = QString::fromLatin1(peer);
    else
        result.peerAddress = transfer.lastTried;
    result.body = transfer.body;
    result.headers = transfer.headers;
    if (code != CURLE_OK) {
        const bool lookingUp = !lookupDone(h);
        result.stopped = options_.cancel && options_.cancel->load() && code == CURLE_ABORTED_BY_CALLBACK;
        if (result.stopped && lookingUp) {
            result.lookingUp = hostOf(h);
            result.error = QStringLiteral("stopped while looking up %1").arg(result.lookingUp);
        } else if (lookingUp &&
                   (transfer.lookupTimedOut || transfer.overTotal || code == CURLE_OPERATION_TIMEDOUT)) {
            result.lookingUp = hostOf(h);
            const long limit = transfer.overTotal ? totalTimeout : connectTimeout;
            result.error =
                QStringLiteral("could not look up %1 within %2 s").arg(result.lookingUp).arg(limit);
        } else if (transfer.tooLarge) {
            result.body.clear();
            result.error = QStringLiteral("answer larger than %1 bytes").arg(options_.maxBodyBytes);
        } else if (transfer.stalled) {
            result.error =
                QStringLiteral("Operation timed out: nothing received for %1 seconds").arg(receiveTimeout);
        } else if (transfer.overTotal) {
            result.error =
                QStringLiteral("Operation timed out: no complete answer within %1 seconds").arg(totalTimeout);
        } else if (const int shortage = result.status == 0 ? socketShortage() : 0) {
            result.noSocket = true;
            result.error =
                QStringLiteral("Cannot open a socket: ") + QString::fromUtf8(strerrordesc_np(shortage));
        } else {
            result.error = QString::fromLocal8Bit(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        }
        return result;
    }
    if (result.body.isEmpty()) {
        result.error = QStringLiteral("empty body");
        return result;
    }
    result.ok = true;
    return result;
}

} // namespace wanlog
