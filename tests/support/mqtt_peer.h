#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace wanlog::test {

struct BrokerScript {
    bool connAck = false; // answer CONNECT at once with CONNACK and returnCode
    int returnCode = 0;
    bool pingResp = false; // answer PINGREQ with PINGRESP
    bool closeOnDisconnect = true;
    // Abort the connection (a reset) as a PUBLISH arrives, with what follows it unread: a broker that a
    // second client with the same identifier made drop this one.
    bool resetOnPublish = false;
};

// A scripted MQTT broker on 127.0.0.1 for what a real one cannot show: the exact packets a client sends,
// a CONNACK that comes late, a refusing one or none at all. It records every packet of every connection in
// arrival order; the test decides when (and whether) to answer.
class ScriptedBroker {
public:
    using Script = BrokerScript;

    struct Packet {
        quint8 header = 0; // the first byte
        QByteArray body;   // after the remaining length
        QByteArray raw;    // the whole packet as it arrived
        std::chrono::steady_clock::time_point at;
    };

    struct Connection {
        QList<Packet> packets;
        bool ended = false; // closed by either side
        std::chrono::steady_clock::time_point accepted;
    };

    explicit ScriptedBroker(Script script = {});
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker &) = delete;
    ScriptedBroker &operator=(const ScriptedBroker &) = delete;

    quint16 port() const { return port_; }
    void setScript(Script script);

    // Copies of what has arrived so far.
    QList<Connection> connections() const;
    // Waits (bounded) until connection `index` exists and satisfies `done`; returns its state then.
    template <class Pred> Connection waitFor(int index, Pred done, int timeoutMs = 10000) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return connections_.size() > index && done(connections_[index]); });
        return connections_.size() > index ? connections_[index] : Connection{};
    }
    // Sends raw bytes to connection `index` (for example a late CONNACK).
    bool send(int index, const QByteArray &bytes);
    // Ends connection `index` from the broker's side, as a broker that goes away would.
    void hangUp(int index);

private:
    void run();
    void readFrom(int slot);

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    quint16 port_ = 0;
    bool stopping_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    QList<Connection> connections_;
    QList<int> fds_;          // per connection, -1 once closed
    QList<QByteArray> input_; // per connection, bytes not yet a whole packet
    std::thread thread_;
};

bool hasPacket(const ScriptedBroker::Connection &c, quint8 header);

} // namespace wanlog::test
