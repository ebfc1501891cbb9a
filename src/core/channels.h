#pragma once

#include "notify/channel.h"
#include "notify/mqtt/mqtt_connection.h"

namespace wanlog {

// Every channel a change is passed on through, in the one order that counts everywhere (see channels.cpp).
ChannelList makeChannels(const ChannelContext &context = {}, const MqttTimings &mqttTimings = {});

// The channel of one kind in a list, or null.
template <class T> T *findChannel(const ChannelList &channels) {
    for (const auto &channel : channels)
        if (auto *found = dynamic_cast<T *>(channel.get()))
            return found;
    return nullptr;
}

} // namespace wanlog
