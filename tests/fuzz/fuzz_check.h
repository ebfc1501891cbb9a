#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken property must stop the run as loudly as a sanitizer does, so the fuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);            \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

namespace wanlog::fuzz {

inline QByteArray bytesOf(const std::uint8_t *data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Two inputs from one: the first byte says how long the first part is, the rest is cut there.
inline std::pair<QByteArray, QByteArray> twoParts(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return {};
    const QByteArray rest = bytesOf(data + 1, size - 1);
    const qsizetype cut = qMin<qsizetype>(data[0], rest.size());
    return {rest.left(cut), rest.mid(cut)};
}

} // namespace wanlog::fuzz
