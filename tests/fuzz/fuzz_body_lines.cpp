// An endpoint's body, byte for byte as it may arrive, up to the answer and the log line made of it.
#include "common/text_util.h"
#include "core/poll.h"
#include "tests/fuzz/fuzz_check.h"

using namespace wanlog;

namespace {

bool isEscapedControl(char16_t c) {
    return (c < 0x20 && c != u'\r' && c != u'\n' && c != u'\t') || (c >= 0x80 && c < 0xA0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray body = fuzz::bytesOf(data, size);
    const QStringList lines = bytesToLines(body);
    for (const QString &line : lines)
        FUZZ_CHECK(!line.contains(u'\r') && !line.contains(u'\n'));
    // Lines written out and read back are the same lines: nothing is lost or invented at the breaks.
    FUZZ_CHECK(splitLines(joinLines(lines)) == lines);

    const QString answer = answerText(lines);
    FUZZ_CHECK(answer == trimBlanks(answer));
    if (beginsWithDigit(lines))
        FUZZ_CHECK(!answer.isEmpty() && answer.front().isDigit() && answer.front().unicode() < 128);

    const QString shown = escapeControls(answer);
    for (const QChar c : shown)
        FUZZ_CHECK(!isEscapedControl(c.unicode()));

    // The same body through the endpoint search: taken when it begins with a digit, else the next is asked.
    int asked = 0;
    const SearchResult result =
        searchEndpoints({QStringLiteral("first"), QStringLiteral("second")}, [&](const HttpRequest &) {
            ++asked;
            HttpResult r;
            r.ok = true;
            r.status = 200;
            r.body = body;
            return r;
        });
    FUZZ_CHECK(result.success && result.lines == lines);
    FUZZ_CHECK(asked == (beginsWithDigit(lines) ? 1 : 2));
    return 0;
}
