#pragma once

#include "common/deadline.h"
#include "common/worker.h"
#include "notify/mqtt/mqtt_packets.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace wanlog {

struct MqttTimings {
    std::chrono::milliseconds connectLimit{1000};
    std::chrono::milliseconds sendReceiveLimit{1000};
    // Keep-alive 10 s: a tick at 0.8 of it, and the connection is given up after four silent ticks.
    std::chrono::milliseconds keepAliveTick{8000};
    std::chrono::milliseconds keepAliveLimit{32000};
};

// No TCP connection to the broker could be made; the message says why. A broker that is away is no error
// of the program's: the channel tries again at the next change.
class MqttUnreachable : public std::runtime_error {
public:
    explicit MqttUnreachable(const std::string &what, bool stopped = false)
        : std::runtime_error(what), stopped_(stopped) {}
    // The stop came while the broker's name was looked up.
    bool stopped() const { return stopped_; }

private:
    bool stopped_ = false;
};

// How the network thread ended.
enum class MqttCloseReason {
    Disconnected,    // DISCONNECT went out after everything queued
    KeepAliveGaveUp, // the broker stayed silent too long, so the client disconnected
    Lost,            // the broker closed the connection, stopped taking bytes or sent nonsense
    // The broker closed a connection it had accepted before it had read all that was sent: before the
    // DISCONNECT went out, or with bytes of ours still unread (it answered the close with a reset). A broker
    // does so when another client connects with the same identifier, and the message may be lost.
    TakenAway,
};

// One short MQTT 3.1 connection over TCP: connect, CONNACK, PUBLISH at QoS 0, DISCONNECT. The socket work
// runs on a Worker of its own ("wanlog-mqtt"), started by connectToBroker() and ended by
// disconnectFromBroker() or the destructor, which wait for it without a limit of their own: each of its
// calls has one (the socket's send and receive limits, the keep-alive tick, the goodbye's receive limit).
// Events reach the thread this object lives on through its event queue, never synchronously, and an event
// still queued when the object is destroyed is dropped with it.
class MqttConnection : public QObject {
    Q_OBJECT
public:
    // No network traffic yet.
    MqttConnection(QString host, int port, MqttTimings timings = {}, QObject *parent = nullptr);
    // Disconnects when still connected; safe in every state.
    ~MqttConnection() override;
    MqttConnection(const MqttConnection &) = delete;
    MqttConnection &operator=(const MqttConnection &) = delete;

    void setClientId(const QByteArray &utf8) { clientId_ = utf8; }
    void setUserName(const QByteArray &utf8) { userName_ = utf8; }
    void setPassword(const QByteArray &utf8) { password_ = utf8; }
    // When set, a lookup of the broker's name under way ends at once.
    void setStop(const std::atomic<bool> *stop) { stop_ = stop; }

    // Looks up the host and opens TCP, each within the connect limit, starts the network thread and queues
    // CONNECT. Throws MqttUnreachable when no TCP connection was made (name not resolved, refused, too slow),
    // and std::runtime_error when the packet, the socket or the thread cannot be made. Does not wait for the
    // CONNACK; does nothing while connected.
    void connectToBroker();
    // Queued behind whatever was queued before; ignored when not connected.
    void publish(const QByteArray &topic, const QByteArray &payload);
    // Sends DISCONNECT after everything queued, ends the network thread, waits for it and closes the
    // socket. Does nothing when not connected.
    void disconnectFromBroker();

    // True from a successful connect until the network thread has ended.
    bool isOpen() const { return open_.load(); }
    // How the connection ended; meaningful once isOpen() has turned false after a successful connect.
    MqttCloseReason closeReason() const { return closeReason_.load(); }

signals:
    // Once per connection, when the broker's CONNACK arrives.
    void connAck(wanlog::MqttConnection *sender, int returnCode);
    // The network thread has ended: after DISCONNECT, a lost connection or the keep-alive rule.
    void closed();

private:
    void run();
    bool sendAll(const QByteArray &bytes);
    // False when the connection is lost or the broker speaks nonsense.
    bool readIncoming();
    void handlePacket(quint8 type, const QByteArray &body);
    void enqueue(const QByteArray &packet, bool last = false);
    void wake();
    void closeSocket();

    const QString host_;
    const int port_;
    const MqttTimings timings_;
    QByteArray clientId_;
    QByteArray userName_;
    QByteArray password_;
    const std::atomic<bool> *stop_ = nullptr;

    int socket_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::unique_ptr<Worker> worker_;
    std::atomic<bool> open_{false};
    std::atomic<MqttCloseReason> closeReason_{MqttCloseReason::Lost};

    std::mutex mutex_;
    std::deque<QByteArray> queue_;
    bool lastQueued_ = false; // DISCONNECT is queued; nothing more goes out after it

    // Network thread only.
    QByteArray input_;
    bool connAckSeen_ = false;
    bool accepted_ = false; // the CONNACK said 0
    MonotonicClock::time_point lastHeard_;
};

} // namespace wanlog
