#include "core/tls_detect.h"

#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

using namespace wanlog;

namespace {

TEST(TlsDetection, FindsTheSystemLibraries) {
    const TlsLibraries tls;
    ASSERT_TRUE(tls.available());
    EXPECT_TRUE(tls.versionText().startsWith("OpenSSL 3")) << tls.versionText().toStdString();
}

TEST(TlsDetection, MissingLibraryMeansNoTls) {
    const TlsLibraries noSsl("libcrypto.so.3", "libssl-missing.so.3");
    EXPECT_FALSE(noSsl.available());
    EXPECT_TRUE(noSsl.versionText().isEmpty());
    const TlsLibraries noCrypto("libcrypto-missing.so.3", "libssl.so.3");
    EXPECT_FALSE(noCrypto.available());
}

} // namespace
