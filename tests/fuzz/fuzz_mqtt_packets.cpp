// What a broker, or anything pretending to be one, sends back: packets cut at any byte.
#include "notify/mqtt/mqtt_packets.h"
#include "tests/fuzz/fuzz_check.h"

#include <vector>

using namespace wanlog;

namespace {

struct Reading {
    std::vector<mqtt::IncomingPacket> packets;
    bool malformed = false;
};

// Feeds the stream in pieces of `piece` bytes (all at once for 0), as recv() may hand it over.
Reading read(const QByteArray &stream, qsizetype piece) {
    Reading reading;
    QByteArray input;
    qsizetype fed = 0;
    while (fed < stream.size() && !reading.malformed) {
        const qsizetype take = piece == 0 ? stream.size() : qMin(piece, stream.size() - fed);
        input.append(stream.mid(fed, take));
        fed += take;
        for (;;) {
            const qsizetype before = input.size();
            mqtt::IncomingPacket packet;
            const mqtt::Take taken = mqtt::takePacket(input, packet);
            if (taken == mqtt::Take::Malformed) {
                reading.malformed = true;
                break;
            }
            if (taken == mqtt::Take::NeedMore) {
                FUZZ_CHECK(input.size() == before);
                break;
            }
            const qsizetype used = before - input.size();
            // A fixed header of two to five bytes, then exactly the body.
            FUZZ_CHECK(used >= packet.body.size() + 2 && used <= packet.body.size() + 5);
            FUZZ_CHECK(packet.body.size() <= 64 * 1024);
            reading.packets.push_back(packet);
        }
    }
    return reading;
}

bool samePackets(const Reading &a, const Reading &b) {
    if (a.malformed != b.malformed || a.packets.size() != b.packets.size())
        return false;
    for (std::size_t i = 0; i < a.packets.size(); ++i) {
        if (a.packets[i].type != b.packets[i].type || a.packets[i].body != b.packets[i].body)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 16;
    const QByteArray stream = fuzz::bytesOf(data + 1, size - 1);
    // How the bytes happen to be cut up on the way must not change what is read.
    FUZZ_CHECK(samePackets(read(stream, 0), read(stream, piece)));
    FUZZ_CHECK(samePackets(read(stream, 0), read(stream, 1)));
    return 0;
}
