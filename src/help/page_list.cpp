#include "help/page_list.h"

#include "common/text_util.h"
#include "help/help_manual.h"

#include <QStringList>

namespace wanlog {

namespace {

// The number of a map line: read from at most 8 characters, so it has to follow the symbol closely.
qint32 numberAt(const QString &rest, qsizetype blank) {
    bool ok = false;
    const qint32 number = trimBlanks(rest.mid(blank, 8)).toInt(&ok);
    return ok ? number : 0;
}

} // namespace

int PageList::indexOfPath(const QString &path) const {
    for (int i = 0; i < count(); ++i) {
        if (sameAsciiName(entries_.at(i).path, path))
            return i;
    }
    return -1;
}

int PageList::indexOfContext(qint32 context) const {
    for (int i = 0; i < count(); ++i) {
        if (entries_.at(i).context == context)
            return i;
    }
    return -1;
}

int PageList::append(const QString &path, qint32 context) {
    entries_.append({path, context});
    return count() - 1;
}

void LoadAliasMap(PageList &pages, const HelpManual &manual) {
    if (!pages.isEmpty())
        return;
    LoadAliasMap(pages, manual.extract(QStringLiteral("Alias.h")), manual.extract(QStringLiteral("Index.h")));
}

void LoadAliasMap(PageList &pages, const QByteArray &aliasFile, const QByteArray &mapFile) {
    if (!pages.isEmpty())
        return;
    const QStringList mapLines = bytesToLines(mapFile);
    QList<PageList::Entry> aliases;
    for (const QString &line : bytesToLines(aliasFile))
        aliases.append({line, 0});

    const QString define = QStringLiteral("#define ");
    for (const QString &line : mapLines) {
        if (!line.startsWith(define))
            continue;
        const QString rest = line.mid(define.size());
        const qsizetype blank = rest.indexOf(u' ');
        if (blank < 0)
            continue;
        const qint32 number = numberAt(rest, blank);
        if (number == 0)
            continue;
        const QString symbol = rest.left(blank);
        for (PageList::Entry &alias : aliases) {
            // A line without "=" has no name part, so it can never take the number.
            const qsizetype equals = alias.path.indexOf(u'=');
            if (equals >= 0 && sameAsciiName(alias.path.left(equals), symbol)) {
                alias.context = number;
                break;
            }
        }
    }

    for (PageList::Entry &alias : aliases) {
        const qsizetype equals = alias.path.indexOf(u'=');
        if (equals < 0)
            continue;
        pages.append(alias.path.mid(equals + 1).replace(u'\\', u'/'), alias.context);
    }
}

} // namespace wanlog
