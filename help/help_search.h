#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace wanlog {

class HelpArchive;
class PageList;

// The hidden view that the search loads every page into.
class SearchView {
public:
    virtual ~SearchView() = default;
    // Loads the page as an HTML document with no base reference and looks for `term` in its displayed text
    // from the document's start, letter case ignored. On a hit `title` receives the document's title (empty
    // for a page without one).
    virtual bool loadAndFind(const QByteArray &html, const QString &term, QString *title) = 0;
};

struct SearchHit {
    QString title;
    int position = -1; // in the page list
};

// Whether the search reads the entry: a page, by its extension ".htm" or ".html" in any letter case.
bool IsSearchedPage(const QString &entryName);

// Tests every page of the archive in archive order. A page that holds the term and is not yet in the page
// list is appended to it, so the same page keeps one position across searches.
QList<SearchHit> SearchPages(const HelpArchive &archive, PageList &pages, const QString &term,
                             SearchView &view);

} // namespace wanlog
