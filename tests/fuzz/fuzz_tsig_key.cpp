// A key file as a user may have written or damaged it.
#include "notify/dns/tsig.h"
#include "tests/fuzz/fuzz_check.h"

#include <QList>

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const TsigKeyRead read = parseTsigKeyFile(fuzz::bytesOf(data, size));
    FUZZ_CHECK(read.key.has_value() == read.error.isEmpty());
    if (!read.key)
        return 0;
    // What ldns is handed: a name with its final dot, an algorithm it signs with, a secret that decodes.
    FUZZ_CHECK(read.key->name.endsWith('.') && read.key->name.size() > 1);
    FUZZ_CHECK(read.key->name == read.key->name.toLower());
    FUZZ_CHECK(QByteArray("hmac-md5.sig-alg.reg.int. hmac-sha1. hmac-sha224. hmac-sha256. hmac-sha384. "
                          "hmac-sha512.")
                   .split(' ')
                   .contains(read.key->algorithm));
    const auto decoded =
        QByteArray::fromBase64Encoding(read.key->secret, QByteArray::AbortOnBase64DecodingErrors);
    FUZZ_CHECK(decoded && !decoded.decoded.isEmpty());
    return 0;
}
