// The configuration file as anyone may have edited it, and the settings it feeds.
#include "common/ini_file.h"
#include "core/channels.h"
#include "core/settings.h"
#include "notify/database/database_channel.h"
#include "notify/mqtt/mqtt_channel.h"
#include "notify/telegram/telegram_channel.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

namespace {

// Names match without regard to ASCII case only; other letters must be spelt as written.
QString asciiUpper(QString text) {
    for (QChar &c : text) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 32);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const IniFile ini = IniFile::parse(fuzz::bytesOf(data, size));

    for (const bool ssl : {true, false}) {
        MonitorSettings settings;
        ChannelContext context;
        context.tlsAvailable = ssl;
        const ChannelList channels = makeChannels(context);
        QStringList warnings;
        const QStringList report = applyConfiguration(ini, settings, channels, &warnings);
        const MqttSettings &mqtt = findChannel<MqttChannel>(channels)->settings();
        const TelegramSettings &telegram = findChannel<TelegramChannel>(channels)->settings();
        FUZZ_CHECK(settings.PollInterval >= kMinPollInterval && settings.PollInterval <= kMaxPollInterval);
        for (const QString &endpoint : settings.EndpointList)
            FUZZ_CHECK(!endpoint.isEmpty());
        if (mqttActive(mqtt))
            FUZZ_CHECK(mqtt.port >= 1 && mqtt.port <= 65535);
        if (!telegram.api.isEmpty())
            FUZZ_CHECK(telegram.api.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive) &&
                       !telegram.api.endsWith(u'/'));
        for (const QString &line : report)
            FUZZ_CHECK(!line.contains(u'\n') && !line.contains(u'\r'));
        (void)connectionSummary(findChannel<DatabaseChannel>(channels)->settings());
    }

    for (const QString &section : {QStringLiteral("Prog"), QStringLiteral("Link"), QStringLiteral("MQTT"),
                                   QStringLiteral("DB"), QStringLiteral("Telegram")}) {
        for (const QString &key : ini.keys(section)) {
            // The first occurrence wins, whatever spelling a later repeat uses.
            FUZZ_CHECK(ini.value(section, key).has_value());
            FUZZ_CHECK(ini.value(section, asciiUpper(key)) == ini.value(section, key));
            const qint32 number = ini.readInteger(section, key, -77);
            if (number != -77)
                FUZZ_CHECK(parseInt32(ini.readString(section, key)).has_value());
        }
    }
    return 0;
}
