#pragma once

#include <QtGlobal>

#include <atomic>
#include <thread>

namespace wanlog::test {

// A name server's front on 127.0.0.1 at a port of its own, UDP and TCP, that passes every query on to the
// server behind it and its answer back, or holds them back as a test says: a server that is down (silent
// on both, TCP accepted and never answered), one whose UDP is lost on the way while TCP works, or one that
// refuses (nothing listens). Counts the queries that reached it.
class DnsFront {
public:
    enum class Mode { Relay, Silent, UdpSilent, Refusing };

    explicit DnsFront(quint16 serverPort);
    ~DnsFront();
    DnsFront(const DnsFront &) = delete;
    DnsFront &operator=(const DnsFront &) = delete;

    bool ok() const { return port_ != 0; }
    quint16 port() const { return port_; }
    void setMode(Mode mode) { mode_.store(mode); }
    // UDP datagrams and TCP connections that came in, whatever became of them.
    int queries() const { return queries_.load(); }

private:
    void run();
    void relayUdp();
    void serveTcp(int client);

    quint16 serverPort_;
    quint16 port_ = 0;
    int udp_ = -1;
    int tcp_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<Mode> mode_{Mode::Relay};
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace wanlog::test
