// The DNS state file as a crash, a full disk or a person may have left it.
#include "notify/dns/state.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const DnsUpdateState::Loaded loaded = DnsUpdateState::parse(fuzz::bytesOf(data, size), "state");
    // A damaged file counts as nothing at all, never as part of it.
    if (!loaded.problem.isEmpty())
        FUZZ_CHECK(loaded.state.isEmpty());
    // Whatever was read is written so that it reads back the same.
    const QByteArray written = loaded.state.serialize();
    const DnsUpdateState::Loaded again = DnsUpdateState::parse(written, "state");
    FUZZ_CHECK(again.problem.isEmpty());
    FUZZ_CHECK(again.state == loaded.state);
    return 0;
}
