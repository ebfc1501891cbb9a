#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <thread>

namespace wanlog::test {

// A name server of the test's own on 127.0.0.1 (UDP), authoritative for every name: it answers a question
// for a name's A or AAAA record with the addresses `records` gives for that name and type, as a provider's
// name servers serve what its API holds (Cloudflare's, answering from the API's stand-in). A name without
// any is NXDOMAIN.
class RecordServer {
public:
    // The name as asked, lower case without the final dot; "A" or "AAAA".
    using Records = std::function<QStringList(const QString &name, const QString &type)>;

    explicit RecordServer(Records records);
    ~RecordServer();
    RecordServer(const RecordServer &) = delete;
    RecordServer &operator=(const RecordServer &) = delete;

    bool ok() const { return port_ != 0; }
    quint16 port() const { return port_; }
    // "127.0.0.1:<port>", as [DNS] CheckServers is written.
    QString server() const;
    int queries() const { return queries_.load(); }

private:
    void serve();

    Records records_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

} // namespace wanlog::test
