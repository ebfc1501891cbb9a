#include "common/text_util.h"

#include <QStringDecoder>

namespace wanlog {

namespace {
bool isLow(QChar c) {
    return c.unicode() <= 32;
}
} // namespace

QString trimBlanks(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isLow(text.at(begin)))
        ++begin;
    while (end > begin && isLow(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString decodeText(const QByteArray &bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    if (bytes.startsWith("\xFF\xFE")) {
        QStringDecoder decoder(QStringDecoder::Utf16LE);
        return decoder.decode(bytes.mid(2));
    }
    if (bytes.startsWith("\xFE\xFF")) {
        QStringDecoder decoder(QStringDecoder::Utf16BE);
        return decoder.decode(bytes.mid(2));
    }
    return QString::fromUtf8(bytes);
}

QStringList splitLines(const QString &text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}

QString escapeControls(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || (u >= 0x80 && u <= 0x9F);
        if (!control || u == u'\r' || u == u'\n' || u == u'\t') {
            out += c;
            continue;
        }
        out += QStringLiteral("\\x");
        out += QString::number(u, 16).rightJustified(2, u'0');
    }
    return out;
}

QString joinLines(const QStringList &lines) {
    QString joined;
    for (const QString &line : lines) {
        joined += line;
        joined += QStringLiteral("\r\n");
    }
    return joined;
}

namespace {

QChar asciiLower(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') ? QChar(char16_t(u + 32)) : c;
}

} // namespace

bool sameAsciiName(const QString &a, const QString &b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a.at(i)) != asciiLower(b.at(i)))
            return false;
    }
    return true;
}

} // namespace wanlog
