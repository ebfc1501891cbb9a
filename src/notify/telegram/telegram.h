#pragma once

#include "net/http_client.h"

#include <QByteArray>
#include <QString>

namespace wanlog {

// The agent and the accepted type the Bot API has always been sent; kept byte for byte so the request is
// the one the API is known to take.
inline constexpr const char *kTelegramUserAgent = "curl/7.81.0";

// Percent-encodes the UTF-8 bytes of a message for the text parameter: codes 0x00..0x20 and 0x7F..0xFF and
// the characters " % < > [ ] \ ^ ` { } | # & + / : ; = ? @ become "%XX" with capital hex digits, every other
// byte stays as it is. So nothing in an answer can end the parameter or start another one.
QByteArray encodeTelegramText(const QByteArray &utf8);

// The base address to send to, without trailing slashes, or empty when it is not an https address: the
// token travels in the path and must never cross the network in clear.
QString telegramApiBase(const QString &configured);

// POST <base>/bot<token>/sendMessage?chat_id=<chat>&text=<encoded text>, no body. Token and chat id go in
// as configured.
HttpRequest telegramRequest(const QString &apiBase, const QString &token, const QString &chatId,
                            const QString &text);

// What the Bot API said, read from its JSON reply ({"ok":false,"error_code":401,"description":"..."}).
struct TelegramReply {
    bool ok = false;     // the reply's "ok" field
    QString description; // the API's own words, empty when the reply has none or is no JSON object
};
TelegramReply parseTelegramReply(const QByteArray &body);

} // namespace wanlog
