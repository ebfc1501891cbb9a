#include "common/language.h"
#include "gui/help_browser.h"
#include "gui/help_window.h"
#include "help/help_archive.h"
#include "help/help_manual.h"
#include "help/help_search.h"
#include "help/page_list.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/help_resources.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_builder.h"
#include "ui_help_window.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTextDocument>

using namespace wanlog;
using test::makeZip;

namespace {

const test::ForAllTests<test::HelpResources> helpResources;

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
    void clearResults() override {}
    void addResult(const QString &, int) override {}
    void findInPage(const QString &) override {}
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
        EXPECT_EQ(isSearchedPage(QString::fromUtf8(c.name)), c.page) << c.name;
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
    EXPECT_EQ(describe(searchPages(archive, pages, QStringLiteral("ini"), view)), "Zeta@1,Start@0,@2");
    EXPECT_EQ(view.loaded, QStringList({"<title>Zeta</title>Eine INI Datei", "<title>Start</title>Siehe ini",
                                        "", "ohne Titel, mit Ini", "<title>Beta</title>nichts"}));
    EXPECT_EQ(paths(pages), "index.HTM,Zeta.htm,Alpha.HTML");
    EXPECT_EQ(pages.context(0), 100);
    EXPECT_EQ(pages.context(1), 0);

    // Found again, the pages keep their positions; a page found for the first time is appended.
    EXPECT_EQ(describe(searchPages(archive, pages, QStringLiteral("Titel"), view)), "@2");
    EXPECT_EQ(describe(searchPages(archive, pages, QStringLiteral("i"), view)), "Zeta@1,Start@0,@2,Beta@3");
    EXPECT_EQ(paths(pages), "index.HTM,Zeta.htm,Alpha.HTML,Beta.htm");

    EXPECT_EQ(describe(searchPages(archive, pages, QStringLiteral("nirgends"), view)), "");
    EXPECT_EQ(pages.count(), 4);
}

// Each manual searches its own pages only, in archive order, and knows them by the names its links use.
TEST(SearchPages, EachManualSearchesItsOwnPages) {
    const QByteArray bytes = makeZip({
        {"Index.htm", "<title>Start</title>Datei"},
        {"Zeta.htm", "<title>Zeta</title>Datei"},
        {"main.css", "file"},
        {"en/Zeta.htm", "<title>Zeta EN</title>file"},
        {"en/Index.htm", "<title>Start EN</title>file"},
        {"en/Alpha.htm", "<title>Alpha EN</title>nothing"},
        {"en/notes.txt", "file"},
    });
    const HelpArchive archive(bytes);
    RecordingView view;
    PageList english;
    english.append(QStringLiteral("Index.htm"), 100);
    EXPECT_EQ(describe(searchPages(HelpManual(archive, Language::English), english, "file", view)),
              "Zeta EN@1,Start EN@0");
    EXPECT_EQ(view.loaded.size(), 3);
    EXPECT_EQ(paths(english), "Index.htm,Zeta.htm");
    PageList german;
    EXPECT_EQ(describe(searchPages(HelpManual(archive, Language::German), german, "file", view)), "");
    EXPECT_EQ(describe(searchPages(HelpManual(archive, Language::German), german, "Datei", view)),
              "Start@0,Zeta@1");
}

// ---------------------------------------------------------------------------------------------------------
// The search tab of the help window.

