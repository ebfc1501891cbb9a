#include "tests/support/cloudflare_api.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace wanlog::test {

namespace {

constexpr char kBasePath[] = "/client/v4";
constexpr char kTimestamp[] = "2024-05-01T12:00:00.000000Z";

QByteArray statusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 429:
        return "Too Many Requests";
    default:
        return "Status";
    }
}

ScriptedHttpServer::Reply json(int status, const QJsonObject &body, const QList<QByteArray> &headers = {}) {
    const QByteArray bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
    ScriptedHttpServer::Reply reply;
    reply.raw = "HTTP/1.1 " + QByteArray::number(status) + ' ' + statusText(status) + "\r\n";
    for (const QByteArray &line : headers)
        reply.raw += line + "\r\n";
    reply.raw += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(bytes.size()) +
                 "\r\nConnection: close\r\n\r\n" + bytes;
    return reply;
}

QJsonObject envelope(bool success, const QJsonValue &result, const QJsonArray &errors = {}) {
    return {{"success", success}, {"errors", errors}, {"messages", QJsonArray()}, {"result", result}};
}

QJsonObject apiError(int code, const QString &message) {
    return {{"code", code}, {"message", message}};
}

ScriptedHttpServer::Reply failed(int status, int code, const QString &message) {
    return json(status, envelope(false, QJsonValue::Null, QJsonArray{apiError(code, message)}));
}

ScriptedHttpServer::Reply listed(const QJsonArray &result) {
    QJsonObject body = envelope(true, result);
    body.insert("result_info", QJsonObject{{"page", 1},
                                           {"per_page", 100},
                                           {"count", result.size()},
                                           {"total_count", result.size()},
                                           {"total_pages", 1}});
    return json(200, body);
}

// As the API makes them: 32 hexadecimal digits.
QString makeId(const char *kind, int number) {
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(kind) + QByteArray::number(number), QCryptographicHash::Md5)
            .toHex());
}

QByteArray headerValue(const QByteArray &head, const QByteArray &name) {
    const QByteArray wanted = name.toLower() + ':';
    for (const QByteArray &line : head.split('\n')) {
        if (line.toLower().startsWith(wanted))
            return line.mid(wanted.size()).trimmed();
    }
    return {};
}

bool validContent(const QString &type, const QString &content) {
    unsigned char bytes[sizeof(in6_addr)];
    const QByteArray text = content.toLatin1();
    if (type == u"A")
        return ::inet_pton(AF_INET, text.constData(), bytes) == 1;
    if (type == u"AAAA")
        return ::inet_pton(AF_INET6, text.constData(), bytes) == 1;
    return !content.isEmpty();
}

} // namespace

CloudflareApi::CloudflareApi(QByteArray token, const TlsIdentity &tls) : token_(std::move(token)), tls_(tls) {
    start();
}

CloudflareApi::~CloudflareApi() {
    stop();
}

QString CloudflareApi::url() const {
    return (tls_.certFile.isEmpty() ? QStringLiteral("http://127.0.0.1:%1")
                                    : QStringLiteral("https://localhost:%1"))
               .arg(port_) +
           QLatin1String(kBasePath);
}

void CloudflareApi::stop() {
    server_.reset();
}

void CloudflareApi::start() {
    if (server_)
        return;
    server_ = std::make_unique<ScriptedHttpServer>(tls_, port_);
    port_ = server_->port();
    server_->setHandler([this](const ScriptedHttpServer::Request &request) { return answer(request); });
}

QString CloudflareApi::addZone(const QString &name) {
    std::lock_guard lock(mutex_);
    const QString id = makeId("zone", nextId_++);
    zones_.append({id, name});
    return id;
}

void CloudflareApi::removeZone(const QString &id) {
    std::lock_guard lock(mutex_);
    zones_.removeIf([&id](const Zone &zone) { return zone.id == id; });
    records_.removeIf([&id](const Record &record) { return record.zoneId == id; });
}

