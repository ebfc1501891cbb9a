#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/types.h>

namespace wanlog::test {

// A real mosquitto broker on 127.0.0.1 with two listeners of its own configuration: one open to anyone,
// one that admits only the user from a password file made with mosquitto_passwd. Runs in the foreground as
// the current user and dies with the test process; stopped and reaped on destruction.
class MosquittoBroker {
public:
    static constexpr const char *kUser = "wanlog";
    static constexpr const char *kPassword = "s3cr3t pässword";

    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    quint16 anonymousPort() const { return anonymousPort_; }
    quint16 passwordPort() const { return passwordPort_; }
    QString log() const;

private:
    bool start();
    void stop();

    QTemporaryDir dir_;
    QString error_;
    quint16 anonymousPort_ = 0;
    quint16 passwordPort_ = 0;
    pid_t pid_ = -1;
};

// mosquitto_sub on every topic of one listener. Each message arrives as topic and payload; the payload
// travels as hex so every byte is seen as it was sent.
class MosquittoSubscriber {
public:
    struct Message {
        QByteArray topic;
        QByteArray payload;
    };

    // Ready once it has seen a probe message of its own, so nothing published afterwards can be missed.
    MosquittoSubscriber(quint16 port, const QString &user = {}, const QString &password = {});
    ~MosquittoSubscriber();

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    // Messages so far, the probes left out; waits (bounded) until at least `count` are there.
    QList<Message> waitForMessages(int count, int timeoutMs = 10000);
    // Publishes a marker through mosquitto_pub and waits for it: whatever was published before it through
    // the same broker has been delivered by then.
    bool sync();

private:
    bool publishProbe(const QByteArray &topic, const QByteArray &payload);
    void readLines();

    quint16 port_;
    QString user_;
    QString password_;
    QProcess process_;
    QByteArray pending_;
    QList<Message> all_;
    QString error_;
    int probes_ = 0;
};

// One broker for a whole test program: started on first use, stopped when the program's tests end.
class MosquittoEnvironment : public testing::Environment {
public:
    static MosquittoBroker &broker() {
        if (!broker_)
            broker_ = std::make_unique<MosquittoBroker>();
        return *broker_;
    }
    void TearDown() override { broker_.reset(); }

private:
    static inline std::unique_ptr<MosquittoBroker> broker_;
};

} // namespace wanlog::test
