#include "notify/telegram/telegram_channel.h"

#include "common/ini_file.h"
#include "common/text_util.h"
#include "notify/telegram/telegram.h"

#include <QCoreApplication>
#include <QUrl>

namespace wanlog {

namespace {

// The token travels in the request's path; a reply or an error text that repeats it must not show it.
QString withoutToken(QString text, const QString &token) {
    if (token.isEmpty())
        return text;
    text = maskSecret(text, token);
    text.replace(QStringLiteral("bot") + token, QStringLiteral("bot*****"));
    // A reply may quote the request's address percent-encoded ("987654%3AAbc"), in either case of hex.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(token));
    if (encoded != token)
        text.replace(encoded, QStringLiteral("*****"), Qt::CaseInsensitive);
    return text;
}

} // namespace

QString telegramOutcome(const HttpResult &result, const QString &token) {
    constexpr qsizetype kLongestDescription = 300;
    QString text;
    if (result.status == 0) {
        text = QStringLiteral("Telegram: no reply from the API: ") + result.error;
    } else {
        const TelegramReply reply = parseTelegramReply(result.body);
        text = QStringLiteral("Telegram: HTTP %1").arg(result.status);
        if (!reply.description.isEmpty())
            text +=
                QStringLiteral(", the API says: ") + reply.description.simplified().left(kLongestDescription);
        else if (reply.ok)
            text += QStringLiteral(", message sent");
        else
            text += QStringLiteral(", the reply holds no description");
        if (!result.ok && !result.body.isEmpty())
            text += QStringLiteral(" (the reply broke off: ") + result.error + u')';
    }
    return withoutToken(text, token);
}

KnownSection TelegramChannel::section() const {
    return {QStringLiteral("Telegram"),
            {QStringLiteral("Token"), QStringLiteral("ChatID"), QStringLiteral("Api")}};
}

bool TelegramChannel::active() const {
    return !Settings.token.isEmpty() && !Settings.chatId.isEmpty() && !Settings.api.isEmpty();
}

QString TelegramChannel::configure(const IniFile &ini, QStringList *warnings) {
    const QString telegram = QStringLiteral("Telegram");
    if (!context().tlsAvailable) {
        // Without TLS the settings stay empty, which keeps the channel off.
        if (anyKeySet(ini))
            warn(warnings,
                 QStringLiteral("Telegram off: TLS (OpenSSL 3) is not available, [Telegram] is not read"));
        return {};
    }
    Settings.token = ini.readString(telegram, QStringLiteral("Token"));
    Settings.chatId = ini.readString(telegram, QStringLiteral("ChatID"));
    const QString api = ini.readString(telegram, QStringLiteral("Api"));
    Settings.api = telegramApiBase(api.isEmpty() ? QStringLiteral(WANLOG_TELEGRAM_API) : api);
    if (active())
        return QCoreApplication::translate("TelegramChannel", "Telegram: aktiv.");
    if (anyKeySet(ini)) {
        if (Settings.token.isEmpty())
            warn(warnings, QStringLiteral("Telegram off: [Telegram] Token is empty"));
        if (Settings.chatId.isEmpty())
            warn(warnings, QStringLiteral("Telegram off: [Telegram] ChatID is empty"));
        if (Settings.api.isEmpty())
            warn(warnings,
                 QStringLiteral("Telegram off: [Telegram] Api '%1' is no https:// address with a host")
                     .arg(maskUrlPassword(api)));
    }
    return {};
}

void TelegramChannel::answerChanged(const QString &answer) {
    if (active())
        SendTelegram(answer);
}

// Fire and forget: the reply changes nothing, and a failure leaves no activity line (its text could carry the
// request's address, and with it the token); only a verbose run is told, the token masked. The next change
// sends a new message.
void TelegramChannel::SendTelegram(const QString &answer) {
    if (!context().fetch)
        return;
    const BusyScope busy(context().busy, "Telegram", kRequestLimit);
    const HttpResult result =
        context().fetch(telegramRequest(Settings.api, Settings.token, Settings.chatId, answer));
    if (result.stopped && context().gaveUp)
        context().gaveUp(result.lookingUp.isEmpty()
                             ? QStringLiteral("Telegram")
                             : QStringLiteral("Telegram's lookup of ") + result.lookingUp);
    if (tracing())
        trace(telegramOutcome(result, Settings.token));
}

} // namespace wanlog
