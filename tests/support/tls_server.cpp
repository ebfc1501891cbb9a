#include "tests/support/tls_server.h"

#include "tests/support/loopback.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

extern char **environ;

namespace wanlog::test {

namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";

// Extensions for each certificate, kept in a file of our own so the machine's openssl.cnf never matters.
constexpr const char *kOpensslConfig = R"([req]
distinguished_name = dn
prompt = no

[dn]
CN = unused

[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[trusted_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
authorityKeyIdentifier = keyid

[untrusted_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1

[wronghost_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
authorityKeyIdentifier = keyid
)";

QString baseName(CertKind kind) {
    switch (kind) {
    case CertKind::Trusted:
        return QStringLiteral("trusted");
    case CertKind::Untrusted:
        return QStringLiteral("untrusted");
    case CertKind::WrongHost:
        return QStringLiteral("wronghost");
    }
    return QStringLiteral("unknown");
}

QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromLocal8Bit(file.readAll()).trimmed();
}

bool writeText(const QString &path, const QByteArray &text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

pid_t spawn(const QString &program, const QStringList &arguments, const QString &logFile) {
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments) {
        storage.push_back(argument.toLocal8Bit());
    }
    std::vector<char *> argv;
    for (QByteArray &item : storage) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);

    const QByteArray log = QFile::encodeName(logFile);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Reaps the child if it has exited; true when it is gone.
bool reapIfExited(pid_t pid, int *status) {
    while (true) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r < 0;
    }
}

QByteArray nginxQuoted(const QByteArray &text) {
    QByteArray quoted = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + '"';
}

} // namespace

int runTool(const QString &program, const QStringList &arguments, const QString &logFile) {
    const pid_t pid = spawn(program, arguments, logFile);
    if (pid < 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // posix_spawnp reports a missing program through the child's exit code 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestPki::TestPki() {
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for the test PKI");
        return;
    }
    const QString config = dir_.filePath(QStringLiteral("openssl.cnf"));
    if (!writeText(config, kOpensslConfig)) {
        error_ = QStringLiteral("cannot write ") + config;
        return;
    }
    const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                               QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    const QString caKey = dir_.filePath(QStringLiteral("ca.key"));

    if (!openssl(QStringList{"req", "-x509", "-config", config} + ecKey +
                 QStringList{"-keyout", caKey, "-out", caFile(), "-days", "30", "-subj", "/CN=Wanlog Test CA",
                             "-extensions", "ca_ext"})) {
        return;
    }
    if (!openssl(QStringList{"req", "-x509", "-config", config} + ecKey +
                 QStringList{"-keyout", keyFile(CertKind::Untrusted), "-out", certFile(CertKind::Untrusted),
                             "-days", "30", "-subj", "/CN=localhost", "-extensions", "untrusted_ext"})) {
        return;
    }
    struct Signed {
        CertKind kind;
        QString subject;
        QString extensions;
        QString serial;
    };
    const Signed signedByCa[] = {
        {CertKind::Trusted, "/CN=localhost", "trusted_ext", "2"},
        {CertKind::WrongHost, "/CN=wrong.example", "wronghost_ext", "3"},
    };
    for (const Signed &item : signedByCa) {
        const QString request = dir_.filePath(baseName(item.kind) + ".csr");
        if (!openssl(QStringList{"req", "-new", "-config", config} + ecKey +
                     QStringList{"-keyout", keyFile(item.kind), "-out", request, "-subj", item.subject})) {
            return;
        }
        if (!openssl({"x509", "-req", "-in", request, "-CA", caFile(), "-CAkey", caKey, "-set_serial",
                      item.serial, "-days", "30", "-extfile", config, "-extensions", item.extensions, "-out",
                      certFile(item.kind)})) {
            return;
        }
    }
}

bool TestPki::openssl(const QStringList &arguments) {
    const QString log = dir_.filePath(QStringLiteral("openssl.log"));
    QFile::remove(log);
    const int rc = runTool(QStringLiteral("openssl"), arguments, log);
    if (rc == 0) {
        return true;
    }
    error_ = QStringLiteral("openssl %1 failed (exit %2; is the openssl tool installed?): %3")
                 .arg(arguments.join(' '))
                 .arg(rc)
                 .arg(readText(log));
    return false;
}

QString TestPki::caFile() const {
    return dir_.filePath(QStringLiteral("ca.pem"));
}

QString TestPki::certFile(CertKind kind) const {
    return dir_.filePath(baseName(kind) + ".pem");
}

QString TestPki::keyFile(CertKind kind) const {
    return dir_.filePath(baseName(kind) + ".key");
}

TlsServer::TlsServer(CertKind kind, const QByteArray &body) {
    if (!pki_.ok()) {
        error_ = pki_.error();
        return;
    }
    if (!dir_.isValid()) {
        error_ = QStringLiteral("cannot create a temporary folder for nginx");
        return;
    }
    if (!QFile::exists(QString::fromLatin1(kNginx))) {
        error_ = QStringLiteral("%1 is missing (install nginx-light)").arg(QString::fromLatin1(kNginx));
        return;
    }
    if (body.contains('$')) {
        error_ = QStringLiteral("the answer body must not contain '$': nginx would expand it");
        return;
    }
    // A lost race for the port makes nginx exit at once; a fresh port usually wins the next time.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(kind, body)) {
            error_.clear();
            return;
        }
    }
}

