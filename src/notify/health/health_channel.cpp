#include "notify/health/health_channel.h"

#include "common/ini_file.h"
#include "common/text_util.h"
#include "common/version.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QUrl>

#include <exception>

namespace wanlog {

namespace {

const QString kMask = QStringLiteral("*****");

bool endsAuthority(QChar c) {
    // A backslash too: browsers and some clients read it as a slash, and a user may type one.
    return c == u'/' || c == u'?' || c == u'#' || c == u'\\';
}

// Where "scheme://" ends, or 0 when the address does not begin with one: a "://" counts as the scheme's end
// only before any "/", "?", "#" or backslash, as the HTTP client reads it.
qsizetype schemeEnd(const QString &url) {
    const qsizetype scheme = url.indexOf(QStringLiteral("://"));
    if (scheme <= 0)
        return 0;
    for (qsizetype i = 0; i < scheme; ++i)
        if (endsAuthority(url.at(i)))
            return 0;
    return scheme + 3;
}

// Where the authority ends: at the first "/", "?", "#" or backslash after the scheme.
qsizetype authorityEnd(const QString &url) {
    for (qsizetype i = schemeEnd(url); i < url.size(); ++i)
        if (endsAuthority(url.at(i)))
            return i;
    return url.size();
}

// An error text may quote the address it was about: never the part that is the check's password.
QString withoutSecret(QString text, const QString &url) {
    text.replace(url, maskHealthUrl(url));
    const QString rest = url.mid(authorityEnd(url));
    if (rest.size() > 1)
        text.replace(rest, u'/' + kMask);
    return maskPasswordsInText(text);
}

bool usableUrl(const QString &configured) {
    const QUrl url(healthPingUrl(configured, QStringLiteral("0")));
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

bool isHttps(const QString &url) {
    return url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive);
}

// A monitoring service answers 200 with a short body ("OK") or none at all; anything else, or an answer that
// broke off, is a ping the service may not have counted.
bool pingTaken(const HttpResult &result) {
    if (result.status < 200 || result.status > 299)
        return false;
    return result.ok || (result.body.isEmpty() && result.error == QLatin1String("empty body"));
}

QString failureReason(const HttpResult &result) {
    if (result.status == 0)
        return result.error;
    QString reason = QStringLiteral("HTTP %1").arg(result.status);
    // The transfer's own end (a time limit, the size limit, a connection that broke off) says why a ping
    // whose status looked fine failed, and it fires before any body came as well as after; an empty body
    // alone is no error of the transfer.
    if (!result.ok && !result.error.isEmpty() &&
        !(result.body.isEmpty() && result.error == QLatin1String("empty body")))
        reason += QStringLiteral(", ") + result.error;
    return reason;
}

} // namespace

QString healthPingUrl(const QString &configured, const QString &firstLine) {
    QString url = configured;
    return url.replace(QStringLiteral("$IP$"), QString::fromLatin1(QUrl::toPercentEncoding(firstLine)));
}

QString maskHealthUrl(const QString &url) {
    const qsizetype end = authorityEnd(url);
    const QString rest = url.mid(end);
    if (schemeEnd(url) == 0) {
        // Without "scheme://" nothing tells where a host would end: a colon may stand right before the
        // identifier ("http:ID", "host:ID"), and a word alone may be the identifier itself.
        const QString head = url.left(end);
        const qsizetype colon = head.indexOf(u':');
        if (colon >= 0)
            return head.left(colon + 1) + kMask;
        if (rest.isEmpty() && !head.isEmpty())
            return kMask;
    }
    const QString authority = maskUrlPassword(url.left(end));
    return rest.size() > 1 ? authority + u'/' + kMask : authority + rest;
}

HealthChannel::~HealthChannel() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->owner = nullptr;
    }
    shared_->cancel = true;
    if (!worker_)
        return;
    bool ended = false;
    {
        const BusyScope busy(context().busy, "the health ping", kStopWait);
        ended = worker_->stop(Deadline::in(kStopWait));
    }
    // A reload ends a ping too; only the program's stop gives it up for good, and says so.
    const bool stopping = context().cancel && context().cancel->load();
    if (!stopping || !context().gaveUp)
        return;
    std::optional<QString> cutShort;
    {
        const std::lock_guard lock(shared_->mutex);
        cutShort = shared_->cutShort;
    }
    if (!ended || (cutShort && cutShort->isEmpty()))
        context().gaveUp(QStringLiteral("the health ping"));
    else if (cutShort)
        context().gaveUp(QStringLiteral("the health ping's lookup of ") + *cutShort);
}

KnownSection HealthChannel::section() const {
    return {QStringLiteral("Health"), {QStringLiteral("Url"), QStringLiteral("FailUrl")}};
}

