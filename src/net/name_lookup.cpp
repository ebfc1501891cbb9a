#include "net/name_lookup.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <netdb.h>

namespace wanlog {

namespace {

// How often a wait looks at the stop, which may be a flag that a signal handler sets and nothing wakes.
constexpr std::chrono::milliseconds kStopSlice{50};

// One request as glibc's resolver threads hold it: the strings and hints it points to live beside it.
struct Request {
    QByteArray host;
    QByteArray service;
    addrinfo hints{};
    gaicb control{};
};

// Requests given up while a resolver thread still works on them: it writes its result into them when it
// is done, so they are freed only after that. Never destroyed, so that what is still listed at the end is
// not taken for a leak.
struct Abandoned {
    std::mutex mutex;
    std::vector<Request *> requests;
};

Abandoned &abandoned() {
    static auto *list = new Abandoned;
    return *list;
}

void release(Request *request) {
    if (request->control.ar_result)
        ::freeaddrinfo(request->control.ar_result);
    delete request;
}

void sweepAbandoned() {
    Abandoned &list = abandoned();
    const std::lock_guard<std::mutex> lock(list.mutex);
    std::erase_if(list.requests, [](Request *request) {
        if (::gai_error(&request->control) == EAI_INPROGRESS)
            return false;
        release(request);
        return true;
    });
}

void abandon(Request *request) {
    Abandoned &list = abandoned();
    const std::lock_guard<std::mutex> lock(list.mutex);
    list.requests.push_back(request);
}

// glibc's own English words: gai_strerror() follows the locale, and a line is in one language.
QString gaiText(int code) {
    switch (code) {
    case EAI_NONAME:
        return QStringLiteral("Name or service not known");
    case EAI_NODATA:
        return QStringLiteral("No address associated with hostname");
    case EAI_AGAIN:
        return QStringLiteral("Temporary failure in name resolution");
    case EAI_FAIL:
        return QStringLiteral("Non-recoverable failure in name resolution");
    case EAI_ADDRFAMILY:
        return QStringLiteral("Address family for hostname not supported");
    case EAI_FAMILY:
        return QStringLiteral("ai_family not supported");
    case EAI_SERVICE:
        return QStringLiteral("Servname not supported for ai_socktype");
    case EAI_MEMORY:
        return QStringLiteral("Memory allocation failure");
    case EAI_SYSTEM:
        return QStringLiteral("System error");
    default:
        return QStringLiteral("error %1").arg(code);
    }
}

NameLookupResult collect(const addrinfo *list) {
    NameLookupResult result;
    for (const addrinfo *a = list; a; a = a->ai_next) {
        LookedUpAddress address;
        address.family = a->ai_family;
        address.socktype = a->ai_socktype;
        address.protocol = a->ai_protocol;
        address.length = socklen_t(std::min<size_t>(a->ai_addrlen, sizeof address.address));
        std::memcpy(&address.address, a->ai_addr, address.length);
        result.addresses.push_back(address);
    }
    result.ok = !result.addresses.empty();
    return result;
}

} // namespace

QString limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(limit.count() / 1000);
    return QStringLiteral("%1 ms").arg(limit.count());
}

int lookupsLeftToTheResolver() {
    sweepAbandoned();
    Abandoned &list = abandoned();
    const std::lock_guard<std::mutex> lock(list.mutex);
    return int(list.requests.size());
}

NameLookupResult lookUpName(const NameQuery &query, std::chrono::milliseconds limit,
                            const std::function<bool()> &stopped) {
    return lookUpName(query, Deadline::in(limit), limit, stopped);
}

NameLookupResult lookUpName(const NameQuery &query, Deadline deadline, std::chrono::milliseconds shownLimit,
                            const std::function<bool()> &stopped) {
    sweepAbandoned();
    const auto failed = [&query](const QString &reason) {
        NameLookupResult result;
        result.error = QStringLiteral("cannot look up %1: %2").arg(query.host, reason);
        return result;
    };
    if (query.host.isEmpty())
        return failed(QStringLiteral("no name given"));

    std::unique_ptr<Request, void (*)(Request *)> request(new Request, release);
    request->host = query.host.toUtf8();
    request->service = query.service.toLatin1();
    request->hints.ai_family = query.family;
    request->hints.ai_socktype = query.socktype;
    request->hints.ai_flags = query.service.isEmpty() ? 0 : AI_NUMERICSERV;
    const char *service = query.service.isEmpty() ? nullptr : request->service.constData();

    // An address needs no resolver, and no thread.
    addrinfo numeric = request->hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo *list = nullptr;
    int code = ::getaddrinfo(request->host.constData(), service, &numeric, &list);
    if (code == 0) {
        NameLookupResult result = collect(list);
        ::freeaddrinfo(list);
        return result;
    }
    if (code != EAI_NONAME)
        return failed(gaiText(code));

    // A name: glibc's own resolver on a thread of its pool, which this thread only waits for, so that the
    // deadline and the stop hold whatever the name servers do.
    request->control.ar_name = request->host.constData();
    request->control.ar_service = service;
    request->control.ar_request = &request->hints;
    gaicb *requests[] = {&request->control};
    code = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
    if (code != 0)
        return failed(gaiText(code));
    const gaicb *const waiting[] = {&request->control};
    NameLookupResult result;
    while ((code = ::gai_error(&request->control)) == EAI_INPROGRESS) {
        const bool stopNow = stopped && stopped();
        if (stopNow || deadline.passed()) {
            const int cancelled = ::gai_cancel(&request->control);
            if (cancelled == EAI_ALLDONE) {
                code = ::gai_error(&request->control);
                break;
            }
            if (cancelled == EAI_NOTCANCELED)
                abandon(request.release());
            result.stopped = stopNow;
            result.timedOut = !stopNow;
            result.error =
                stopNow
                    ? QStringLiteral("stopped while looking up %1").arg(query.host)
                    : QStringLiteral("could not look up %1 within %2").arg(query.host, limitText(shownLimit));
            return result;
        }
        const auto slice = std::min(kStopSlice, deadline.remaining());
        const timespec wait{time_t(slice.count() / 1000), long(slice.count() % 1000) * 1'000'000L};
        ::gai_suspend(waiting, 1, &wait);
    }
    if (code != 0)
        return failed(gaiText(code));
    result = collect(request->control.ar_result);
    if (!result.ok)
        return failed(gaiText(EAI_NODATA));
    return result;
}

} // namespace wanlog
