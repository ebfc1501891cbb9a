// The DNS state file as a crash, a full disk or a person may have left it.
#include "notify/dns/state.h"
#include "tests/fuzz/fuzz_check.h"

#include <stdexcept>

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A damaged file is refused whole, never taken in part.
    DnsUpdateState loaded;
    try {
        loaded = DnsUpdateState::parse(fuzz::bytesOf(data, size), "state");
    } catch (const std::runtime_error &) {
        return 0;
    }
    // Whatever was read is written so that it reads back the same.
    const QByteArray written = loaded.serialize();
    DnsUpdateState again;
    try {
        again = DnsUpdateState::parse(written, "state");
    } catch (const std::runtime_error &) {
        FUZZ_CHECK(false);
    }
    FUZZ_CHECK(again == loaded);
    return 0;
}
