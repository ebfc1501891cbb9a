#include "core/channels.h"

#include "notify/database/database_channel.h"
#include "notify/dns/dns_channel.h"
#include "notify/health/health_channel.h"
#include "notify/launch/launch_channel.h"
#include "notify/mqtt/mqtt_channel.h"
#include "notify/telegram/telegram_channel.h"

namespace wanlog {

// The order of this list is the order of the start-up report's lines, and the order in which a change reaches
// the channels, each after the one before has returned: a changed answer goes to MQTT, then Telegram, then
// the database; a changed first line starts the program, then the DNS names are set, and only then is the
// daily line written. The health ping comes last, after every poll, once the others are done with its
// change. A new channel is one more
// line here.
ChannelList makeChannels(const ChannelContext &context, const MqttTimings &mqttTimings) {
    ChannelList channels;
    channels.push_back(std::make_unique<LaunchChannel>(context));
    channels.push_back(std::make_unique<MqttChannel>(context, mqttTimings));
    channels.push_back(std::make_unique<TelegramChannel>(context));
    channels.push_back(std::make_unique<DatabaseChannel>(context));
    channels.push_back(std::make_unique<DnsChannel>(context));
    channels.push_back(std::make_unique<HealthChannel>(context));
    return channels;
}

} // namespace wanlog
