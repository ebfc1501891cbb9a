#pragma once

#include <QString>

namespace wanlog {

inline constexpr const char *kCryptoLibrary = "libcrypto.so.3";
inline constexpr const char *kSslLibrary = "libssl.so.3";

// Looks for the OpenSSL 3 libraries once at start. HTTPS is offered only when both load; the handles stay
// loaded for the life of the object so the version text stays valid.
class TlsLibraries {
public:
    TlsLibraries(const char *cryptoName = kCryptoLibrary, const char *sslName = kSslLibrary);
    ~TlsLibraries();
    TlsLibraries(const TlsLibraries &) = delete;
    TlsLibraries &operator=(const TlsLibraries &) = delete;

    bool available() const { return crypto_ && ssl_; }
    // OpenSSL_version(0), or empty when that entry point is missing.
    QString versionText() const { return version_; }

private:
    void *crypto_ = nullptr;
    void *ssl_ = nullptr;
    QString version_;
};

} // namespace wanlog
