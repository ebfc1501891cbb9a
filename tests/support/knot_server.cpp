#include "tests/support/knot_server.h"

#include "tests/support/dns_tools.h"
#include "tests/support/loopback.h"

#include <QFile>
#include <QRandomGenerator>

#include <chrono>
#include <thread>
#include <vector>

namespace wanlog::test {

namespace {

// A fresh HMAC-SHA256 secret, base64 as both servers' key files write it.
QByteArray newSecret() {
    QByteArray bytes(32, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 8);
    return bytes.toBase64();
}

// The key as tsig-keygen writes it, which nsupdate and the program read.
QByteArray keyFileText(const QByteArray &name, const QByteArray &secret) {
    return "key \"" + name + "\" {\n\talgorithm hmac-sha256;\n\tsecret \"" + secret + "\";\n};\n";
}

} // namespace

KnotServer::KnotServer() {
    if (!prepare())
        return;
    // A lost race for the port makes knotd fail to bind; a fresh port usually wins the next time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = pickFreePort();
        if (port_ != 0 && start()) {
            error_.clear();
            return;
        }
    }
}

KnotServer::KnotServer(quint16 primaryPort, quint16 port) : primaryPort_(primaryPort), port_(port) {
    if (prepare() && start())
        error_.clear();
}

bool KnotServer::prepare() {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for knotd");
        return false;
    }
    if (nameServerTool("knotd").isEmpty() || nameServerTool("dig").isEmpty()) {
        error_ = QStringLiteral("knotd or dig is missing (install knot and bind9-dnsutils)");
        return false;
    }
    const QByteArray zone = "$TTL 300\n"
                            "@ IN SOA ns.example.test. admin.example.test. 1 3600 600 86400 60\n"
                            "@ IN NS ns.example.test.\n"
                            "ns IN A 127.0.0.1\n"
                            "old IN A 198.51.100.1\n"
                            "old IN A 198.51.100.2\n";
    if (!writeTestFile(keyFile(), keyFileText("wanlog-key", newSecret())) ||
        !writeTestFile(otherKeyFile(), keyFileText("other-key", newSecret())) ||
        (primaryPort_ == 0 && !writeTestFile(dir_.filePath(QStringLiteral("example.test.zone")), zone))) {
        error_ = QStringLiteral("cannot write the key files or the zone file");
        return false;
    }
    return true;
}

KnotServer::~KnotServer() {
    stop();
}

QString KnotServer::server() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString KnotServer::log() const {
    QFile file(dir_.filePath(QStringLiteral("knotd.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

bool KnotServer::start() {
    const QByteArray dir = QFile::encodeName(dir_.path());
    const auto secretOf = [](const QString &path) {
        QFile file(path);
        const QByteArray text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const qsizetype from = text.indexOf("secret \"") + 8;
        return text.mid(from, text.indexOf('"', from) - from);
    };
    QByteArray config = "server:\n"
                        "    rundir: \"" +
                        dir +
                        "\"\n"
                        "    listen: 127.0.0.1@" +
                        QByteArray::number(port_) +
                        "\n"
                        "    udp-workers: 1\n"
                        "    tcp-workers: 1\n"
                        "    background-workers: 1\n"
                        "log:\n"
                        "  - target: stderr\n"
                        "    any: info\n"
                        "database:\n"
                        "    storage: \"" +
                        dir +
                        "\"\n"
                        "    journal-db-max-size: 20M\n"
                        "    timer-db-max-size: 10M\n"
                        "    kasp-db-max-size: 10M\n"
                        "    catalog-db-max-size: 10M\n"
                        "key:\n"
                        "  - id: wanlog-key\n"
                        "    algorithm: hmac-sha256\n"
                        "    secret: " +
                        secretOf(keyFile()) +
                        "\n"
                        "  - id: other-key\n"
                        "    algorithm: hmac-sha256\n"
                        "    secret: " +
                        secretOf(otherKeyFile()) + "\n";
    if (primaryPort_ != 0)
        config += "remote:\n"
                  "  - id: primary\n"
                  "    address: 127.0.0.1@" +
                  QByteArray::number(primaryPort_) +
                  "\n"
                  "acl:\n"
                  "  - id: notify\n"
                  "    address: 127.0.0.1\n"
                  "    action: notify\n";
    else
        // Knot answers BADKEY for a key no rule names, so the second key may transfer the zone but not
        // change it.
        config += "acl:\n"
                  "  - id: update\n"
                  "    key: wanlog-key\n"
                  "    action: update\n"
                  "  - id: transfer\n"
                  "    key: other-key\n"
                  "    action: transfer\n";
    config += "template:\n"
              "  - id: default\n"
              "    storage: \"" +
              dir +
              "\"\n"
              "    file: \"%s.zone\"\n"
              "    zonefile-sync: -1\n"
              "zone:\n"
              "  - domain: example.test\n";
    config += primaryPort_ != 0 ? "    master: primary\n    acl: notify\n" : "    acl: [update, transfer]\n";
    const QString configFile = dir_.filePath(QStringLiteral("knot.conf"));
    if (!writeTestFile(configFile, config)) {
        error_ = QStringLiteral("cannot write ") + configFile;
        return false;
    }
    pid_ =
        startServerProcess({QFile::encodeName(nameServerTool("knotd")), "-c", QFile::encodeName(configFile)},
                           dir_.filePath(QStringLiteral("knotd.log")));
    if (pid_ < 0) {
        error_ = QStringLiteral("cannot start knotd");
        return false;
    }
    // Bounded: knotd loads (or transfers) one small zone in well under a second; the limit only guards a
    // wedged start.
    for (int waited = 0; waited < 20000; waited += 50) {
        if (serverProcessEnded(pid_)) {
            pid_ = -1;
            error_ = QStringLiteral("knotd exited while starting: ") + log();
            return false;
        }
        if (acceptsConnections(port_) &&
            !lookUp(QStringLiteral("ns.example.test"), QStringLiteral("A")).isEmpty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = QStringLiteral("knotd did not answer: ") + log();
    stop();
    return false;
}

void KnotServer::stop() {
    stopServerProcess(pid_);
    pid_ = -1;
}

QString KnotServer::lookUp(const QString &name, const QString &type) const {
    return digLookUp(port_, name, type);
}

} // namespace wanlog::test
