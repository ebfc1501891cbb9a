#pragma once

#include "notify/channel.h"
#include "notify/mqtt/mqtt_connection.h"

#include <QObject>

#include <memory>

namespace wanlog {

// [MQTT]: the broker each changed answer is published to.
struct MqttSettings {
    QString host;
    qint32 port = 0;
    QString topic;
    QString userName;
    QString password;
    QString clientId; // [MQTT] ClientID; empty: the run's own (defaultMqttClientId())
};

// Host, port 1 ... 65535 and topic all given: the channel publishes, and the start-up report says so.
bool mqttActive(const MqttSettings &settings);

// The identifier a run gives its broker unless [MQTT] ClientID sets one. A broker keeps one connection per
// identifier and closes the older one when another client connects with it, so two runs must never share
// one, and a restart should keep its own (a broker's access rules may name it). A run of the configuration
// it finds by itself keeps the program's full path, as it always had; a run of a file named with --config
// (a second window, an instance of the service, whose copy of the file lies in a runtime folder of its own)
// adds the first six hexadecimal digits of the SHA-256 of that file's path: "/usr/bin/wanlogd-3f9a0c", the
// 23 characters that MQTT 3.1 asks brokers to accept at least.
QString defaultMqttClientId(const QString &programPath, const QString &namedConfiguration);

// Publishes the whole answer at QoS 0 over a short connection of its own per change: connect, CONNACK,
// PUBLISH, DISCONNECT. The next poll closes a connection whose broker never answered.
class MqttChannel : public QObject, public Channel {
public:
    MqttChannel(ChannelContext context, MqttTimings timings);
    ~MqttChannel() override;

    KnownSection section() const override;
    QString configure(const IniFile &ini, QStringList *warnings) override;
    bool active() const override { return mqttActive(Settings); }
    void beforePoll() override { releaseMqtt(); }
    void answerChanged(const QString &answer) override;
    // A verbose run also waits to tell how the broker's connection ended.
    bool pending() const override;

    const MqttSettings &settings() const { return Settings; }

private:
    void PublishMqtt();
    void MqttConnAck(int returnCode);
    // Releases the client, saying so when it still waited for its broker.
    void releaseMqtt();
    void mqttClosed(const MqttConnection *client);
    QString clientId() const;

    const MqttTimings timings_;
    MqttSettings Settings;
    QString answer_; // what the CONNACK's handler publishes
    std::unique_ptr<MqttConnection> MqttClient;
    bool mqttEndUntold_ = false; // the connection ended, or will, and its closed() is still to come
};

} // namespace wanlog
