#pragma once

#include "tests/support/http_server.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace wanlog::test {

// A stand-in of Cloudflare's API v4 on 127.0.0.1, written from the API's public documentation: it holds
// zones and their DNS records and answers the calls a DNS updater makes (zones listed by name, records
// listed by type and name, a record changed with PATCH or created with POST) in the API's envelope
// ("success", "errors", "messages", "result", "result_info"), and its errors as the API words them: an
// unknown token, a zone id that names no zone, a record that does not exist. Everything it is asked is
// recorded. It can be stopped and started again on the same port, as an API that goes away and returns.
class CloudflareApi {
public:
    struct Record {
        QString id; // made up when added without one
        QString zoneId;
        QString type;
        QString name;
        QString content;
        int ttl = 1;
        bool proxied = false;
        QString comment;
    };
    // One request as it arrived.
    struct Call {
        QByteArray method;
        QByteArray target; // below the API's base path, query included: "/zones?name=example.net"
        QByteArray authorization;
        QByteArray contentType;
        QByteArray head;
        QByteArray body;
    };

    // Takes requests that carry "Authorization: Bearer <token>".
    explicit CloudflareApi(QByteArray token, const TlsIdentity &tls = {});
    ~CloudflareApi();
    CloudflareApi(const CloudflareApi &) = delete;
    CloudflareApi &operator=(const CloudflareApi &) = delete;

    // The base URL, as a user writes it in Server: http://127.0.0.1:PORT/client/v4.
    QString url() const;
    quint16 port() const { return port_; }

    // The zone's id.
    QString addZone(const QString &name);
    void removeZone(const QString &id);
    // The record's id.
    QString addRecord(Record record);
    void removeRecord(const QString &id);
    std::optional<Record> record(const QString &id) const;
    QList<Record> records() const;
    // Forgets every zone and record and every call seen.
    void clear();

    // The next `times` requests get this reply instead of the API's answer (they are recorded all the same).
    void failNext(ScriptedHttpServer::Reply reply, int times = 1);
    // A reply in the API's envelope: `success` false with one error, and header lines after the status line.
    static ScriptedHttpServer::Reply error(int status, int code, const QByteArray &message,
                                           const QList<QByteArray> &headers = {});

    QList<Call> calls() const;
    void forgetCalls();

    // Closes the port (connections are refused), and opens it again.
    void stop();
    void start();

private:
    ScriptedHttpServer::Reply answer(const ScriptedHttpServer::Request &request);

    const QByteArray token_;
    const TlsIdentity tls_;
    quint16 port_ = 0;
    std::unique_ptr<ScriptedHttpServer> server_;

    mutable std::mutex mutex_;
    struct Zone {
        QString id;
        QString name;
    };
    QList<Zone> zones_;
    QList<Record> records_;
    QList<Call> calls_;
    QList<ScriptedHttpServer::Reply> failures_;
    int nextId_ = 1;
};

} // namespace wanlog::test
