#include "notify/dns/cloudflare.h"

#include "common/deadline.h"
#include "common/text_util.h"
#include "common/version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>

namespace wanlog {

namespace {

// The API's error codes that say the token is wrong, unknown or not allowed what was asked: nothing but a
// new token or new rights mends them. 6003 and 6111: the Authorization line cannot be read; 9103 and 9106:
// no credentials it knows; 9109: an invalid token; 10000: the token may not do this.
constexpr int kAuthenticationCodes[] = {6003, 6111, 9103, 9106, 9109, 10000};
// The zone id names no zone (any more): it is found again once.
constexpr int kUnknownZoneCodes[] = {1001, 7000, 7003};

// The longest part of an API message a reason carries.
constexpr qsizetype kLongestMessage = 300;

// One answer of the API, read once.
struct ApiAnswer {
    HttpResult http;
    bool json = false; // the body is a JSON object
    QJsonObject object;
    bool success = false; // "success": true in a 2xx answer
    QList<int> codes;     // of "errors" and their "error_chain"
    QString messages;     // "Invalid access token (9109)", the API's own words
};

void readErrors(const QJsonArray &errors, ApiAnswer &answer, QStringList &parts) {
    for (const QJsonValue &value : errors) {
        const QJsonObject error = value.toObject();
        const int code = error.value(QStringLiteral("code")).toInt();
        if (code != 0)
            answer.codes.append(code);
        QString part = error.value(QStringLiteral("message")).toString().simplified();
        if (code != 0)
            part += QStringLiteral(" (%1)").arg(code);
        QStringList chain;
        readErrors(error.value(QStringLiteral("error_chain")).toArray(), answer, chain);
        if (!chain.isEmpty())
            part += QStringLiteral(": ") + chain.join(QStringLiteral("; "));
        if (!part.trimmed().isEmpty())
            parts.append(part.trimmed());
    }
}

ApiAnswer readAnswer(HttpResult http, const QString &token) {
    ApiAnswer answer;
    answer.http = std::move(http);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer.http.body, &error);
    answer.json = error.error == QJsonParseError::NoError && document.isObject();
    if (!answer.json)
        return answer;
    answer.object = document.object();
    const bool twoHundred = answer.http.status >= 200 && answer.http.status < 300;
    answer.success = twoHundred && answer.object.value(QStringLiteral("success")).toBool(false);
    QStringList parts;
    readErrors(answer.object.value(QStringLiteral("errors")).toArray(), answer, parts);
    answer.messages =
        maskSecret(escapeControls(parts.join(QStringLiteral("; "))), token).left(kLongestMessage);
    return answer;
}

bool hasAny(const QList<int> &codes, const int *begin, const int *end) {
    return std::any_of(begin, end, [&codes](int code) { return codes.contains(code); });
}

// The id asked for names nothing (any more): the record or the whole zone was deleted since it was found.
bool gone(const ApiAnswer &answer) {
    return answer.http.status == 404 ||
           (answer.json && answer.http.status == 400 &&
            hasAny(answer.codes, std::begin(kUnknownZoneCodes), std::end(kUnknownZoneCodes)));
}

bool sameAddress(const QString &a, const QString &b) {
    QByteArray left;
    QByteArray right;
    const IpFamily family = addressFamily(a.trimmed(), &left);
    return family != IpFamily::Any && addressFamily(b.trimmed(), &right) == family && left == right;
}

// Ids as the API writes them (32 hexadecimal digits); a memo holding anything else is no memo of ours.
bool plainId(const QString &id) {
    return !id.isEmpty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    });
}

QString percent(const QString &text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

DnsUpdateOutcome make(DnsUpdateResult result, const QString &reason) {
    DnsUpdateOutcome outcome;
    outcome.result = result;
    outcome.reason = reason;
    return outcome;
}

} // namespace

std::chrono::seconds cloudflareRest(const QByteArray &retryAfter) {
    bool ok = false;
    const qint64 seconds = retryAfter.trimmed().toLongLong(&ok);
    if (!ok || seconds < kCloudflareShortestRest.count())
        return kCloudflareShortestRest;
    return std::min(std::chrono::seconds(seconds), kCloudflareLongestRest);
}

// One update's requests: their common limit, their head lines, and the trail of what each got back.
class CloudflareUpdater::Call {
public:
    explicit Call(const CloudflareOptions &options)
        : options_(options), deadline_(Deadline::in(options.limit)) {}

