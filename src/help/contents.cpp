#include "help/contents.h"

#include "common/text_util.h"
#include "help/help_manual.h"
#include "help/page_list.h"

#include <libxml/HTMLparser.h>

namespace wanlog {

namespace {

const QString ListStart = QStringLiteral("<UL>");
const QString ListEnd = QStringLiteral("</UL>");
const QString Item = QStringLiteral("<LI>");
const QString NameParam = QStringLiteral("<param name=\"Name\"");
const QString LocalParam = QStringLiteral("<param name=\"Local\"");

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

bool isAsciiHexDigit(QChar c) {
    return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

char32_t digitValue(QChar c) {
    if (isAsciiDigit(c))
        return c.unicode() - u'0';
    return (c.unicode() | 0x20) - u'a' + 10;
}

bool isAsciiAlnum(QChar c) {
    return isAsciiDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// A code point that no text may hold (NUL, a surrogate, beyond Unicode) reads as the replacement character.
QString fromCodePoint(char32_t code) {
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        code = 0xFFFD;
    return QString::fromUcs4(&code, 1);
}

// The reference that starts with the "&" at `at`: its length (0 when there is none) and its text.
qsizetype readReference(const QString &text, qsizetype at, QString *decoded) {
    qsizetype i = at + 1;
    const qsizetype n = text.size();
    if (i < n && text.at(i) == u'#') {
        ++i;
        const bool hex = i < n && (text.at(i) == u'x' || text.at(i) == u'X');
        if (hex)
            ++i;
        const qsizetype digitsStart = i;
        char32_t code = 0;
        while (i < n && (hex ? isAsciiHexDigit(text.at(i)) : isAsciiDigit(text.at(i)))) {
            // Once past Unicode the number only has to stay past it.
            if (code <= 0x10FFFF)
                code = code * (hex ? 16 : 10) + digitValue(text.at(i));
            ++i;
        }
        if (i == digitsStart || i >= n || text.at(i) != u';')
            return 0;
        *decoded = fromCodePoint(code);
        return i + 1 - at;
    }
    const qsizetype nameStart = i;
    while (i < n && isAsciiAlnum(text.at(i)))
        ++i;
    if (i == nameStart || i >= n || text.at(i) != u';')
        return 0;
    const QByteArray name = QStringView(text).mid(nameStart, i - nameStart).toLatin1();
    const htmlEntityDesc *entity = htmlEntityLookup(reinterpret_cast<const xmlChar *>(name.constData()));
    if (!entity)
        return 0;
    *decoded = fromCodePoint(char32_t(entity->value));
    return i + 1 - at;
}

bool hasContentsExtension(const QString &name) {
    return name.size() >= 4 && sameAsciiName(name.right(4), QStringLiteral(".hhc"));
}

} // namespace

int findContentsEntry(const HelpManual &manual) {
    const int n = manual.count();
    for (int i = 0; i < n; ++i) {
        if (hasContentsExtension(manual.name(i)))
            return i;
    }
    return -1;
}

QString ExtractParamValue(const QString &line) {
    QString value = trimBlanks(line);
    const QString marker = QStringLiteral("value=\"");
    const qsizetype at = value.indexOf(marker);
    value.remove(0, at >= 0 ? at + marker.size() : 6);
    const qsizetype quote = value.indexOf(u'"');
    if (quote >= 0)
        value.truncate(quote);
    return value;
}

QString decodeCharacterReferences(const QString &text) {
    QString result;
    result.reserve(text.size());
    qsizetype done = 0;
    for (qsizetype at = text.indexOf(u'&'); at >= 0; at = text.indexOf(u'&', at + 1)) {
        QString decoded;
        const qsizetype length = readReference(text, at, &decoded);
        if (length == 0)
            continue;
        result += QStringView(text).mid(done, at - done);
        result += decoded;
        done = at + length;
        at = done - 1;
    }
    result += QStringView(text).mid(done);
    return result;
}

void ReadContentsLevel(QStringList &lines, QList<ContentsNode> &level, PageList &pages) {
    // The children list of the latest node made here: nested lists hang below it, or below the parent
    // itself when no item has come yet.
    QList<ContentsNode> *latest = &level;
    qsizetype current = -1;
    while (!lines.isEmpty()) {
        const QString line = lines.takeFirst();
        if (line.contains(ListEnd))
            return;
        if (line.contains(ListStart)) {
            ReadContentsLevel(lines, *latest, pages);
            continue;
        }
        if (line.contains(Item)) {
            level.append(ContentsNode());
            current = level.size() - 1;
            latest = &level.last().children;
        }
        if (current < 0)
            continue;
        ContentsNode &node = level[current];
        if (line.contains(NameParam))
            node.caption = decodeCharacterReferences(ExtractParamValue(line));
        if (line.contains(LocalParam)) {
            const QString local = ExtractParamValue(line);
            const int known = pages.indexOfPath(local);
            node.page = known >= 0 ? known : pages.append(QString(local).replace(u'\\', u'/'));
            current = -1;
        }
    }
}

QList<ContentsNode> readContentsLines(QStringList lines, PageList &pages) {
    QList<ContentsNode> roots;
    while (!lines.isEmpty()) {
        const QString line = lines.takeFirst();
        if (line.contains(ListStart))
            ReadContentsLevel(lines, roots, pages);
    }
    return roots;
}

QList<ContentsNode> ReadContents(const HelpManual &manual, PageList &pages, bool *found) {
    const int entry = findContentsEntry(manual);
    if (found)
        *found = entry >= 0;
    if (entry < 0)
        return {};
    return readContentsLines(bytesToLines(manual.extract(manual.name(entry))), pages);
}

} // namespace wanlog
