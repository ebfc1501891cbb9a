#include "common/text_util.h"

#include <QStringDecoder>

#include <algorithm>
#include <utility>

namespace wanlog {

QString trimBlanks(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isLowCharacter(text.at(begin)))
        ++begin;
    while (end > begin && isLowCharacter(text.at(end - 1)))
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

QString asciiLower(const QString &text) {
    QString lower = text;
    for (QChar &c : lower)
        c = asciiLower(c);
    return lower;
}

bool sameAsciiName(const QString &a, const QString &b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a.at(i)) != asciiLower(b.at(i)))
            return false;
    }
    return true;
}

namespace {

bool isWordChar(QChar c) {
    return c.isLetterOrNumber();
}

// Characters that hold a word together when a word character stands on both sides: "127.0.0.1",
// "db-host", "user_name".
bool isJoiner(QChar c) {
    return c == u'.' || c == u'-' || c == u'_';
}

// Whether the text carries another word character right before `at` (towards the start) or from `at` on.
bool wordContinuesBefore(const QString &text, qsizetype at) {
    if (at <= 0)
        return false;
    const QChar c = text.at(at - 1);
    return isWordChar(c) || (isJoiner(c) && at >= 2 && isWordChar(text.at(at - 2)));
}

bool wordContinuesFrom(const QString &text, qsizetype at) {
    if (at >= text.size())
        return false;
    const QChar c = text.at(at);
    return isWordChar(c) || (isJoiner(c) && at + 1 < text.size() && isWordChar(text.at(at + 1)));
}

// Masks each occurrence of `part` that stands as a value of its own: where the part begins or ends with a
// word character, the text must not carry on with one there, so a short password never garbles a host
// name or a number that merely contains it.
QString maskWhole(const QString &text, const QString &part, const QString &mask) {
    QString out;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = text.indexOf(part, from);
        if (at < 0)
            break;
        const qsizetype end = at + part.size();
        const bool standsAlone = !(isWordChar(part.front()) && wordContinuesBefore(text, at)) &&
                                 !(isWordChar(part.back()) && wordContinuesFrom(text, end));
        if (standsAlone) {
            out += QStringView(text).mid(from, at - from);
            out += mask;
            from = end;
        } else {
            out += QStringView(text).mid(from, at + 1 - from);
            from = at + 1;
        }
    }
    out += QStringView(text).mid(from);
    return out;
}

} // namespace

QString maskSecret(const QString &text, const QString &secret) {
    if (secret.isEmpty())
        return text;
    const QString mask = QStringLiteral("*****");
    QString safe = maskWhole(text, secret, mask);
    // A server names the refused user in its message, and a user name may well equal the password. A long
    // name may come back cut to the length the server keeps (PostgreSQL: 63 bytes), so every leading part
    // of at least 16 characters is masked too: too long to be a word of the server's own.
    constexpr qsizetype kShortestCut = 16;
    for (qsizetype length = secret.size() - 1; length >= kShortestCut; --length)
        safe = maskWhole(safe, secret.left(length), mask);
    return safe;
}

namespace {

// The user information of an authority that begins at `from`: its password, as [start, end), or an empty
// range. The authority ends at the first '/', '?', '#' or blank; its last '@' ends the user information.
std::pair<qsizetype, qsizetype> passwordIn(const QString &text, qsizetype from) {
    qsizetype end = from;
    while (end < text.size()) {
        const QChar c = text.at(end);
        if (c == u'/' || c == u'?' || c == u'#' || c.isSpace() || c == u'"' || c == u'\'' || c == u'>')
            break;
        ++end;
    }
    if (end == from)
        return {0, 0};
    const qsizetype at = text.lastIndexOf(u'@', end - 1);
    if (at < from)
        return {0, 0};
    const qsizetype colon = text.indexOf(u':', from);
    if (colon < 0 || colon >= at || colon + 1 == at)
        return {0, 0};
    return {colon + 1, at};
}

const QString kMask = QStringLiteral("*****");

} // namespace

qsizetype urlSchemeEnd(const QString &url) {
    const qsizetype scheme = url.indexOf(QStringLiteral("://"));
    if (scheme <= 0)
        return -1;
    // "://" further on belongs to the path, the query or the fragment ("host/ip?from=http://x/").
    for (qsizetype i = 0; i < scheme; ++i) {
        const QChar c = url.at(i);
        if (c == u'/' || c == u'?' || c == u'#')
            return -1;
    }
    return scheme + 3;
}

QString maskUrlPassword(const QString &url) {
    // Without a scheme the whole text is the authority onwards: a URL without one is still asked as http.
    const qsizetype from = std::max<qsizetype>(urlSchemeEnd(url), 0);
    const auto [start, end] = passwordIn(url, from);
    if (start >= end)
        return url;
    return url.left(start) + kMask + url.mid(end);
}

QString maskPasswordsInText(const QString &text) {
    QString out = text;
    qsizetype from = 0;
    for (;;) {
        const qsizetype scheme = out.indexOf(QStringLiteral("://"), from);
        if (scheme < 0)
            break;
        const auto [start, end] = passwordIn(out, scheme + 3);
        if (start < end) {
            out.replace(start, end - start, kMask);
            from = start + kMask.size();
        } else {
            from = scheme + 3;
        }
    }
    return out;
}

} // namespace wanlog