    ApiAnswer request(const QByteArray &method, const QString &path, const QJsonObject &body = {}) {
        HttpRequest request;
        request.method = method;
        request.url = options_.server + path;
        request.userAgent = QByteArray("Wanlog/") + kVersion;
        request.extraHeaders = {"Authorization: Bearer " + options_.token.toUtf8()};
        if (method != "GET") {
            request.extraHeaders.append("Content-Type: application/json");
            request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        const QString what = QString::fromLatin1(method) + u' ' + shortPath(path);
        if (stopped())
            return noAnswer(what, QStringLiteral("given up at the stop"));
        // Each request gets what is left of the call's limit, in whole seconds as the client counts.
        const long left = long(deadline_.remaining().count() / 1000);
        if (left < 1)
            return noAnswer(what, QStringLiteral("no complete answer within the limit of %1 s")
                                      .arg(std::chrono::ceil<std::chrono::seconds>(options_.limit).count()));
        HttpClientOptions http = options_.http;
        http.connectTimeoutSeconds = std::min(http.connectTimeoutSeconds, left);
        http.receiveTimeoutSeconds = std::min(http.receiveTimeoutSeconds, left);
        http.totalTimeoutSeconds = std::min(http.totalTimeoutSeconds, left);
        const MonotonicClock::time_point started = MonotonicClock::now();
        ApiAnswer answer = readAnswer(HttpClient(http).perform(request), options_.token);
        if (stopped() && answer.http.status == 0)
            answer.http.error = QStringLiteral("given up at the stop");
        note(what, answer,
             std::chrono::duration_cast<std::chrono::milliseconds>(MonotonicClock::now() - started));
        return answer;
    }

    bool stopped() const { return options_.http.cancel && options_.http.cancel->load(); }

    // What the outcome's answer shows of every request, for the verbose run.
    QString trail() const { return maskSecret(trail_.join(QStringLiteral("; ")), options_.token); }

    DnsUpdateOutcome done(DnsUpdateResult result, const QString &reason) const {
        DnsUpdateOutcome outcome = make(result, maskSecret(reason, options_.token));
        outcome.answer = trail();
        return outcome;
    }

    // What an answer that is no success means for the name.
    DnsUpdateOutcome failure(const ApiAnswer &answer) const {
        const HttpResult &http = answer.http;
        const long status = http.status;
        const QString api = answer.messages.isEmpty() ? QString() : QStringLiteral(": ") + answer.messages;
        if (status == 0) {
            if (stopped())
                return done(DnsUpdateResult::Passing, QStringLiteral("given up at the stop"));
            return done(DnsUpdateResult::Passing,
                        QStringLiteral("no answer from Cloudflare's API: ") + http.error);
        }
        if (status == 429) {
            DnsUpdateOutcome outcome =
                done(DnsUpdateResult::Passing,
                     QStringLiteral("Cloudflare's API asks for a rest (HTTP 429%1)").arg(api));
            outcome.rest = cloudflareRest(http.header("Retry-After"));
            outcome.reason +=
                QStringLiteral("; the next try in %1 s at the earliest").arg(outcome.rest.count());
            return outcome;
        }
        if (status == 401 || status == 403 ||
            hasAny(answer.codes, std::begin(kAuthenticationCodes), std::end(kAuthenticationCodes)))
            return done(DnsUpdateResult::Final,
                        QStringLiteral("Cloudflare's API does not accept the token (HTTP %1%2)")
                            .arg(status)
                            .arg(api));
        if (status >= 500)
            return done(DnsUpdateResult::Passing,
                        QStringLiteral("Cloudflare's API fails (HTTP %1%2)").arg(status).arg(api));
        if (status == 408)
            return done(DnsUpdateResult::Passing,
                        QStringLiteral("Cloudflare's API gave up waiting for the request (HTTP 408)"));
        if (!http.ok && !http.body.isEmpty())
            return done(DnsUpdateResult::Passing, QStringLiteral("the answer broke off: ") + http.error);
        if (!answer.json) {
            // A captive portal or a proxy's page in place of the API: it may be gone at the next try. A
            // redirect or an error page of its own is an address that is not the API's.
            if (status >= 200 && status < 300)
                return done(
                    DnsUpdateResult::Passing,
                    QStringLiteral("the answer is no answer of Cloudflare's API (HTTP %1)").arg(status));
            return done(DnsUpdateResult::Final,
                        QStringLiteral("the answer is no answer of Cloudflare's API (HTTP %1); is Server the "
                                       "API's address?")
                            .arg(status));
        }
        return done(DnsUpdateResult::Final,
                    QStringLiteral("Cloudflare's API refuses the request (HTTP %1%2)").arg(status).arg(api));
    }

private:
    ApiAnswer noAnswer(const QString &what, const QString &why) {
        ApiAnswer answer;
        answer.http.error = why;
        note(what, answer, std::chrono::milliseconds(0));
        return answer;
    }

    // The verbose run's line has room for a few requests: the zone's id, which every path below it
    // repeats, is left out, and a record's id cut short.
    static QString shortPath(const QString &path) {
        static const QRegularExpression zone(QStringLiteral("^/zones/[^/?]+(/dns_records)"));
        static const QRegularExpression record(QStringLiteral("(/dns_records/[^/?]{8})[^/?]+$"));
        QString shorter = path;
        shorter.replace(zone, QStringLiteral("\\1"));
        shorter.replace(record, QStringLiteral("\\1…"));
        return shorter;
    }

    void note(const QString &what, const ApiAnswer &answer, std::chrono::milliseconds took) {
        QString line = what + QStringLiteral(": ");
        if (answer.http.status == 0)
            line += QStringLiteral("no answer (") + answer.http.error + u')';
        else if (answer.success || answer.messages.isEmpty())
            line += QStringLiteral("HTTP %1").arg(answer.http.status);
        else
            line += QStringLiteral("HTTP %1, %2").arg(answer.http.status).arg(answer.messages);
        trail_.append(line + QStringLiteral(", %1 ms").arg(took.count()));
    }

    const CloudflareOptions &options_;
    const Deadline deadline_;
    QStringList trail_;
};

CloudflareUpdater::CloudflareUpdater(CloudflareOptions options) : options_(std::move(options)) {
    while (options_.server.endsWith(u'/'))
        options_.server.chop(1);
}

void CloudflareUpdater::recall(const QString &name, const QString &memo) {
    const QStringList fields = memo.split(u'/');
    if (fields.size() != 4)
        return;
    Known known{fields[0], fields[1], fields[2], fields[3]};
    const bool fits = isFullyQualifiedName(known.zone) && isNameInZone(name, known.zone) &&
                      (options_.zone.isEmpty() || known.zone == options_.zone) && plainId(known.zoneId) &&
                      (known.type == u"A" || known.type == u"AAAA") && plainId(known.recordId);
    if (fits)
        known_.insert(name, known);
}

DnsUpdateOutcome CloudflareUpdater::update(const QString &name, const QString &address) {
    Call call(options_);
    const IpFamily family = addressFamily(address);
    if (family == IpFamily::Any)
        return call.done(DnsUpdateResult::Final,
                         QStringLiteral("%1 is no IPv4 or IPv6 address").arg(address));
    const QString type = family == IpFamily::V6 ? QStringLiteral("AAAA") : QStringLiteral("A");
    if (!options_.zone.isEmpty() && !isNameInZone(name, options_.zone))
        return call.done(DnsUpdateResult::Final,
                         QStringLiteral("%1 is not in the zone %2").arg(name, options_.zone));

    Known known = known_.value(name);
    if (known.type != type) {
        known.type = type;
        known.recordId.clear();
    }
    // `record` as the API returned it, which says whether its proxy stands in front of it.
    const auto confirmed = [&](const QString &reason, const QJsonObject &record) {
        known_.insert(name, known);
        DnsUpdateOutcome outcome = call.done(DnsUpdateResult::Confirmed, reason);
        outcome.memo = known.zone + u'/' + known.zoneId + u'/' + known.type + u'/' + known.recordId;
        outcome.proxied = record.value(QStringLiteral("proxied")).toBool();
        return outcome;
    };
    const auto resultOf = [](const ApiAnswer &answer) {
        return answer.object.value(QStringLiteral("result")).toObject();
    };
    const auto recordsPath = [&known] {
        return QStringLiteral("/zones/%1/dns_records").arg(percent(known.zoneId));
    };
    const QJsonObject newContent{{QStringLiteral("content"), address}};

    // The zone: its id kept from before, or the longest suffix of the name that the API knows as a zone.
    bool zoneFoundNow = false;
    const auto findZone = [&]() -> std::optional<DnsUpdateOutcome> {
        QStringList candidates;
        if (!options_.zone.isEmpty()) {
            candidates.append(options_.zone);
        } else {
            const QStringList labels = name.split(u'.');
            for (qsizetype i = 0; i + 1 < labels.size(); ++i)
                candidates.append(labels.mid(i).join(u'.'));
        }
        for (const QString &zone : candidates) {
            if (const auto it = zoneIds_.constFind(zone); it != zoneIds_.cend()) {
                known.zone = zone;
                known.zoneId = *it;
                return std::nullopt;
            }
            const ApiAnswer answer = call.request("GET", QStringLiteral("/zones?name=") + percent(zone));
            if (!answer.success)
                return call.failure(answer);
            for (const QJsonValue &value : answer.object.value(QStringLiteral("result")).toArray()) {
                const QJsonObject found = value.toObject();
                const QString id = found.value(QStringLiteral("id")).toString();
                if (sameAsciiName(found.value(QStringLiteral("name")).toString(), zone) && plainId(id)) {
                    known.zone = zone;
                    known.zoneId = id;
                    zoneIds_.insert(zone, id);
                    zoneFoundNow = true;
                    return std::nullopt;
                }
            }
        }
        return call.done(
            DnsUpdateResult::Final,
            options_.zone.isEmpty()
                ? QStringLiteral("Cloudflare's API shows this token no zone that holds %1 (asked for "
                                 "%2)")
                      .arg(name, candidates.join(QStringLiteral(", ")))
                : QStringLiteral("Cloudflare's API shows this token no zone %1").arg(options_.zone));
    };
    const auto forgetZone = [&] {
        zoneIds_.remove(known.zone);
        known = Known{};
        known.type = type;
        known_.remove(name);
    };
    if (known.zoneId.isEmpty()) {
        if (auto failed = findZone())
            return *failed;
    }

    // A record id kept from before: the change is the one PATCH.
    if (!known.recordId.isEmpty()) {
        const ApiAnswer answer =
            call.request("PATCH", recordsPath() + u'/' + percent(known.recordId), newContent);
        if (answer.success)
            return confirmed(QStringLiteral("Cloudflare's API took the address into the %1 record").arg(type),
                             resultOf(answer));
        if (!gone(answer))
            return call.failure(answer);
        // The record was deleted, or the whole zone: look both up again.
        known.recordId.clear();
    }

    const auto listRecords = [&] {
        return call.request("GET",
                            recordsPath() + QStringLiteral("?type=%1&name=%2").arg(type, percent(name)));
    };
    ApiAnswer listed = listRecords();
    if (!listed.success && gone(listed) && !zoneFoundNow) {
        forgetZone();
        if (auto failed = findZone())
            return *failed;
        listed = listRecords();
    }
    if (!listed.success)
        return call.failure(listed);

    QList<QJsonObject> records;
    for (const QJsonValue &value : listed.object.value(QStringLiteral("result")).toArray()) {
        const QJsonObject record = value.toObject();
        if (record.value(QStringLiteral("type")).toString() == type &&
            sameAsciiName(record.value(QStringLiteral("name")).toString(), name))
            records.append(record);
    }
    // The list may be one page of more.
    const qsizetype total =
        std::max<qsizetype>(records.size(), listed.object.value(QStringLiteral("result_info"))
                                                .toObject()
                                                .value(QStringLiteral("total_count"))
                                                .toInteger(0));
    if (total > 1)
        return call.done(
            DnsUpdateResult::Final,
            QStringLiteral("Cloudflare holds %1 %2 records for %3; a name that Wanlog keeps has one "
                           "address, so none of them was changed")
                .arg(total)
                .arg(type, name));

    if (records.isEmpty()) {
        const QJsonObject created{{QStringLiteral("type"), type},
                                  {QStringLiteral("name"), name},
                                  {QStringLiteral("content"), address},
                                  {QStringLiteral("ttl"), options_.ttl},
                                  {QStringLiteral("proxied"), false}};
        const ApiAnswer answer = call.request("POST", recordsPath(), created);
        if (!answer.success)
            return call.failure(answer);
        const QString id =
            answer.object.value(QStringLiteral("result")).toObject().value(QStringLiteral("id")).toString();
        known.recordId = plainId(id) ? id : QString();
        return confirmed(QStringLiteral("Cloudflare's API created the %1 record").arg(type),
                         resultOf(answer));
    }

    const QJsonObject &record = records.first();
    const QString id = record.value(QStringLiteral("id")).toString();
    if (!plainId(id))
        return call.done(DnsUpdateResult::Passing,
                         QStringLiteral("Cloudflare's API lists the %1 record without an id").arg(type));
    known.recordId = id;
    if (sameAddress(record.value(QStringLiteral("content")).toString(), address))
        return confirmed(QStringLiteral("the %1 record already holds the address").arg(type), record);
    const ApiAnswer answer = call.request("PATCH", recordsPath() + u'/' + percent(id), newContent);
    if (!answer.success && gone(answer)) {
        known_.remove(name);
        return call.done(
            DnsUpdateResult::Passing,
            QStringLiteral("the %1 record went away during the update; the next try looks for it "
                           "again")
                .arg(type));
    }
    if (!answer.success)
        return call.failure(answer);
    return confirmed(QStringLiteral("Cloudflare's API took the address into the %1 record").arg(type),
                     resultOf(answer));
}

} // namespace wanlog
