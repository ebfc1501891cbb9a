#include "core/tls_detect.h"

#include <dlfcn.h>

namespace wanlog {

TlsLibraries::TlsLibraries(const char *cryptoName, const char *sslName) {
    crypto_ = dlopen(cryptoName, RTLD_NOW | RTLD_LOCAL);
    if (crypto_)
        ssl_ = dlopen(sslName, RTLD_NOW | RTLD_LOCAL);
    if (!crypto_ || !ssl_) {
        if (crypto_)
            dlclose(crypto_);
        crypto_ = nullptr;
        ssl_ = nullptr;
        return;
    }
    using VersionFn = const char *(*)(int);
    if (auto fn = reinterpret_cast<VersionFn>(dlsym(crypto_, "OpenSSL_version"))) {
        if (const char *text = fn(0))
            version_ = QString::fromUtf8(text);
    }
}

TlsLibraries::~TlsLibraries() {
    if (ssl_)
        dlclose(ssl_);
    if (crypto_)
        dlclose(crypto_);
}

} // namespace wanlog