namespace {

class SearchWindow : public testing::Test {
protected:
    void open(const QByteArray &archiveBytes) {
        window = std::make_unique<TfrmHilfe>(archiveBytes);
        ui = &window->form();
        window->LoadContents(100);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ui->pgMain->setCurrentWidget(ui->tabSuche);
    }
    // Types the term into the field and presses the search button.
    void search(const QString &term) {
        ui->edSuche->setText(term);
        pressSearch();
    }
    void pressSearch() { QTest::mouseClick(ui->spSuche, Qt::LeftButton); }
    void pressF3() {
        QWidget *focus = QApplication::focusWidget();
        QTest::keyClick(focus && focus->window() == window.get() ? focus : window.get(), Qt::Key_F3);
    }
    QStringList resultLines() const {
        QStringList lines;
        for (int i = 0; i < ui->lstSuche->count(); ++i)
            lines.append(ui->lstSuche->item(i)->text());
        return lines;
    }
    // The page of each result line, by its page-list position.
    QStringList resultPages() const {
        QStringList found;
        for (int i = 0; i < ui->lstSuche->count(); ++i)
            found.append(window->navigator().pages().path(ui->lstSuche->item(i)->data(Qt::UserRole).toInt()));
        return found;
    }
    void choose(int line) {
        QListWidgetItem *item = ui->lstSuche->item(line);
        ASSERT_NE(item, nullptr);
        ui->lstSuche->scrollToItem(item);
        QTest::mouseClick(ui->lstSuche->viewport(), Qt::LeftButton, {},
                          ui->lstSuche->visualItemRect(item).center());
    }
    int selectionStart() const { return ui->html->textCursor().selectionStart(); }
    QString selectedText() const { return ui->html->textCursor().selectedText(); }

    std::unique_ptr<TfrmHilfe> window;
    Ui::TfrmHilfe *ui = nullptr;
};

class SuppliedManualSearch : public SearchWindow {
protected:
    void SetUp() override { open(helpArchiveBytes()); }

public:
    // The pages whose text, as a text document shows it, holds the term; in archive order, with their titles.
    static void expectedHits(const HelpManual &manual, const QString &term, QStringList *pages,
                             QStringList *titles) {
        for (int i = 0; i < manual.count(); ++i) {
            const QString name = manual.name(i);
            if (!name.endsWith(".htm"))
                continue;
            QTextDocument document;
            document.setHtml(QString::fromUtf8(manual.extract(name)));
            if (!document.toPlainText().contains(term, Qt::CaseInsensitive))
                continue;
            pages->append(name);
            titles->append(document.metaInformation(QTextDocument::DocumentTitle));
        }
    }
};

} // namespace

TEST_F(SuppliedManualSearch, TheButtonFollowsTheFieldAndEnterPressesIt) {
    EXPECT_FALSE(ui->spSuche->isEnabled());
    QTest::keyClicks(ui->edSuche, "ini");
    EXPECT_TRUE(ui->spSuche->isEnabled());
    QTest::keyClick(ui->edSuche, Qt::Key_Return);
    EXPECT_EQ(window->search().lastSearchTerm(), "ini");
    const int hits = ui->lstSuche->count();
    EXPECT_GT(hits, 0);

    for (int i = 0; i < 3; ++i)
        QTest::keyClick(ui->edSuche, Qt::Key_Backspace);
    EXPECT_EQ(ui->edSuche->text(), "");
    EXPECT_FALSE(ui->spSuche->isEnabled());
    QTest::keyClick(ui->edSuche, Qt::Key_Enter);
    EXPECT_EQ(ui->lstSuche->count(), hits);
    EXPECT_EQ(window->search().lastSearchTerm(), "ini");
}

TEST_F(SuppliedManualSearch, IniFindsThePagesWithIniInAnyCase) {
    search("ini");
    QStringList pages;
    QStringList titles;
    expectedHits(window->navigator().manual(), "ini", &pages, &titles);
    EXPECT_EQ(resultPages(), pages);
    EXPECT_EQ(resultLines(), titles);
    EXPECT_TRUE(pages.contains("INIFile.htm"));
    EXPECT_TRUE(pages.contains("Ini_DB.htm"));
    EXPECT_EQ(window->search().lastSearchTerm(), "ini");
    EXPECT_FALSE(window->search().hitShown());
    EXPECT_FALSE(window->navigator().searchRunning());
    // The page view stays where it was.
    EXPECT_EQ(ui->stBar->currentMessage(), "Index.htm");

    // The same term in capitals finds the same pages.
    search("INI");
    EXPECT_EQ(resultPages(), pages);
}