QString HealthChannel::configure(const IniFile &ini, QStringList *warnings) {
    const QString health = QStringLiteral("Health");
    const QString url = ini.readString(health, QStringLiteral("Url"));
    const QString failUrl = ini.readString(health, QStringLiteral("FailUrl"));
    const QString noAddress = QStringLiteral("'%1' is no http:// or https:// address with a host");
    if (url.isEmpty()) {
        if (!failUrl.isEmpty())
            warn(warnings,
                 QStringLiteral("Health off: [Health] Url is empty, so FailUrl alone is not pinged"));
        return {};
    }
    if (!usableUrl(url)) {
        warn(warnings, QStringLiteral("Health off: [Health] Url ") + noAddress.arg(maskHealthUrl(url)));
        return {};
    }
    Settings.url = url;
    if (!failUrl.isEmpty()) {
        if (usableUrl(failUrl))
            Settings.failUrl = failUrl;
        else
            warn(warnings, QStringLiteral("[Health] FailUrl ") + noAddress.arg(maskHealthUrl(failUrl)) +
                               QStringLiteral("; no failure ping is sent"));
    }
    if (!context().tlsAvailable) {
        for (const auto &[key, value] : {std::pair{QStringLiteral("Url"), Settings.url},
                                         std::pair{QStringLiteral("FailUrl"), Settings.failUrl}}) {
            if (isHttps(value))
                warn(warnings, QStringLiteral("[Health] %1 '%2' is https, but TLS (OpenSSL 3) is not "
                                              "available: every such ping fails")
                                   .arg(key, maskHealthUrl(value)));
        }
    }
    return QCoreApplication::translate("HealthChannel", "Health: aktiv.");
}

QString pingFailedLine(const QString &reason) {
    return QCoreApplication::translate("HealthChannel",
                                       "Health: Ping fehlgeschlagen (%1); weitere Fehlschläge werden nicht "
                                       "gemeldet.")
        .arg(reason);
}

void HealthChannel::pollDone(bool answered, const QString &firstLine) noexcept {
    if (!active())
        return;
    const QString &configured = answered ? Settings.url : Settings.failUrl;
    if (configured.isEmpty())
        return;
    try {
        sendPing(configured, firstLine);
    } catch (const std::exception &e) {
        // No thread to be had: the ping fails as one that got no answer would.
        HttpResult result;
        result.error = QString::fromUtf8(e.what());
        try {
            pingDone(configured, healthPingUrl(configured, firstLine), result);
        } catch (...) {
        }
    } catch (...) {
    }
}

void HealthChannel::sendPing(const QString &configured, const QString &firstLine) {
    if (inFlight_) {
        // No retry and no queue: the ping under way tells the service as much as this one would.
        trace(QStringLiteral("Health: the ping before is still under way; this poll sends none"));
        return;
    }
    // The one before has ended, its result is in: what is left of its thread is its return.
    if (worker_)
        worker_->waitUntil(Deadline::in(kStopWait));
    // Here, on the monitor's thread, and not first on the ping's, which ends (see setUpLibrary()).
    HttpClient::setUpLibrary();
    HttpRequest request;
    request.url = healthPingUrl(configured, firstLine);
    request.userAgent = QByteArrayLiteral("Wanlog/") + kVersion;
    const HttpClientOptions options{.tlsAvailable = context().tlsAvailable,
                                    .caFile = context().caFile,
                                    .connectTimeoutSeconds = kLimitSeconds,
                                    // The one limit of a ping is its total: a receive limit as long
                                    // would race it (curl's low-speed check counts no header bytes) and
                                    // name the wrong one.
                                    .receiveTimeoutSeconds = 2 * kLimitSeconds,
                                    .totalTimeoutSeconds = kLimitSeconds,
                                    .maxBodyBytes = 64 * 1024,
                                    .cancel = &shared_->cancel};
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->owner = this;
        shared_->cutShort.reset();
    }
    // The work holds what it shares with the channel, never the channel: the result is handed back through
    // the event loop of the thread this channel lives on, and dropped with the channel if it never ran.
    worker_ = std::make_unique<Worker>("wanlog-ping", [shared = shared_, configured, request,
                                                       options](const Worker::Control &) {
        const HttpResult result = HttpClient(options).perform(request);
        const std::lock_guard lock(shared->mutex);
        if (result.stopped)
            shared->cutShort = result.lookingUp;
        if (HealthChannel *owner = shared->owner)
            QMetaObject::invokeMethod(
                owner,
                [owner, configured, url = request.url, result] { owner->pingDone(configured, url, result); },
                Qt::QueuedConnection);
    });
    inFlight_ = true;
}

void HealthChannel::pingDone(const QString &configured, const QString &url, const HttpResult &result) {
    inFlight_ = false;
    if (shared_->cancel)
        return;
    if (pingTaken(result)) {
        if (failing_)
            appendLine(QCoreApplication::translate("HealthChannel", "Health: Ping wieder erfolgreich."),
                       LineLevel::Info);
        failing_ = false;
    } else {
        const QString reason = withoutSecret(withoutSecret(failureReason(result), url), configured);
        const QString which =
            configured == Settings.url ? QStringLiteral("ping") : QStringLiteral("failure ping");
        trace(
            QStringLiteral("Health: the %1 to %2 failed: %3").arg(which, maskHealthUrl(configured), reason));
        if (!failing_)
            // The watching itself goes on, but whoever relies on the ping is about to be alarmed.
            appendLine(pingFailedLine(reason), LineLevel::Warning);
        failing_ = true;
    }
    if (context().workDone)
        context().workDone();
}

} // namespace wanlog
