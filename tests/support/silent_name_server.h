#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

namespace wanlog::test {

// The whole test program, and every program it starts, where a name server takes every query and never
// answers: a network and mount namespace of the program's own, whose resolv.conf names 127.0.0.1 alone and
// whose name service switch asks the hosts file and then that server, and a UDP socket on 127.0.0.1:53 that
// reads the queries and sends nothing back. glibc's resolver then waits its defaults out (5 s per try, two
// tries) before it says anything.
//
// A namespace belongs to the thread that enters it, and its threads to come: so this is made before main()
// (an object at namespace scope) while the program has one thread. Needs root (CAP_SYS_ADMIN); where it
// cannot be made, ready() is false and error() says why.
class SilentNameServer {
public:
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer &) = delete;
    SilentNameServer &operator=(const SilentNameServer &) = delete;

    bool ready() const { return socket_ >= 0; }
    QString error() const { return error_; }

    // How many queries for the name (A, AAAA or any other type) have reached the server so far.
    int queriesFor(const QByteArray &name);

private:
    bool enter();
    void drain();

    int socket_ = -1;
    QString error_;
    QHash<QByteArray, int> queries_;
};

} // namespace wanlog::test
