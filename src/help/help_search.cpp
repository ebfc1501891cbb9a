#include "help/help_search.h"

#include "common/text_util.h"
#include "help/help_manual.h"
#include "help/help_navigator.h"
#include "help/page_list.h"

namespace wanlog {

bool isSearchedPage(const QString &entryName) {
    // The text from the last "." on: a folder part after it can never make it ".htm".
    const qsizetype dot = entryName.lastIndexOf(u'.');
    if (dot < 0)
        return false;
    const QString extension = entryName.mid(dot);
    return sameAsciiName(extension, QStringLiteral(".htm")) ||
           sameAsciiName(extension, QStringLiteral(".html"));
}

QList<SearchHit> searchPages(const HelpManual &manual, PageList &pages, const QString &term,
                             SearchView &view) {
    QList<SearchHit> hits;
    const int count = manual.count();
    for (int i = 0; i < count; ++i) {
        const QString name = manual.name(i);
        if (!isSearchedPage(name))
            continue;
        QString title;
        if (!view.loadAndFind(manual.extract(name), term, &title))
            continue;
        int position = pages.indexOfPath(name);
        if (position < 0)
            position = pages.append(name);
        hits.append({title, position});
    }
    return hits;
}

namespace {

// Pictures that searched pages lack are no news to the user; the flag drops even when a page load throws.
class SearchRunningScope {
public:
    explicit SearchRunningScope(HelpNavigator &navigator) : navigator_(navigator) {
        navigator_.setSearchRunning(true);
    }
    ~SearchRunningScope() { navigator_.setSearchRunning(false); }
    SearchRunningScope(const SearchRunningScope &) = delete;
    SearchRunningScope &operator=(const SearchRunningScope &) = delete;

private:
    HelpNavigator &navigator_;
};

} // namespace

void HelpSearch::spSucheClick(const QString &fieldText) {
    const SearchRunningScope running(navigator_);
    if (HitShown && fieldText == LastSearchTerm) {
        view_.findInPage(LastSearchTerm);
        return;
    }
    view_.clearResults();
    HitShown = false;
    LastSearchTerm = fieldText;
    for (const SearchHit &hit : searchPages(navigator_.manual(), navigator_.pages(), fieldText, view_))
        view_.addResult(hit.title, hit.position);
}

void HelpSearch::lstSucheClick(int position) {
    if (position < 0 || position >= navigator_.pages().count())
        return;
    navigator_.setCurrentFolder(QString());
    navigator_.LoadPage(navigator_.pages().path(position), true);
    view_.findInPage(LastSearchTerm);
    HitShown = true;
}

void HelpSearch::findNext(int resultCount) {
    if (!LastSearchTerm.isEmpty() && resultCount > 0)
        view_.findInPage(LastSearchTerm);
}

} // namespace wanlog
