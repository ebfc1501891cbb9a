#include "notify/dns/dyndns2.h"

#include "common/text_util.h"
#include "common/version.h"

#include <QUrl>

namespace wanlog {

namespace {

DnsUpdateOutcome make(DnsUpdateResult result, const QString &reason, const QString &answer,
                      std::chrono::seconds rest = std::chrono::seconds(0)) {
    return {result, reason, answer, rest};
}

struct Code {
    const char *code;
    DnsUpdateResult result;
    const char *reason; // %1 is the name
};

// Every return code of the protocol that is not a confirmation.
constexpr Code kCodes[] = {
    {"badauth", DnsUpdateResult::Final, "the provider does not accept the user name and password (badauth)"},
    {"!donator", DnsUpdateResult::Final,
     "the provider offers this update only to paying accounts (!donator)"},
    {"notfqdn", DnsUpdateResult::Final, "the provider finds %1 no fully qualified name (notfqdn)"},
    {"nohost", DnsUpdateResult::Final, "the provider knows no name %1 in this account (nohost)"},
    {"numhost", DnsUpdateResult::Final, "the provider refuses the number of names in one request (numhost)"},
    {"abuse", DnsUpdateResult::Final, "the provider has blocked %1 for abuse (abuse)"},
    {"badagent", DnsUpdateResult::Final, "the provider refuses this program's requests (badagent)"},
    {"dnserr", DnsUpdateResult::Passing,
     "the provider's DNS is failing (dnserr); it asks for 30 minutes' rest"},
    {"911", DnsUpdateResult::Passing,
     "the provider is down for maintenance (911); it asks for 30 minutes' rest"},
};

} // namespace

QByteArray dyndns2UserAgent() {
    return QByteArray("Wanlog/") + kVersion;
}

HttpRequest dyndns2Request(const QString &base, const QString &user, const QString &password,
                           const QString &name, const QString &address) {
    HttpRequest request;
    request.url = base + QStringLiteral("/nic/update?hostname=") +
                  QString::fromLatin1(QUrl::toPercentEncoding(name)) + QStringLiteral("&myip=") +
                  QString::fromLatin1(QUrl::toPercentEncoding(address));
    request.userAgent = dyndns2UserAgent();
    request.extraHeaders = {"Authorization: Basic " + (user + u':' + password).toUtf8().toBase64()};
    return request;
}

DnsUpdateOutcome classifyDyndns2(const HttpResult &result, const QString &name, const QString &password) {
    const auto clean = [&password](QString text) { return maskSecret(text, password); };
    if (result.status == 0)
        return make(DnsUpdateResult::Passing,
                    clean(QStringLiteral("no answer from the provider: ") + result.error), {});
    // The answer is "<code>" or "<code> <address>", one line per name; one name is asked at a time.
    const QString line = QString::fromUtf8(result.body).section(u'\n', 0, 0).trimmed().left(200);
    const QString code = line.section(u' ', 0, 0);
    const QString answer =
        clean(QStringLiteral("HTTP %1 %2").arg(result.status).arg(escapeControls(line))).trimmed();
    if (result.status >= 500)
        return make(DnsUpdateResult::Passing,
                    QStringLiteral("the provider's server fails (HTTP %1)").arg(result.status), answer);
    if (result.status == 401 || result.status == 403) {
        // Some providers say badauth with the status alone.
        if (code.isEmpty() || code == u"badauth")
            return make(DnsUpdateResult::Final,
                        QStringLiteral("the provider does not accept the user name and password (HTTP %1)")
                            .arg(result.status),
                        answer);
    }
    if (result.status == 200 && result.ok && (code == u"good" || code == u"nochg"))
        return make(DnsUpdateResult::Confirmed,
                    code == u"good" ? QStringLiteral("the provider took the update (good)")
                                    : QStringLiteral("the provider already had the address (nochg)"),
                    answer);
    for (const Code &known : kCodes) {
        if (code == QLatin1String(known.code)) {
            const bool rests = code == u"911" || code == u"dnserr";
            QString reason = QString::fromLatin1(known.reason);
            if (reason.contains(QStringLiteral("%1")))
                reason = reason.arg(name);
            return make(known.result, reason, answer,
                        rests ? std::chrono::duration_cast<std::chrono::seconds>(kDyndns2Rest)
                              : std::chrono::seconds(0));
        }
    }
    if (!result.ok && !result.body.isEmpty())
        return make(DnsUpdateResult::Passing, clean(QStringLiteral("the answer broke off: ") + result.error),
                    answer);
    return make(DnsUpdateResult::Passing,
                line.isEmpty() ? QStringLiteral("the provider's answer is empty (HTTP %1)").arg(result.status)
                               : QStringLiteral("the provider's answer is not known: %1").arg(answer),
                answer);
}

Dyndns2Updater::Dyndns2Updater(Dyndns2Options options) : options_(std::move(options)) {}

DnsUpdateOutcome Dyndns2Updater::update(const QString &name, const QString &address) {
    const HttpClient client(options_.http);
    const HttpResult result =
        client.perform(dyndns2Request(options_.server, options_.user, options_.password, name, address));
    if (options_.http.cancel && options_.http.cancel->load() && result.status == 0)
        return make(DnsUpdateResult::Passing, QStringLiteral("given up at the stop"), {});
    return classifyDyndns2(result, name, options_.password);
}

} // namespace wanlog