TlsServer::~TlsServer() {
    stop();
}

QString TlsServer::url(const QString &path) const {
    return QStringLiteral("https://localhost:%1").arg(port_) + path;
}

bool TlsServer::start(CertKind kind, const QByteArray &body) {
    port_ = pickFreePort();
    if (port_ == 0) {
        error_ = QStringLiteral("no free port on 127.0.0.1");
        return false;
    }
    const QByteArray d = QFile::encodeName(dir_.path());
    QDir(dir_.path()).mkpath(QStringLiteral("temp"));
    const QByteArray config =
        QByteArray(::geteuid() == 0 ? "user root;\n" : "") + "daemon off;\nmaster_process off;\n" + "pid " +
        d + "/nginx.pid;\nerror_log " + d + "/error.log info;\n" +
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log " +
        d + "/access.log;\n  client_body_temp_path " + d + "/temp/body;\n  proxy_temp_path " + d +
        "/temp/proxy;\n  fastcgi_temp_path " + d + "/temp/fastcgi;\n  uwsgi_temp_path " + d +
        "/temp/uwsgi;\n  scgi_temp_path " + d + "/temp/scgi;\n" +
        "  server {\n    listen 127.0.0.1:" + QByteArray::number(port_) + " ssl;\n" +
        "    server_name localhost;\n    ssl_certificate " + QFile::encodeName(pki_.certFile(kind)) +
        ";\n    ssl_certificate_key " + QFile::encodeName(pki_.keyFile(kind)) + ";\n" +
        "    default_type text/plain;\n    location / { return 200 " + nginxQuoted(body) + "; }\n  }\n}\n";
    const QString configFile = dir_.filePath(QStringLiteral("nginx.conf"));
    if (!writeText(configFile, config)) {
        error_ = QStringLiteral("cannot write ") + configFile;
        return false;
    }
    const QString errorLog = dir_.filePath(QStringLiteral("error.log"));
    QFile::remove(errorLog);
    pid_ = spawn(QString::fromLatin1(kNginx),
                 {QStringLiteral("-p"), dir_.path() + '/', QStringLiteral("-e"), errorLog,
                  QStringLiteral("-c"), configFile},
                 dir_.filePath(QStringLiteral("nginx.out")));
    if (pid_ < 0) {
        error_ = QStringLiteral("cannot start %1").arg(QString::fromLatin1(kNginx));
        return false;
    }
    // Bounded: nginx is up in milliseconds; ten seconds only guards against a wedged start.
    for (int waited = 0; waited < 10000; waited += 20) {
        int status = 0;
        if (reapIfExited(pid_, &status)) {
            pid_ = -1;
            error_ = QStringLiteral("nginx exited while starting: %1 %2")
                         .arg(readText(errorLog), readText(dir_.filePath(QStringLiteral("nginx.out"))));
            return false;
        }
        if (acceptsConnections(port_)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ =
        QStringLiteral("nginx did not accept connections on port %1: %2").arg(port_).arg(readText(errorLog));
    stop();
    return false;
}

void TlsServer::stop() {
    if (pid_ < 0) {
        return;
    }
    // TERM is nginx's fast shutdown; KILL follows if it has not gone within a few seconds.
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < 5000; waited += 10) {
        if (reapIfExited(pid_, &status)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace wanlog::test
