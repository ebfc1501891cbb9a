#pragma once

#include "notify/channel.h"

namespace wanlog {

// [Telegram]: the chat each changed answer is sent to.
struct TelegramSettings {
    QString token;
    QString chatId;
    QString api; // https base address without trailing slash; empty when the configured one is unusable
};

// Sends the whole answer as a Bot API message, fire and forget. Read only when TLS is available, since the
// token travels in the request's path.
class TelegramChannel : public Channel {
public:
    using Channel::Channel;

    KnownSection section() const override;
    QString configure(const IniFile &ini, QStringList *warnings) override;
    bool active() const override;
    void answerChanged(const QString &answer) override;

    const TelegramSettings &settings() const { return Settings; }

private:
    void SendTelegram(const QString &answer);

    TelegramSettings Settings;
};

// What became of a sendMessage request, in one line, the token masked wherever the reply repeats it.
QString telegramOutcome(const HttpResult &result, const QString &token);

} // namespace wanlog
