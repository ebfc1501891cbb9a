#pragma once

#include "tests/support/http_server.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

namespace wanlog::test {

enum class CertKind {
    Trusted,   // signed by the test CA, for localhost and 127.0.0.1
    Untrusted, // self-signed for localhost: no chain to any trusted root
    WrongHost, // signed by the test CA, but only for wrong.example
};

// A throwaway certificate authority and three server certificates, made with the openssl tool in a
// temporary folder that disappears with the object.
class TestPki {
public:
    TestPki();

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    QString dir() const { return dir_.path(); }
    QString caFile() const;
    QString certFile(CertKind kind) const;
    QString keyFile(CertKind kind) const;
    // The certificate and key together, as a scripted peer presents them.
    TlsIdentity identity(CertKind kind) const { return {certFile(kind), keyFile(kind)}; }

private:
    bool openssl(const QStringList &arguments);

    QTemporaryDir dir_;
    QString error_;
};

// A real nginx serving HTTPS on 127.0.0.1 with the chosen certificate, answering every path with the same
// text/plain body. Stopped and reaped on destruction.
class TlsServer {
public:
    explicit TlsServer(CertKind kind, const QByteArray &body = "hello over tls\n");
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    quint16 port() const { return port_; }
    QString url(const QString &path = QStringLiteral("/")) const; // https://localhost:PORT + path
    QString caFile() const { return pki_.caFile(); }

private:
    bool start(CertKind kind, const QByteArray &body);
    void stop();

    TestPki pki_;
    QTemporaryDir dir_;
    QString error_;
    quint16 port_ = 0;
    pid_t pid_ = -1;
};

// Runs a program with an argument vector (found on PATH), its output going to logFile, and waits for it.
// Returns the exit code, or -1 when it could not be started or did not exit normally.
int runTool(const QString &program, const QStringList &arguments, const QString &logFile);

} // namespace wanlog::test
