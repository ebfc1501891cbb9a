#include "help/help_search.h"

#include "help/help_archive.h"
#include "help/page_list.h"

namespace wanlog {

bool IsSearchedPage(const QString &entryName) {
    // The text from the last "." on: a folder part after it can never make it ".htm".
    const qsizetype dot = entryName.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    const QString extension = entryName.mid(dot);
    return equalsIgnoringAsciiCase(extension, QStringLiteral(".htm")) ||
           equalsIgnoringAsciiCase(extension, QStringLiteral(".html"));
}

QList<SearchHit> SearchPages(const HelpArchive &archive, PageList &pages, const QString &term,
                             SearchView &view) {
    QList<SearchHit> hits;
    const int count = archive.count();
    for (int i = 0; i < count; ++i) {
        const QString name = archive.name(i);
        if (!IsSearchedPage(name))
            continue;
        QString title;
        if (!view.loadAndFind(archive.extract(name), term, &title))
            continue;
        int position = pages.indexOfPath(name);
        if (position < 0)
            position = pages.append(name);
        hits.append({title, position});
    }
    return hits;
}

} // namespace wanlog
