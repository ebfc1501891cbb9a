#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace wanlog {

class HelpManual;
class HelpNavigator;
class PageList;

// What the search asks of the help window: the hidden search view, the result list and the page view.
class SearchView {
public:
    virtual ~SearchView() = default;
    // Loads the page into the hidden search view as an HTML document with no base reference and looks for
    // `term` in its displayed text from the document's start, letter case ignored. On a hit `title` receives
    // the document's title (empty for a page without one).
    virtual bool loadAndFind(const QByteArray &html, const QString &term, QString *title) = 0;
    // Empties the result list and lets the window paint it before the scan.
    virtual void clearResults() = 0;
    virtual void addResult(const QString &title, int position) = 0;
    // The page view selects and shows the next occurrence of `term` after its current position, letter case
    // ignored. A page just loaded is searched from its start.
    virtual void findInPage(const QString &term) = 0;
};

struct SearchHit {
    QString title;
    int position = -1; // in the page list
};

// Whether the search reads the entry: a page, by its extension ".htm" or ".html" in any letter case.
bool isSearchedPage(const QString &entryName);

// Tests every page of the manual in archive order. A page that holds the term and is not yet in the page
// list is appended to it, so the same page keeps one position across searches.
QList<SearchHit> searchPages(const HelpManual &manual, PageList &pages, const QString &term,
                             SearchView &view);

// The search tab's state: a press of the search button starts a new search, or steps to the next occurrence
// once a result has been opened and the term is unchanged.
class HelpSearch {
public:
    HelpSearch(HelpNavigator &navigator, SearchView &view) : navigator_(navigator), view_(view) {}

    const QString &lastSearchTerm() const { return LastSearchTerm; }
    bool hitShown() const { return HitShown; }

    void spSucheClick(const QString &fieldText);
    // A result line was chosen: its page-list position.
    void lstSucheClick(int position);
    // F3: only while there is a term with at least one result.
    void findNext(int resultCount);

private:
    HelpNavigator &navigator_;
    SearchView &view_;
    QString LastSearchTerm;
    bool HitShown = false;
};

} // namespace wanlog