TEST_F(SuppliedManualSearch, ATermFoundNowhereGivesAnEmptyListAndF3DoesNothing) {
    search("ini");
    ASSERT_GT(ui->lstSuche->count(), 0);
    search("Qwertzuiopü");
    EXPECT_EQ(ui->lstSuche->count(), 0);
    EXPECT_EQ(window->search().lastSearchTerm(), "Qwertzuiopü");
    const QString before = ui->html->toPlainText();
    ui->html->moveCursor(QTextCursor::Start);
    pressF3();
    EXPECT_EQ(selectedText(), "");
    EXPECT_EQ(ui->html->textCursor().position(), 0);
    EXPECT_EQ(ui->html->toPlainText(), before);
}

TEST_F(SuppliedManualSearch, ThePageWithoutATitleIsAnEmptyLineAndOpens) {
    search("Apache License");
    const int line = int(resultPages().indexOf("Copyright_Apache.htm"));
    ASSERT_GE(line, 0);
    EXPECT_EQ(resultLines().at(line), "");
    const int position = ui->lstSuche->item(line)->data(Qt::UserRole).toInt();
    const int pagesBefore = window->navigator().pages().count();

    choose(line);
    EXPECT_EQ(ui->stBar->currentMessage(), "Copyright_Apache.htm");
    EXPECT_TRUE(ui->html->toPlainText().contains("Apache License"));
    EXPECT_EQ(selectedText().toLower(), "apache license");
    EXPECT_TRUE(window->search().hitShown());
    EXPECT_EQ(window->navigator().backList().last(), "Copyright_Apache.htm");
    // Not in the contents: no node is selected.
    EXPECT_TRUE(ui->tvHilfe->selectedItems().isEmpty());

    // Found again later, the page keeps its one position.
    search("Apache License");
    EXPECT_EQ(window->navigator().pages().count(), pagesBefore);
    const int again = int(resultPages().indexOf("Copyright_Apache.htm"));
    ASSERT_GE(again, 0);
    EXPECT_EQ(ui->lstSuche->item(again)->data(Qt::UserRole).toInt(), position);
}

TEST_F(SuppliedManualSearch, AfterOpeningAResultThePressAndF3StepThroughTheOccurrences) {
    // Forward history, which opening a result keeps.
    window->navigator().htmlHotSpotClick("Allgem.htm");
    window->spBackClick();
    search("ini");
    const int line = int(resultPages().indexOf("INIFile.htm"));
    ASSERT_GE(line, 0);
    choose(line);
    EXPECT_EQ(ui->stBar->currentMessage(), "INIFile.htm");
    EXPECT_EQ(window->navigator().forwardList(), QStringList{"Allgem.htm"});
    // The tree follows the opened result.
    ASSERT_NE(ui->tvHilfe->currentItem(), nullptr);
    EXPECT_EQ(ui->tvHilfe->currentItem()->text(0), "INI Datei");

    const QString text = ui->html->toPlainText();
    const int first = int(text.indexOf("ini", 0, Qt::CaseInsensitive));
    const int second = int(text.indexOf("ini", first + 1, Qt::CaseInsensitive));
    const int third = int(text.indexOf("ini", second + 1, Qt::CaseInsensitive));
    ASSERT_GE(third, 0);
    EXPECT_EQ(selectionStart(), first);
    EXPECT_EQ(selectedText().toLower(), "ini");
    const QStringList lines = resultLines();

    pressSearch();
    EXPECT_EQ(selectionStart(), second);
    EXPECT_EQ(selectedText().toLower(), "ini");
    EXPECT_EQ(resultLines(), lines);
    pressF3();
    EXPECT_EQ(selectionStart(), third);
    QTest::keyClick(ui->edSuche, Qt::Key_Return);
    EXPECT_GT(selectionStart(), third);
    EXPECT_TRUE(window->search().hitShown());
}

