#include "help/help_archive.h"
#include "help/help_search.h"
#include "help/page_list.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

using namespace wanlog;
using test::makeZip;

namespace {

// Finds the term in the page's bytes and takes the text of a "<title>" element as its title; it remembers
// what it was given.
class RecordingView : public SearchView {
public:
    bool loadAndFind(const QByteArray &html, const QString &term, QString *title) override {
        const QString text = QString::fromUtf8(html);
        loaded.append(text);
        if (!text.contains(term, Qt::CaseInsensitive))
            return false;
        const qsizetype start = text.indexOf(QStringLiteral("<title>"));
        *title = start < 0 ? QString() : text.mid(start + 7, text.indexOf(u'<', start + 7) - start - 7);
        return true;
    }
    QStringList loaded;
};

QString describe(const QList<SearchHit> &hits) {
    QStringList parts;
    for (const SearchHit &hit : hits)
        parts.append(hit.title + u'@' + QString::number(hit.position));
    return parts.join(u',');
}

QString paths(const PageList &pages) {
    QStringList all;
    for (int i = 0; i < pages.count(); ++i)
        all.append(pages.path(i));
    return all.join(u',');
}

} // namespace

TEST(SearchPages, OnlyPagesAreSearched) {
    struct Case {
        const char *name;
        bool page;
    } cases[] = {
        {"Index.htm", true}, {"a.html", true},     {"B.HTM", true},      {"c.HtMl", true},
        {".htm", true},      {"Teil/d.htm", true}, {"x.htm.txt", false}, {"x.htmx", false},
        {"htm", false},      {"x.hhc", false},     {"main.css", false},  {"LICENSE.md", false},
        {"logo.png", false}, {"x.htm/y", false},   {"a.b\\c", false},    {"C:htm", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsSearchedPage(QString::fromUtf8(c.name)), c.page) << c.name;
}

TEST(SearchPages, ListsMatchingPagesInArchiveOrderAndAppendsNewOnesOnce) {
    const QByteArray bytes = makeZip({
        {"Zeta.htm", "<title>Zeta</title>Eine INI Datei"},
        {"notes.txt", "ini everywhere"},
        {"Index.htm", "<title>Start</title>Siehe ini"},
        {"Leer.htm", ""},
        {"Alpha.HTML", "ohne Titel, mit Ini"},
        {"Beta.htm", "<title>Beta</title>nichts"},
        {"Wanlog.hhc", "ini"},
    });
    HelpArchive archive(bytes);
    PageList pages;
    pages.append(QStringLiteral("index.HTM"), 100);

    RecordingView view;
    EXPECT_EQ(describe(SearchPages(archive, pages, QStringLiteral("ini"), view)), "Zeta@1,Start@0,@2");
    EXPECT_EQ(view.loaded, QStringList({"<title>Zeta</title>Eine INI Datei", "<title>Start</title>Siehe ini",
                                        "", "ohne Titel, mit Ini", "<title>Beta</title>nichts"}));
    EXPECT_EQ(paths(pages), "index.HTM,Zeta.htm,Alpha.HTML");
    EXPECT_EQ(pages.context(0), 100);
    EXPECT_EQ(pages.context(1), 0);

    // Found again, the pages keep their positions; a page found for the first time is appended.
    EXPECT_EQ(describe(SearchPages(archive, pages, QStringLiteral("Titel"), view)), "@2");
    EXPECT_EQ(describe(SearchPages(archive, pages, QStringLiteral("i"), view)), "Zeta@1,Start@0,@2,Beta@3");
    EXPECT_EQ(paths(pages), "index.HTM,Zeta.htm,Alpha.HTML,Beta.htm");

    EXPECT_EQ(describe(SearchPages(archive, pages, QStringLiteral("nirgends"), view)), "");
    EXPECT_EQ(pages.count(), 4);
}