QString CloudflareApi::addRecord(Record record) {
    std::lock_guard lock(mutex_);
    if (record.id.isEmpty())
        record.id = makeId("record", nextId_++);
    records_.append(record);
    return record.id;
}

void CloudflareApi::removeRecord(const QString &id) {
    std::lock_guard lock(mutex_);
    records_.removeIf([&id](const Record &record) { return record.id == id; });
}

std::optional<CloudflareApi::Record> CloudflareApi::record(const QString &id) const {
    std::lock_guard lock(mutex_);
    for (const Record &record : records_) {
        if (record.id == id)
            return record;
    }
    return std::nullopt;
}

QList<CloudflareApi::Record> CloudflareApi::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

void CloudflareApi::clear() {
    std::lock_guard lock(mutex_);
    zones_.clear();
    records_.clear();
    calls_.clear();
    failures_.clear();
}

void CloudflareApi::failNext(ScriptedHttpServer::Reply reply, int times) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i)
        failures_.append(reply);
}

ScriptedHttpServer::Reply CloudflareApi::error(int status, int code, const QByteArray &message,
                                               const QList<QByteArray> &headers) {
    return json(status,
                envelope(false, QJsonValue::Null, QJsonArray{apiError(code, QString::fromUtf8(message))}),
                headers);
}

QList<CloudflareApi::Call> CloudflareApi::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void CloudflareApi::forgetCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