TEST_F(SuppliedManualSearch, ChangingTheTextMakesTheNextPressANewSearch) {
    search("ini");
    choose(0);
    ASSERT_TRUE(window->search().hitShown());
    ui->edSuche->setText("Telegram");
    pressSearch();
    EXPECT_FALSE(window->search().hitShown());
    EXPECT_EQ(window->search().lastSearchTerm(), "Telegram");
    QStringList pages;
    QStringList titles;
    expectedHits(window->navigator().archive(), "Telegram", &pages, &titles);
    EXPECT_EQ(resultPages(), pages);

    // The same term in other letter case is another text: a new search too.
    choose(0);
    ui->edSuche->setText("telegram");
    pressSearch();
    EXPECT_FALSE(window->search().hitShown());
    EXPECT_EQ(window->search().lastSearchTerm(), "telegram");
}

TEST_F(SuppliedManualSearch, SearchingTwiceWithoutOpeningRebuildsTheList) {
    search("MQTT");
    const QStringList lines = resultLines();
    const int pages = window->navigator().pages().count();
    ui->lstSuche->item(0)->setText("verändert");
    pressSearch();
    EXPECT_EQ(resultLines(), lines);
    EXPECT_EQ(window->navigator().pages().count(), pages);
}

TEST_F(SuppliedManualSearch, ResultsAndTermSurviveHidingTheWindow) {
    search("Datenbank");
    const QStringList lines = resultLines();
    ASSERT_FALSE(lines.isEmpty());
    window->close();
    EXPECT_FALSE(window->isVisible());
    ShowHelp(100, nullptr);
    EXPECT_EQ(resultLines(), lines);
    EXPECT_EQ(window->search().lastSearchTerm(), "Datenbank");
    EXPECT_EQ(ui->edSuche->text(), "Datenbank");
}

TEST_F(SearchWindow, MatchesTheDisplayedTextOnly) {
    const QByteArray bytes = makeZip({
        {"Index.htm", "<html><head><title>Start</title></head><body><p>Anfang</p></body></html>"},
        {"Markup.htm",
         "<html><head><title>Nur im Titel: Zebra</title></head>"
         "<body><p class=\"Zebra\"><a href=\"Zebra.htm\">x</a><!-- Zebra --></p></body></html>"},
        {"Ref.htm",
         "<html><head><title>Referenz</title></head><body><p>&Uuml;bersicht Z&#101;bra</p></body></html>"},
        {"Bild.html", "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"fehlt.css\"></head>"
                      "<body><img src=\"fehlt.png\"><p>ZEBRA</p></body></html>"},
        {"Text.txt", "Zebra"},
        {"Info.md", "<html><body><p>Ein Eisvogel, noch ein Eisvogel</p></body></html>"},
    });
    open(bytes);
    QSignalSpy messages(ui->stBar, &QStatusBar::messageChanged);
    QStringList requested;
    auto serve = ui->htmlSuche->onRequest;
    ui->htmlSuche->onRequest = [&](const QString &name) {
        requested << name;
        return serve(name);
    };
    search("zebra");
    EXPECT_TRUE(requested.contains("fehlt.css")) << requested.join(u' ').toStdString();
    EXPECT_EQ(resultPages(), QStringList({"Ref.htm", "Bild.html"}));
    EXPECT_EQ(resultLines(), QStringList({"Referenz", ""}));
    // A missing picture in a searched page is no news.
    for (const QList<QVariant> &message : messages)
        EXPECT_FALSE(message.at(0).toString().startsWith("Data not found"))
            << message.at(0).toString().toStdString();
    search("Übersicht");
    EXPECT_EQ(resultPages(), QStringList{"Ref.htm"});

    // Opened, the page asks for its picture again, and now the status bar says so.
    search("zebra");
    choose(1);
    ui->html->grab();
    EXPECT_EQ(ui->stBar->currentMessage(), "Data not found: fehlt.png");
    EXPECT_EQ(selectedText(), "ZEBRA");
}

