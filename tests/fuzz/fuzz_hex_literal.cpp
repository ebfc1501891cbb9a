// An address of any characters, lone surrogates included, as the literal put into a statement.
#include "notify/database/database.h"
#include "tests/fuzz/fuzz_check.h"

#include <QRegularExpression>

using namespace wanlog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    QString text;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        text.append(QChar(char16_t(data[i] | data[i + 1] << 8)));
    const QString literal = HexLiteral(text);

    // Only hex digits between the quotes, so no text can close the literal and go on as SQL.
    static const QRegularExpression shape(QStringLiteral("\\Ax'(?:[0-9A-F]{2})*'\\z"));
    FUZZ_CHECK(shape.match(literal).hasMatch());
    FUZZ_CHECK(QByteArray::fromHex(literal.mid(2, literal.size() - 3).toLatin1()) == text.toUtf8());
    return 0;
}