ScriptedHttpServer::Reply CloudflareApi::answer(const ScriptedHttpServer::Request &request) {
    std::lock_guard lock(mutex_);
    Call call;
    call.method = request.method;
    call.target =
        request.target.startsWith(kBasePath) ? request.target.mid(int(sizeof kBasePath) - 1) : request.target;
    call.authorization = headerValue(request.head, "Authorization");
    call.contentType = headerValue(request.head, "Content-Type");
    call.head = request.head;
    call.body = request.body;
    calls_.append(call);
    if (!failures_.isEmpty())
        return failures_.takeFirst();

    if (!request.target.startsWith(QByteArray(kBasePath) + '/'))
        return failed(404, 7000, "No route for that URI");
    if (call.authorization.isEmpty())
        return json(400, envelope(false, QJsonValue::Null,
                                  QJsonArray{QJsonObject{{"code", 9106},
                                                         {"message", "Missing X-Auth-Key, X-Auth-Email or "
                                                                     "Authorization headers"}}}));
    if (!call.authorization.startsWith("Bearer "))
        return json(400, envelope(false, QJsonValue::Null,
                                  QJsonArray{QJsonObject{
                                      {"code", 6003},
                                      {"message", "Invalid request headers"},
                                      {"error_chain", QJsonArray{apiError(6111, "Invalid format for "
                                                                                "Authorization header")}}}}));
    if (call.authorization.mid(7) != token_)
        return failed(401, 9109, "Invalid access token");

    const QUrl url(QString::fromUtf8(call.target));
    const QUrlQuery query(url);
    const QStringList path = url.path().split(u'/', Qt::SkipEmptyParts);

    const auto zoneJson = [](const Zone &zone) {
        return QJsonObject{{"id", zone.id},
                           {"name", zone.name},
                           {"status", "active"},
                           {"paused", false},
                           {"type", "full"},
                           {"development_mode", 0},
                           {"created_on", kTimestamp},
                           {"modified_on", kTimestamp}};
    };
    const auto recordJson = [this](const Record &record) {
        QString zoneName;
        for (const Zone &zone : zones_) {
            if (zone.id == record.zoneId)
                zoneName = zone.name;
        }
        return QJsonObject{{"id", record.id},
                           {"zone_id", record.zoneId},
                           {"zone_name", zoneName},
                           {"name", record.name},
                           {"type", record.type},
                           {"content", record.content},
                           {"proxiable", true},
                           {"proxied", record.proxied},
                           {"ttl", record.ttl},
                           {"settings", QJsonObject()},
                           {"meta", QJsonObject()},
                           {"comment", record.comment.isEmpty() ? QJsonValue() : QJsonValue(record.comment)},
                           {"tags", QJsonArray()},
                           {"created_on", kTimestamp},
                           {"modified_on", kTimestamp}};
    };

    // GET /zones?name=
    if (path == QStringList{"zones"} && request.method == "GET") {
        QJsonArray result;
        for (const Zone &zone : zones_) {
            if (!query.hasQueryItem("name") ||
                zone.name.compare(query.queryItemValue("name"), Qt::CaseInsensitive) == 0)
                result.append(zoneJson(zone));
        }
        return listed(result);
    }
    if (path.size() < 3 || path[0] != u"zones" || path[2] != u"dns_records" || path.size() > 4)
        return failed(404, 7000, "No route for that URI");
    const QString zoneId = path[1];
    const auto zone =
        std::find_if(zones_.begin(), zones_.end(), [&](const Zone &z) { return z.id == zoneId; });
    if (zone == zones_.end())
        return failed(
            400, 7003,
            QStringLiteral("Could not route to /zones/%1/dns_records, perhaps your object identifier is "
                           "invalid?")
                .arg(zoneId));
    QJsonParseError parseError{};
    const QJsonObject body = QJsonDocument::fromJson(request.body, &parseError).object();
    if (request.method != "GET" && parseError.error != QJsonParseError::NoError)
        return failed(400, 9207, "Request body is invalid.");

    // GET /zones/{id}/dns_records?type=&name=
    if (path.size() == 3 && request.method == "GET") {
        QJsonArray result;
        for (const Record &record : records_) {
            if (record.zoneId != zoneId)
                continue;
            if (query.hasQueryItem("type") && record.type != query.queryItemValue("type"))
                continue;
            if (query.hasQueryItem("name") &&
                record.name.compare(query.queryItemValue("name"), Qt::CaseInsensitive) != 0)
                continue;
            result.append(recordJson(record));
        }
        return listed(result);
    }
    // POST /zones/{id}/dns_records
    if (path.size() == 3 && request.method == "POST") {
        Record record;
        record.zoneId = zoneId;
        record.type = body.value("type").toString();
        record.name = body.value("name").toString().toLower();
        record.content = body.value("content").toString();
        record.ttl = body.value("ttl").toInt(1);
        record.proxied = body.value("proxied").toBool(false);
        record.comment = body.value("comment").toString();
        if (record.type.isEmpty() || record.name.isEmpty())
            return failed(400, 9000, "DNS name is invalid.");
        if (record.name != zone->name && !record.name.endsWith(u'.' + zone->name))
            return failed(400, 9000, "DNS name is invalid.");
        if (!validContent(record.type, record.content))
            return failed(400, 9005, QStringLiteral("Content for %1 record is invalid.").arg(record.type));
        for (const Record &other : records_) {
            if (other.zoneId == zoneId && other.type == record.type && other.name == record.name &&
                other.content == record.content)
                return failed(400, 81057, "Record already exists.");
        }
        record.id = makeId("record", nextId_++);
        records_.append(record);
        return json(200, envelope(true, recordJson(record)));
    }
    // PATCH /zones/{id}/dns_records/{record}
    if (path.size() == 4 && request.method == "PATCH") {
        for (Record &record : records_) {
            if (record.id != path[3] || record.zoneId != zoneId)
                continue;
            if (body.contains("content")) {
                if (!validContent(record.type, body.value("content").toString()))
                    return failed(400, 9005,
                                  QStringLiteral("Content for %1 record is invalid.").arg(record.type));
                record.content = body.value("content").toString();
            }
            if (body.contains("ttl"))
                record.ttl = body.value("ttl").toInt();
            if (body.contains("proxied"))
                record.proxied = body.value("proxied").toBool();
            if (body.contains("comment"))
                record.comment = body.value("comment").toString();
            return json(200, envelope(true, recordJson(record)));
        }
        return failed(404, 81044, "Record does not exist.");
    }
    return failed(405, 10405, "Method not allowed for this endpoint");
}

} // namespace wanlog::test
