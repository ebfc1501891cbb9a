#include "notify/mqtt/mqtt_channel.h"

#include "common/ini_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#include <exception>

namespace wanlog {

bool mqttActive(const MqttSettings &settings) {
    return !settings.host.isEmpty() && settings.port >= 1 && settings.port <= 65535 &&
           !settings.topic.isEmpty();
}

QString defaultMqttClientId(const QString &programPath, const QString &namedConfiguration) {
    if (namedConfiguration.isEmpty())
        return programPath;
    const QByteArray hash = QCryptographicHash::hash(namedConfiguration.toUtf8(), QCryptographicHash::Sha256);
    return programPath + u'-' + QString::fromLatin1(hash.toHex().left(6));
}

MqttChannel::MqttChannel(ChannelContext context, MqttTimings timings)
    : Channel(std::move(context)), timings_(timings) {}

MqttChannel::~MqttChannel() {
    releaseMqtt();
}

KnownSection MqttChannel::section() const {
    return {QStringLiteral("MQTT"),
            {QStringLiteral("Host"), QStringLiteral("Port"), QStringLiteral("Topic"),
             QStringLiteral("Username"), QStringLiteral("Password"), QStringLiteral("ClientID")}};
}

QString MqttChannel::configure(const IniFile &ini, QStringList *warnings) {
    const QString mqtt = QStringLiteral("MQTT");
    Settings.host = ini.readString(mqtt, QStringLiteral("Host"));
    // A section left empty on purpose draws no warning, not even for its empty port.
    const bool anySet = anyKeySet(ini);
    Settings.port = readIntegerSetting(ini, mqtt, QStringLiteral("Port"), 0, anySet ? warnings : nullptr);
    Settings.topic = ini.readString(mqtt, QStringLiteral("Topic"));
    Settings.userName = ini.readString(mqtt, QStringLiteral("Username"));
    Settings.password = ini.readString(mqtt, QStringLiteral("Password"));
    Settings.clientId = ini.readString(mqtt, QStringLiteral("ClientID"));
    if (active()) {
        // Joined, not chained through arg(), which would expand "%1" inside a host such as "fe80::1%2".
        return QStringLiteral("MQTT: ") + Settings.host + u':' + QString::number(Settings.port) + u':' +
               Settings.topic;
    }
    if (anySet) {
        if (Settings.host.isEmpty())
            warn(warnings, QStringLiteral("MQTT off: [MQTT] Host is empty"));
        if (Settings.port < 1 || Settings.port > 65535)
            warn(warnings,
                 QStringLiteral("MQTT off: [MQTT] Port %1 is not in 1 to 65535").arg(Settings.port));
        if (Settings.topic.isEmpty())
            warn(warnings, QStringLiteral("MQTT off: [MQTT] Topic is empty"));
    }
    return {};
}

bool MqttChannel::pending() const {
    return (MqttClient && MqttClient->isOpen()) || (tracing() && mqttEndUntold_);
}

void MqttChannel::answerChanged(const QString &answer) {
    answer_ = answer;
    PublishMqtt();
}

void MqttChannel::releaseMqtt() {
    if (MqttClient && MqttClient->isOpen())
        trace(QStringLiteral("MQTT: closed the connection before the broker answered"));
    {
        // The end waits for the connection's thread.
        const BusyScope busy(MqttClient ? context().busy : nullptr, "the MQTT broker", kRequestLimit);
        MqttClient.reset();
    }
    mqttEndUntold_ = false;
}

QString MqttChannel::clientId() const {
    if (!Settings.clientId.isEmpty())
        return Settings.clientId;
    // A channel made without a monitor's run (a test's) names itself as the program did before.
    return context().clientId.isEmpty() ? QCoreApplication::applicationFilePath() : context().clientId;
}

void MqttChannel::mqttClosed(const MqttConnection *client) {
    switch (client->closeReason()) {
    case MqttCloseReason::Disconnected:
        trace(QStringLiteral("MQTT: disconnected"));
        break;
    case MqttCloseReason::KeepAliveGaveUp:
        trace(QStringLiteral("MQTT: the broker did not answer in time; the keep-alive gave up and "
                             "disconnected"));
        break;
    case MqttCloseReason::Lost:
        trace(QStringLiteral("MQTT: the broker closed the connection"));
        break;
    case MqttCloseReason::TakenAway:
        // Unlike a refusal or a broker that is away, this loses messages at every change without a sign,
        // and its usual cause is a setting: a second client that connects with the same identifier.
        appendLine(QCoreApplication::translate("MqttChannel",
                                               "MQTT: Der Broker hat die Verbindung getrennt, bevor die "
                                               "Nachricht sicher zugestellt war (nutzt ein anderer Client "
                                               "die Kennung %1?)")
                       .arg(clientId()),
                   LineLevel::Info);
        trace(QStringLiteral("MQTT: the broker closed the connection it had accepted before it had read "
                             "everything; the message may be lost"));
        break;
    }
}

void MqttChannel::PublishMqtt() {
    releaseMqtt();
    if (!active())
        return;
    const QString broker = Settings.host + u':' + QString::number(Settings.port);
    MqttClient = std::make_unique<MqttConnection>(Settings.host, Settings.port, timings_);
    try {
        connect(MqttClient.get(), &MqttConnection::connAck, this, [this](MqttConnection *, int returnCode) {
            if (context().guarded)
                context().guarded([&] { MqttConnAck(returnCode); });
            else
                MqttConnAck(returnCode);
        });
        connect(MqttClient.get(), &MqttConnection::closed, this, [this, client = MqttClient.get()] {
            mqttEndUntold_ = false;
            mqttClosed(client);
            if (context().workDone)
                context().workDone();
        });
        MqttClient->setClientId(clientId().toUtf8());
        MqttClient->setUserName(Settings.userName.toUtf8());
        MqttClient->setPassword(Settings.password.toUtf8());
        MqttClient->setStop(context().cancel);
        {
            // The lookup and the connect, each within the connect limit, on this thread: the stop and the
            // watchdog see what holds the change.
            const BusyScope busy(context().busy, "the MQTT broker", kRequestLimit);
            MqttClient->connectToBroker();
        }
        mqttEndUntold_ = true;
        trace(QStringLiteral("MQTT: connected to ") + broker + QStringLiteral(" as ") + clientId() +
              QStringLiteral(", waiting for the CONNACK"));
    } catch (const MqttUnreachable &e) {
        if (e.stopped() && context().gaveUp)
            context().gaveUp(QStringLiteral("the MQTT broker's lookup of ") + Settings.host);
        // An unreachable broker is no news: the next change tries again.
        trace(QStringLiteral("MQTT: cannot connect to ") + broker + QStringLiteral(": ") +
              QString::fromUtf8(e.what()));
        MqttClient.reset();
    } catch (const std::exception &e) {
        appendLine(QStringLiteral("MQTT: ") + QString::fromUtf8(e.what()), LineLevel::Info);
        trace(QStringLiteral("MQTT: cannot connect to ") + broker + QStringLiteral(": ") +
              QString::fromUtf8(e.what()));
        MqttClient.reset();
    }
}

// The broker's answer does not change what is sent: a refusal simply means the publish goes nowhere.
void MqttChannel::MqttConnAck(int returnCode) {
    if (!MqttClient)
        return;
    const QString code = QString::number(returnCode) + u' ' + mqtt::connAckMeaning(returnCode);
    trace(returnCode == 0 ? QStringLiteral("MQTT: accepted by the broker: ") + code
                          : QStringLiteral("MQTT: refused by the broker: ") + code);
    MqttClient->publish(Settings.topic.toUtf8(), answer_.toUtf8());
    {
        const BusyScope busy(context().busy, "the MQTT broker", kRequestLimit);
        MqttClient->disconnectFromBroker();
    }
    // Only a DISCONNECT that went out says the PUBLISH before it went out too.
    if (returnCode == 0 && MqttClient->closeReason() == MqttCloseReason::Disconnected)
        trace(QStringLiteral("MQTT: published %1 bytes to topic ").arg(answer_.toUtf8().size()) +
              Settings.topic);
}

} // namespace wanlog
