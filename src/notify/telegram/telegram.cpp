#include "notify/telegram/telegram.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace wanlog {

namespace {

bool keptAsIs(unsigned char byte) {
    if (byte <= 0x20 || byte >= 0x7F)
        return false;
    static constexpr char kEncoded[] = "\"%<>[]\\^`{}|#&+/:;=?@";
    for (const char c : kEncoded) {
        if (c != '\0' && byte == static_cast<unsigned char>(c))
            return false;
    }
    return true;
}

} // namespace

QByteArray encodeTelegramText(const QByteArray &utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray encoded;
    encoded.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

QString telegramApiBase(const QString &configured) {
    if (!configured.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive))
        return {};
    QString base = configured;
    while (base.endsWith(u'/'))
        base.chop(1);
    // "https://" alone names no host.
    return base.size() > 8 ? base : QString();
}

HttpRequest telegramRequest(const QString &apiBase, const QString &token, const QString &chatId,
                            const QString &text) {
    HttpRequest request;
    request.method = "POST";
    request.url = apiBase + QStringLiteral("/bot") + token + QStringLiteral("/sendMessage?chat_id=") +
                  chatId + QStringLiteral("&text=") + QString::fromLatin1(encodeTelegramText(text.toUtf8()));
    request.userAgent = kTelegramUserAgent;
    request.extraHeaders = {"Accept: text/html", "Content-Type:multipart/form-data"};
    return request;
}

TelegramReply parseTelegramReply(const QByteArray &body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return {};
    const QJsonObject object = document.object();
    return {object.value(QStringLiteral("ok")).toBool(),
            object.value(QStringLiteral("description")).toString()};
}

} // namespace wanlog