TEST_F(SearchWindow, F3StepsOnlyWhileThereAreResults) {
    open(makeZip({
        {"Index.htm", "<html><body><p>Ein Zebra, noch ein Zebra</p></body></html>"},
        {"Info.md", "<html><body><p>Ein Eisvogel, noch ein Eisvogel</p></body></html>"},
    }));
    // Before any search.
    window->LoadPage("Info.md", false);
    ASSERT_EQ(ui->stBar->currentMessage(), "Info.md");
    pressF3();
    EXPECT_EQ(selectedText(), "");
    // Pages of other kinds are not searched: the term is only in the page on display, and F3 leaves it.
    search("Eisvogel");
    EXPECT_EQ(ui->lstSuche->count(), 0);
    pressF3();
    EXPECT_EQ(selectedText(), "");

    // With a result, F3 steps through the page on display, whichever it is.
    search("Zebra");
    ASSERT_EQ(ui->lstSuche->count(), 1);
    EXPECT_EQ(selectedText(), "");
    choose(0);
    EXPECT_EQ(selectionStart(), 4);
    pressF3();
    EXPECT_EQ(selectionStart(), 20);
    pressF3();
    EXPECT_EQ(selectionStart(), 20);
    window->LoadPage("Info.md", false);
    ui->edSuche->setText("Eisvogel");
    pressF3();
    EXPECT_EQ(selectedText(), "");
}

// The English manual's window finds English pages only, the Apache licence among them, and opens them.
// The page of a channel is found by the words its users look for, in each manual its own page.
TEST_F(SearchWindow, BothManualsFindTheDnsPage) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    for (const Language language : {Language::German, Language::English}) {
        SCOPED_TRACE(languageCode(language).toStdString());
        window = std::make_unique<TfrmHilfe>(bytes, language);
        ui = &window->form();
        window->LoadContents(100);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        const HelpManual manual(archive, language);
        for (const char *term : {"tsig-keygen", "update-policy", "dyndns2"}) {
            search(term);
            QStringList pages;
            QStringList titles;
            SuppliedManualSearch::expectedHits(manual, term, &pages, &titles);
            EXPECT_EQ(resultPages(), pages) << term;
            EXPECT_TRUE(resultPages().contains("Ini_DNS.htm")) << term;
        }
        const int line = int(resultPages().indexOf("Ini_DNS.htm"));
        ASSERT_GE(line, 0);
        EXPECT_EQ(ui->lstSuche->item(line)->text(),
                  language == Language::German ? QStringLiteral("DNS-Namen") : QStringLiteral("DNS names"));
        choose(line);
        EXPECT_EQ(ui->stBar->currentMessage(), "Ini_DNS.htm");
        QTextDocument shown;
        shown.setHtml(QString::fromUtf8(manual.extract("Ini_DNS.htm")));
        EXPECT_EQ(ui->html->toPlainText(), shown.toPlainText());
    }
}

TEST_F(SearchWindow, TheEnglishManualSearchesItsEnglishPages) {
    const QByteArray bytes = helpArchiveBytes();
    window = std::make_unique<TfrmHilfe>(bytes, Language::English);
    ui = &window->form();
    window->LoadContents(100);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const HelpArchive archive(bytes);
    const HelpManual english(archive, Language::English);

    for (const char *term : {"MQTT", "Telegram", "Apache License", "ini"}) {
        search(term);
        QStringList pages;
        QStringList titles;
        SuppliedManualSearch::expectedHits(english, term, &pages, &titles);
        EXPECT_GT(pages.size(), 0) << term;
        EXPECT_EQ(resultPages(), pages) << term;
        EXPECT_EQ(resultLines(), titles) << term;
        for (const QString &page : resultPages()) {
            EXPECT_FALSE(archive.extract("en/" + page).isEmpty()) << page.toStdString();
        }
    }

    search("MQTT");
    const int line = int(resultPages().indexOf("Ini_MQTT.htm"));
    ASSERT_GE(line, 0);
    choose(line);
    EXPECT_EQ(ui->stBar->currentMessage(), "Ini_MQTT.htm");
    QTextDocument shown;
    shown.setHtml(QString::fromUtf8(archive.extract("en/Ini_MQTT.htm")));
    EXPECT_EQ(ui->html->toPlainText(), shown.toPlainText());
    EXPECT_EQ(selectedText().toLower(), "mqtt");
}
