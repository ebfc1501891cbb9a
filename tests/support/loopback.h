#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <thread>

namespace wanlog::test {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had. Nothing listens on it, so
// it also serves as a port that refuses connections.
quint16 pickFreePort();

// True when something accepts a TCP connection on 127.0.0.1 at this port: a server started by a test is up.
bool acceptsConnections(quint16 port);

// True once the clients of the server on 127.0.0.1 at this port have read every byte it sent them: by the
// kernel's own counts (/proc/net/tcp), the server's sockets hold no byte that their peer has not
// acknowledged and the clients' sockets no byte that their program has not read. False while no client is
// connected. Tells a test that a client's own thread has taken in what a scripted peer sent.
bool clientsHaveRead(quint16 serverPort);

// A port on 127.0.0.1 that stays ours and refuses every connection: bound, never listening, for as long as
// the object lives. Unlike a port picked as free, no other program can start listening on it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;

    // 0 when no port could be bound.
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

// A port on 127.0.0.1 that takes every connection (the kernel completes the handshake) and never says a
// word or reads one: the peer that a client waits on forever unless it has a time limit of its own.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort &) = delete;
    SilentPort &operator=(const SilentPort &) = delete;

    // 0 when no port could be opened.
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

// A port on 127.0.0.1 that takes each connection, sends `head` at once and then one byte every
// `intervalMs` for as long as the object lives, never reading: a peer whose every byte comes well within a
// limit that counts per read, so that only a limit on the whole call ends the wait.
class DrippingPort {
public:
    DrippingPort(QByteArray head, int intervalMs);
    ~DrippingPort();
    DrippingPort(const DrippingPort &) = delete;
    DrippingPort &operator=(const DrippingPort &) = delete;

    // 0 when no port could be opened.
    quint16 port() const { return port_; }
    // Connections taken so far.
    int connections() const { return connections_.load(); }

private:
    void serve();

    QByteArray head_;
    int intervalMs_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    quint16 port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Sets the loopback interface up, as a network namespace of one's own starts with it down; false when the
// kernel refuses (errno says why).
bool bringLoopbackUp();

} // namespace wanlog::test
