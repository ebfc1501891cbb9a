// A changed address, whatever bytes an endpoint put in it, as the text parameter of the message.
#include "notify/telegram/telegram.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray text = fuzz::bytesOf(data, size);
    const QByteArray encoded = encodeTelegramText(text);

    // Nothing in the text can end the parameter, start another one or leave the address.
    for (const char c : encoded) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte > 0x20 && byte < 0x7F);
        FUZZ_CHECK(!QByteArray("&=#?+ \"<>\\^`{}|").contains(c));
    }
    for (qsizetype at = encoded.indexOf('%'); at >= 0; at = encoded.indexOf('%', at + 1)) {
        const QByteArray hex = encoded.mid(at + 1, 2);
        FUZZ_CHECK(hex.size() == 2);
        for (const char digit : hex)
            FUZZ_CHECK(QByteArray("0123456789ABCDEF").contains(digit));
    }
    // The receiver gets the very bytes back.
    FUZZ_CHECK(QByteArray::fromPercentEncoding(encoded) == text);
    return 0;
}
