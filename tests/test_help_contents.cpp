#include "gui/contents_tree.h"
#include "gui/help_browser.h"
#include "gui/help_window.h"
#include "help/contents.h"
#include "help/help_archive.h"
#include "help/help_manual.h"
#include "help/page_list.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/help_resources.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_builder.h"
#include "ui_help_window.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHelpEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QTreeWidgetItemIterator>

#include <functional>
#include <utility>

using namespace wanlog;
using test::makeZip;

namespace {

const test::ForAllTests<test::HelpResources> helpResources;

// "caption=page" per node, children in brackets after their parent: Inhalt=0[Kind=1],Ende=-1
QString shape(const QList<ContentsNode> &nodes) {
    QStringList parts;
    for (const ContentsNode &node : nodes) {
        QString part = node.caption + u'=' + QString::number(node.page);
        if (!node.children.isEmpty())
            part += u'[' + shape(node.children) + u']';
        parts.append(part);
    }
    return parts.join(u',');
}

QString paths(const PageList &pages) {
    QStringList all;
    for (int i = 0; i < pages.count(); ++i)
        all.append(pages.path(i));
    return all.join(u',');
}

QStringList lines(const char *text) {
    return QString::fromUtf8(text).split(u'\n');
}

// An item as the HTML Help Workshop writes it: "<LI>" on the object's line, one parameter per line.
QString item(const QString &name, const QString &local) {
    return QStringLiteral("<LI> <OBJECT type=\"text/sitemap\">\n"
                          "\t<param name=\"Name\" value=\"%1\">\n"
                          "\t<param name=\"Local\" value=\"%2\">\n"
                          "\t</OBJECT>")
        .arg(name, local);
}

} // namespace

TEST(ExtractParamValue, TakesTheFirstQuotedValue) {
    struct Case {
        const char *line;
        const char *value;
    } cases[] = {
        {"<param name=\"Name\" value=\"Programm\">", "Programm"},
        {"\t  <param name=\"Local\" value=\"Ini_DB.htm\">\r\x01", "Ini_DB.htm"},
        {"<param name=\"Name\" value=\"\">", ""},
        {"<param name=\"Name\" value=\"A\"><param name=\"Local\" value=\"B.htm\">", "A"},
        // No closing quote: the rest of the line.
        {"<param name=\"Name\" value=\"Offen>", "Offen>"},
        // Without `value="` the first six characters go and the rest is cut at its first quote.
        {"<param name=\"Name\" value = \"x\">", " name="},
        {"abcdefghij", "ghij"},
        {"abc", ""},
        {"<param name=\"Name\" VALUE=\"x\">", " name="},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExtractParamValue(QString::fromUtf8(c.line)), QString::fromUtf8(c.value)) << c.line;
}

TEST(DecodeCharacterReferences, NamedDecimalAndHexadecimal) {
    struct Case {
        const char *text;
        const char *decoded;
    } cases[] = {
        {"Einf&uuml;hrung", "Einführung"},
        {"&Auml;rger &szlig;", "Ärger ß"},
        {"&#228;&#x00E4;&#XE4;&#xe4;", "ääää"},
        {"A &amp; B", "A & B"},
        {"&lt;b&gt; &quot;x&quot; &apos;", "<b> \"x\" '"},
        {"&euro;&hellip;&nbsp;", "€…\u00a0"},
        {"&#x1F600;", "\U0001F600"},
        // One pass only: a decoded "&" starts no new reference.
        {"&amp;auml;", "&auml;"},
        // Not references: kept as written.
        {"a & b", "a & b"},
        {"&auml", "&auml"},
        {"&AUML;", "&AUML;"},
        {"&unbekannt;", "&unbekannt;"},
        {"&;", "&;"},
        {"&#;&#x;&#12a;", "&#;&#x;&#12a;"},
        {"&&amp;&", "&&&"},
        {"Ende&", "Ende&"},
        // Code points no text may hold become the replacement character.
        {"&#0;", "\uFFFD"},
        {"&#xD800;", "\uFFFD"},
        {"&#x110000;", "\uFFFD"},
        {"&#99999999999999999999;", "\uFFFD"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decodeCharacterReferences(QString::fromUtf8(c.text)), QString::fromUtf8(c.decoded))
            << c.text;
}

TEST(ReadContents, BuildsTheTreeFromTheMarkers) {
    struct Case {
        const char *name;
        QString file;
        const char *tree;
        const char *pages; // the page list after reading; it starts as "Index.htm"
    } cases[] = {
        {"nesting",
         "<HTML><HEAD></HEAD><BODY>\n<OBJECT type=\"text/site properties\">\n"
         "\t<param name=\"Name\" value=\"Kopf\">\n\t<param name=\"Local\" "
         "value=\"Kopf.htm\">\n</OBJECT>\n<UL>\n" +
             item("Start", "Index.htm") + "\n" + item("Teil", "Teil.htm") + "\n<UL>\n" +
             item("Unter", "Unter.htm") + "\n<UL>\n" + item("Tief", "Tief.htm") + "\n</UL>\n</UL>\n" +
             item("Ende", "Ende.htm") + "\n</UL>\n</BODY></HTML>",
         "Start=0,Teil=1[Unter=2[Tief=3]],Ende=4", "Index.htm,Teil.htm,Unter.htm,Tief.htm,Ende.htm"},
        {"second top-level list adds roots",
         "<UL>\n" + item("A", "A.htm") + "\n</UL>\nzwischen\n<UL>\n" + item("B", "B.htm") + "\n</UL>",
         "A=1,B=2", "Index.htm,A.htm,B.htm"},
        {"lower-case tags are no markers",
         "<ul>\n<li> <OBJECT type=\"text/sitemap\">\n<param name=\"Name\" value=\"A\">\n"
         "<param name=\"Local\" value=\"A.htm\">\n</OBJECT>\n</ul>",
         "", "Index.htm"},
        {"lower-case item inside a list",
         "<UL>\n<li> <OBJECT>\n<param name=\"Name\" value=\"A\">\n<param name=\"Local\" "
         "value=\"A.htm\">\n</UL>",
         "", "Index.htm"},
        {"item without Name or Local",
         "<UL>\n<LI> <OBJECT>\n<param name=\"Local\" value=\"A.htm\">\n</OBJECT>\n"
         "<LI> <OBJECT>\n<param name=\"Name\" value=\"Nur Titel\">\n</OBJECT>\n<LI>\n</UL>",
         "#=1,Nur Titel=-1,#=-1", "Index.htm,A.htm"},
        {"Local already in the list, any case",
         "<UL>\n" + item("Start", "INDEX.HTM") + "\n" + item("Noch mal", "index.htm") + "\n</UL>",
         "Start=0,Noch mal=0", "Index.htm"},
        {"same Local twice shares a position",
         "<UL>\n" + item("A", "Seite.htm") + "\n" + item("B", "Andere.htm") + "\n" + item("C", "seite.HTM") +
             "\n</UL>",
         "A=1,B=2,C=1", "Index.htm,Seite.htm,Andere.htm"},
        {"backslashes become slashes when appended",
         "<UL>\n" + item("A", "Teil\\Seite.htm") + "\n" + item("B", "Teil/seite.htm") + "\n</UL>", "A=1,B=1",
         "Index.htm,Teil/Seite.htm"},
        {"the same Local with backslashes twice is looked up as written",
         "<UL>\n" + item("A", "Teil\\Seite.htm") + "\n" + item("B", "Teil\\Seite.htm") + "\n</UL>", "A=1,B=2",
         "Index.htm,Teil/Seite.htm,Teil/Seite.htm"},
        {"end of list and item on one line lose the item",
         "<UL>\n" + item("A", "A.htm") + "\n<UL>\n" + item("B", "B.htm") + "\n</UL> <LI> <OBJECT>\n" +
             "<param name=\"Name\" value=\"Verloren\">\n<param name=\"Local\" value=\"V.htm\">\n</OBJECT>\n" +
             item("C", "C.htm") + "\n</UL>",
         "A=1[B=2],C=3", "Index.htm,A.htm,B.htm,C.htm"},
        {"both parameters on one line take its first value",
         "<UL>\n<LI> <OBJECT>\n<param name=\"Name\" value=\"Beide.htm\"><param name=\"Local\" "
         "value=\"X.htm\">\n"
         "</OBJECT>\n</UL>",
         "Beide.htm=1", "Index.htm,Beide.htm"},
        {"other spacing or letter case of a parameter is ignored",
         "<UL>\n<LI> <OBJECT>\n<param  name=\"Name\" value=\"A\">\n<PARAM name=\"Local\" value=\"A.htm\">\n"
         "<param name=\"name\" value=\"B\">\n<param name='Local' value=\"B.htm\">\n</OBJECT>\n</UL>",
         "#=-1", "Index.htm"},
        {"a Name marker with odd spacing before its value",
         "<UL>\n<LI>\n<param name=\"Name\"   value = \"A\">\n</UL>", " name==-1", "Index.htm"},
        {"parameters after Local change nothing",
         "<UL>\n<LI> <OBJECT>\n<param name=\"Local\" value=\"A.htm\">\n<param name=\"Name\" "
         "value=\"Spaet\">\n"
         "<param name=\"Local\" value=\"B.htm\">\n</OBJECT>\n</UL>",
         "#=1", "Index.htm,A.htm"},
        {"parameters before any item change nothing",
         "<UL>\n<param name=\"Name\" value=\"Frei\">\n<param name=\"Local\" value=\"Frei.htm\">\n" +
             item("A", "A.htm") + "\n</UL>",
         "A=1", "Index.htm,A.htm"},
        {"lines running out end every open level",
         "<UL>\n" + item("A", "A.htm") + "\n<UL>\n" + item("B", "B.htm") +
             "\n<UL>\n<LI>\n<param name=\"Name\" value=\"C\">",
         "A=1[B=2[C=-1]]", "Index.htm,A.htm,B.htm"},
        {"nested list before any item hangs below the level's parent",
         "<UL>\n<UL>\n" + item("Wurzel", "W.htm") + "\n</UL>\n" + item("A", "A.htm") + "\n<UL>\n<UL>\n" +
             item("Kind", "K.htm") + "\n</UL>\n" + item("Kind2", "K2.htm") + "\n</UL>\n</UL>",
         "Wurzel=1,A=2[Kind=3,Kind2=4]", "Index.htm,W.htm,A.htm,K.htm,K2.htm"},
        {"character references in captions",
         "<UL>\n" + item("Einf&uuml;hrung &amp; &#220;bersicht &#x2192; &x;", "E.htm") + "\n</UL>",
         "Einführung & Übersicht → &x;=1", "Index.htm,E.htm"},
        {"markers anywhere in a line",
         "xx<UL>yy\n  <LI>\n<param name=\"Name\" value=\"A\"> <param name=\"Local\"\n</UL>", "A=1",
         "Index.htm,A"},
        {"no list at all", "<HTML>\n<LI>\n<param name=\"Name\" value=\"A\">\n</HTML>", "", "Index.htm"},
        {"empty file", "", "", "Index.htm"},
    };
    for (const Case &c : cases) {
        PageList pages;
        pages.append(QStringLiteral("Index.htm"), 100);
        const QList<ContentsNode> roots = readContentsLines(c.file.split(u'\n'), pages);
        EXPECT_EQ(shape(roots), QString::fromUtf8(c.tree)) << c.name;
        EXPECT_EQ(paths(pages), QString::fromUtf8(c.pages)) << c.name;
        EXPECT_EQ(pages.context(0), 100) << c.name;
        for (int i = 1; i < pages.count(); ++i)
            EXPECT_EQ(pages.context(i), 0) << c.name << " " << i;
    }
}

TEST(ReadContents, ReadLevelTakesItsLinesOffTheFront) {
    PageList pages;
    QList<ContentsNode> level;
    QStringList rest = lines("<LI>\n<param name=\"Name\" value=\"A\">\n</UL>\nnach\n</UL>");
    ReadContentsLevel(rest, level, pages);
    EXPECT_EQ(shape(level), "A=-1");
    EXPECT_EQ(rest, QStringList({"nach", "</UL>"}));
}

TEST(ReadContents, UsesTheFirstContentsFileInArchiveOrder) {
    const QByteArray first = "<UL>\n<LI>\n<param name=\"Name\" value=\"Erste\">\n</UL>";
    const QByteArray second = "<UL>\n<LI>\n<param name=\"Name\" value=\"Zweite\">\n</UL>";
    struct Case {
        const char *name;
        QList<test::ZipEntry> entries;
        int entry;
        const char *tree;
    } cases[] = {
        {"first of two", {{"a.htm", "x"}, {"Z.hhc", first}, {"A.hhc", second}}, 1, "Erste=-1"},
        {"extension in capitals", {{"a.htm", "x"}, {"INHALT.HHC", first}, {"b.hhc", second}}, 1, "Erste=-1"},
        {"mixed case", {{"Inhalt.HhC", first}}, 0, "Erste=-1"},
        {"only the extension counts",
         {{"hhc", second}, {"x.hhc.htm", second}, {".hhc", first}},
         2,
         "Erste=-1"},
        {"lower-case tags: found, yet empty",
         {{"w.hhc", "<ul>\n<li>\n<param name=\"Name\" value=\"A\">\n</ul>"}},
         0,
         ""},
        {"an empty contents file is found", {{"leer.hhc", ""}, {"b.hhc", second}}, 0, ""},
        {"none", {{"a.htm", "x"}, {"b.hhk", first}, {"c.hhcx", first}}, -1, ""},
    };
    for (const Case &c : cases) {
        const QByteArray bytes = makeZip(c.entries);
        HelpArchive archive(bytes);
        ASSERT_TRUE(archive.isOpen()) << c.name;
        EXPECT_EQ(findContentsEntry(archive), c.entry) << c.name;
        PageList pages;
        bool found = false;
        EXPECT_EQ(shape(ReadContents(archive, pages, &found)), QString::fromUtf8(c.tree)) << c.name;
        EXPECT_EQ(found, c.entry >= 0) << c.name;
    }
}

TEST(ReadContents, TheSuppliedContentsFile) {
    QFile file(QStringLiteral(WANLOG_SOURCE_DIR "/resources/help/Wanlog.hhc"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = makeZip({{"Alias.h", "IDH_Index=Index.htm"},
                                      {"Index.h", "#define IDH_Index 100", false},
                                      {"Wanlog.hhc", file.readAll()}});
    HelpArchive archive(bytes);
    PageList pages;
    LoadAliasMap(pages, archive);
    const QList<ContentsNode> roots = ReadContents(archive, pages);
    EXPECT_EQ(shape(roots), "Inhaltsverzeichnis=0,Programm=1,INI Datei=2[Starte Programm=3,MQTT senden=4,"
                            "Telegram Chat=5,Datenbank=6,DNS-Namen=7],Lizenzen=8");
    EXPECT_EQ(paths(pages), "Index.htm,Allgem.htm,INIFile.htm,Ini_Run.htm,Ini_MQTT.htm,Ini_Telegram.htm,"
                            "Ini_DB.htm,Ini_DNS.htm,Copyright.htm");
    EXPECT_EQ(pages.context(0), 100);
}

TEST(ReadContents, EachManualReadsItsOwnContentsFile) {
    const QByteArray german = "<UL>\n<LI>\n<param name=\"Name\" value=\"Deutsch\">\n</UL>";
    const QByteArray english = "<UL>\n<LI>\n<param name=\"Name\" value=\"English\">\n</UL>";
    struct Case {
        const char *name;
        QList<test::ZipEntry> entries;
        const char *germanTree;
        const char *englishTree; // "-" when the English manual has no contents file
    } cases[] = {
        {"both",
         {{"Wanlog.hhc", german}, {"en/a.htm", "x"}, {"en/Wanlog.hhc", english}},
         "Deutsch=-1",
         "English=-1"},
        {"the English one first in the archive",
         {{"en/Wanlog.hhc", english}, {"Wanlog.hhc", german}},
         "Deutsch=-1",
         "English=-1"},
        {"only German", {{"Wanlog.hhc", german}, {"en/a.htm", "x"}}, "Deutsch=-1", "-"},
        {"only English", {{"en/Wanlog.hhc", english}}, "-", "English=-1"},
    };
    for (const Case &c : cases) {
        const QByteArray bytes = makeZip(c.entries);
        const HelpArchive archive(bytes);
        for (const auto &[language, expected] :
             {std::pair{Language::German, c.germanTree}, std::pair{Language::English, c.englishTree}}) {
            PageList pages;
            bool found = false;
            const QString tree = shape(ReadContents(HelpManual(archive, language), pages, &found));
            EXPECT_EQ(found ? tree : QStringLiteral("-"), QString::fromUtf8(expected)) << c.name;
        }
    }
}

// The English contents name the same pages in the same places as the German ones, each translated.
TEST(ReadContents, TheEnglishContentsNameOnlyEnglishPages) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    const HelpManual german(archive, Language::German);
    const HelpManual english(archive, Language::English);
    ASSERT_GE(findContentsEntry(english), 0) << "the English manual has no contents";
    EXPECT_EQ(english.name(findContentsEntry(english)), "Wanlog.hhc");
    PageList germanPages;
    LoadAliasMap(germanPages, german);
    const QList<ContentsNode> germanTree = ReadContents(german, germanPages);
    PageList englishPages;
    LoadAliasMap(englishPages, english);
    const QList<ContentsNode> englishTree = ReadContents(english, englishPages);

    EXPECT_EQ(paths(englishPages), paths(germanPages));
    const std::function<void(const QList<ContentsNode> &, const QList<ContentsNode> &)> compare =
        [&](const QList<ContentsNode> &en, const QList<ContentsNode> &de) {
            ASSERT_EQ(en.size(), de.size());
            for (int i = 0; i < en.size(); ++i) {
                const QString page = englishPages.path(en.at(i).page);
                EXPECT_EQ(en.at(i).page, de.at(i).page) << en.at(i).caption.toStdString();
                EXPECT_FALSE(archive.extract("en/" + page).isEmpty()) << page.toStdString();
                EXPECT_FALSE(en.at(i).caption.isEmpty() || en.at(i).caption == "#") << page.toStdString();
                compare(en.at(i).children, de.at(i).children);
            }
        };
    compare(englishTree, germanTree);
    EXPECT_NE(shape(englishTree), shape(germanTree)) << "the English captions are the German ones";
}

// ---------------------------------------------------------------------------------------------------------
// The tree in the help window.

namespace {

QList<QTreeWidgetItem *> treeOrder(QTreeWidget &tree) {
    QList<QTreeWidgetItem *> items;
    for (QTreeWidgetItemIterator it(&tree); *it; ++it)
        items.append(*it);
    return items;
}

QTreeWidgetItem *nodeCaptioned(QTreeWidget &tree, const QString &caption) {
    for (QTreeWidgetItem *item : treeOrder(tree)) {
        if (item->text(0) == caption)
            return item;
    }
    ADD_FAILURE() << "no node " << caption.toStdString();
    return nullptr;
}

class ContentsWindow : public testing::Test {
protected:
    void open(const QByteArray &archiveBytes) {
        window = std::make_unique<TfrmHilfe>(archiveBytes);
        ui = &window->form();
        window->LoadContents(100);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // A user's click on a node, which has to be on screen for it.
    void clickNode(QTreeWidgetItem *item) {
        ui->tvHilfe->scrollToItem(item);
        const QRect rect = ui->tvHilfe->visualItemRect(item);
        ASSERT_TRUE(rect.isValid());
        QTest::mouseClick(ui->tvHilfe->viewport(), Qt::LeftButton, {}, rect.center());
    }
    bool indexTabShown() const { return ui->pgMain->isTabVisible(ui->pgMain->indexOf(ui->tabIndex)); }

    std::unique_ptr<TfrmHilfe> window;
    Ui::TfrmHilfe *ui = nullptr;
};

class SuppliedContents : public ContentsWindow {
protected:
    void SetUp() override { open(helpArchiveBytes()); }
};

} // namespace

TEST_F(SuppliedContents, TreeOfTheManualWithPagePositionsInTreeOrder) {
    EXPECT_TRUE(indexTabShown());
    EXPECT_EQ(ui->pgMain->currentWidget(), ui->tabIndex);
    const QList<QTreeWidgetItem *> items = treeOrder(*ui->tvHilfe);
    QStringList captions;
    for (QTreeWidgetItem *item : items)
        captions.append(item->text(0));
    EXPECT_EQ(captions, QStringList({"Inhaltsverzeichnis", "Programm", "INI Datei", "Starte Programm",
                                     "MQTT senden", "Telegram Chat", "Datenbank", "DNS-Namen", "Lizenzen"}));
    ASSERT_EQ(ui->tvHilfe->topLevelItemCount(), 4);
    EXPECT_EQ(ui->tvHilfe->topLevelItem(2)->childCount(), 5);
    const PageList &pages = window->navigator().pages();
    const QStringList expectedPages{"Index.htm",   "Allgem.htm",   "INIFile.htm",
                                    "Ini_Run.htm", "Ini_MQTT.htm", "Ini_Telegram.htm",
                                    "Ini_DB.htm",  "Ini_DNS.htm",  "Copyright.htm"};
    ASSERT_EQ(pages.count(), expectedPages.size());
    for (int n = 0; n < items.size(); ++n) {
        EXPECT_EQ(items.at(n)->data(0, Qt::UserRole).toInt(), n) << n;
        EXPECT_EQ(pages.path(n), expectedPages.at(n)) << n;
        EXPECT_FALSE(items.at(n)->isExpanded()) << n;
        EXPECT_FALSE(items.at(n)->flags() & Qt::ItemIsEditable) << n;
    }
    EXPECT_EQ(pages.context(0), 100);
    // The last root node names the licence notices, which the archive holds.
    EXPECT_FALSE(window->navigator().archive().extract(pages.path(8)).isEmpty());
    // The start page's node is selected.
    EXPECT_EQ(ui->tvHilfe->currentItem(), items.first());
    EXPECT_TRUE(items.first()->isSelected());

    // A second request reads nothing again.
    window->LoadContents(100);
    EXPECT_EQ(treeOrder(*ui->tvHilfe).size(), 9);
    EXPECT_EQ(pages.count(), 9);
}

TEST_F(SuppliedContents, TreeControlBehaviour) {
    QTreeWidget &tree = *ui->tvHilfe;
    EXPECT_EQ(tree.editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(tree.rootIsDecorated());
    EXPECT_TRUE(tree.itemsExpandable());
    EXPECT_EQ(tree.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_EQ(tree.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    for (const QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
        EXPECT_EQ(tree.palette().color(QPalette::Inactive, role),
                  tree.palette().color(QPalette::Active, role));
    // Also where the style greys out a selection without the focus.
    QTreeWidget other;
    QPalette grey = other.palette();
    grey.setColor(QPalette::Active, QPalette::Highlight, Qt::darkBlue);
    grey.setColor(QPalette::Inactive, QPalette::Highlight, Qt::lightGray);
    grey.setColor(QPalette::Active, QPalette::HighlightedText, Qt::white);
    grey.setColor(QPalette::Inactive, QPalette::HighlightedText, Qt::black);
    other.setPalette(grey);
    setUpContentsTree(other);
    EXPECT_EQ(other.palette().color(QPalette::Inactive, QPalette::Highlight), QColor(Qt::darkBlue));
    EXPECT_EQ(other.palette().color(QPalette::Inactive, QPalette::HighlightedText), QColor(Qt::white));

    // Collapsing keeps the children.
    QTreeWidgetItem *ini = nodeCaptioned(tree, "INI Datei");
    ini->setExpanded(true);
    ini->setExpanded(false);
    EXPECT_EQ(ini->childCount(), 5);
}

TEST_F(ContentsWindow, ACaptionThatDoesNotFitShowsAsTooltip) {
    const QString longCaption =
        QStringLiteral("Ein sehr langer Titel, der in keine schmale Spalte der Hilfe passt");
    open(makeZip(
        {{"Index.htm", "<html><body>x</body></html>"},
         {"Inhalt.hhc", "<UL>\n<LI>\n<param name=\"Name\" value=\"Kurz\">\n<LI>\n<param name=\"Name\" "
                        "value=\"" +
                            longCaption.toUtf8() + "\">\n</UL>"}}));
    QTreeWidget &tree = *ui->tvHilfe;
    QApplication::processEvents();
    const auto toolTipAt = [&](QTreeWidgetItem *item) {
        QToolTip::hideText();
        const QRect rect = tree.visualItemRect(item);
        const QPoint at(qMax(rect.left(), 0) + 2, rect.center().y());
        QHelpEvent event(QEvent::ToolTip, at, tree.viewport()->mapToGlobal(at));
        QApplication::sendEvent(tree.viewport(), &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    ASSERT_LT(tree.viewport()->width(), tree.fontMetrics().horizontalAdvance(longCaption));
    // The column is as wide as its widest caption: the tree scrolls sideways.
    EXPECT_GT(tree.horizontalScrollBar()->maximum(), 0);
    // A tooltip once shown takes a while to go: the caption that fits comes first.
    EXPECT_EQ(toolTipAt(nodeCaptioned(tree, "Kurz")), "");
    EXPECT_EQ(toolTipAt(nodeCaptioned(tree, longCaption)), longCaption);
    QToolTip::hideText();
}

TEST_F(SuppliedContents, AClickShowsTheNodesPage) {
    QSignalSpy clicks(ui->tvHilfe, &QTreeWidget::itemClicked);
    // Forward history, which a tree click leaves behind.
    window->navigator().htmlHotSpotClick("Allgem.htm");
    window->spBackClick();
    ASSERT_EQ(window->navigator().forwardList(), QStringList{"Allgem.htm"});
    ASSERT_TRUE(ui->spFwd->isEnabled());

    QTreeWidgetItem *ini = nodeCaptioned(*ui->tvHilfe, "INI Datei");
    ini->setExpanded(true);
    clickNode(nodeCaptioned(*ui->tvHilfe, "MQTT senden"));
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_EQ(ui->stBar->currentMessage(), "Ini_MQTT.htm");
    const HelpArchive &archive = window->navigator().archive();
    QTextDocument expected;
    expected.setHtml(QString::fromUtf8(archive.extract("Ini_MQTT.htm")));
    EXPECT_EQ(ui->html->documentTitle(), expected.metaInformation(QTextDocument::DocumentTitle));
    EXPECT_FALSE(ui->html->documentTitle().isEmpty());
    EXPECT_EQ(window->navigator().backList(), QStringList({"Index.htm", "Ini_MQTT.htm"}));
    EXPECT_TRUE(window->navigator().forwardList().isEmpty());
    EXPECT_FALSE(ui->spFwd->isEnabled());
    EXPECT_TRUE(ui->spBack->isEnabled());
    EXPECT_EQ(ui->tvHilfe->currentItem()->text(0), "MQTT senden");

    // The first root node leads back to the start page.
    clickNode(nodeCaptioned(*ui->tvHilfe, "Inhaltsverzeichnis"));
    EXPECT_EQ(ui->stBar->currentMessage(), "Index.htm");
    EXPECT_EQ(window->navigator().backList().last(), "Index.htm");
}

TEST_F(SuppliedContents, TheTreeFollowsThePageOnDisplayWithoutCountingAsAClick) {
    QSignalSpy clicks(ui->tvHilfe, &QTreeWidget::itemClicked);
    QTreeWidget &tree = *ui->tvHilfe;
    // Forward history, which only a click would empty.
    window->navigator().htmlHotSpotClick("Allgem.htm");
    window->spBackClick();
    ASSERT_EQ(tree.currentItem()->text(0), "Inhaltsverzeichnis");

    struct Case {
        const char *path;
        const char *node; // "" for none
    } cases[] = {
        {"Ini_DB.htm", "Datenbank"},    {"ini_telegram.HTM", "Telegram Chat"},
        {"Ini_DNS.htm", "DNS-Namen"},   {"Copyright_Apache.htm", ""},
        {"INIFile.htm", "INI Datei"},   {"Gibt_es_nicht.htm", ""},
        {"Copyright.htm", "Lizenzen"},  {"LICENSE.md", ""},
        {"Allgem.htm#abc", "Programm"},
    };
    for (const Case &c : cases) {
        QTreeWidgetItem *node = nullptr;
        for (QTreeWidgetItem *item : treeOrder(tree))
            item->setExpanded(false);
        window->navigator().setCurrentFolder({});
        window->LoadPage(c.path, false);
        if (*c.node == 0) {
            EXPECT_TRUE(tree.selectedItems().isEmpty()) << c.path;
            continue;
        }
        node = tree.currentItem();
        ASSERT_NE(node, nullptr) << c.path;
        EXPECT_EQ(node->text(0), c.node) << c.path;
        EXPECT_TRUE(node->isSelected()) << c.path;
        for (QTreeWidgetItem *parent = node->parent(); parent; parent = parent->parent())
            EXPECT_TRUE(parent->isExpanded()) << c.path;
        EXPECT_TRUE(tree.viewport()->rect().intersects(tree.visualItemRect(node))) << c.path;
    }
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_EQ(window->navigator().forwardList(), QStringList{"Allgem.htm"});

    // A link in a page moves the tree the same way.
    window->navigator().htmlHotSpotClick("Ini_Run.htm");
    EXPECT_EQ(tree.currentItem()->text(0), "Starte Programm");
    EXPECT_TRUE(tree.currentItem()->parent()->isExpanded());
    EXPECT_EQ(clicks.count(), 0);
}

TEST_F(ContentsWindow, SmallContentsFiles) {
    const QByteArray page = "<html><head><title>P</title></head><body>p</body></html>";
    const QByteArray twice =
        "<UL>\n<LI>\n<param name=\"Name\" value=\"Leer\">\n<LI>\n"
        "<param name=\"Name\" value=\"Erste\">\n<param name=\"Local\" value=\"Seite.htm\">\n<LI>\n"
        "<param name=\"Name\" value=\"Zweite\">\n<param name=\"Local\" value=\"SEITE.htm\">\n</UL>";
    const QByteArray bytes = makeZip({{"Index.htm", page}, {"Seite.htm", page}, {"Inhalt.hhc", twice}});
    open(bytes);
    EXPECT_TRUE(indexTabShown());
    // Without an alias file the start page is the first one the contents name.
    EXPECT_EQ(window->navigator().backList(), QStringList{"Seite.htm"});
    EXPECT_EQ(ui->tvHilfe->currentItem()->text(0), "Erste");

    // A node without a page does nothing when clicked, not even drop the forward history.
    window->navigator().htmlHotSpotClick("Index.htm");
    window->spBackClick();
    ASSERT_EQ(window->navigator().forwardList(), QStringList{"Index.htm"});
    const QStringList history = window->navigator().backList();
    clickNode(nodeCaptioned(*ui->tvHilfe, "Leer"));
    EXPECT_EQ(ui->tvHilfe->currentItem()->text(0), "Leer");
    EXPECT_EQ(window->navigator().backList(), history);
    EXPECT_EQ(window->navigator().forwardList(), QStringList{"Index.htm"});
    EXPECT_EQ(ui->stBar->currentMessage(), "Seite.htm");

    // Two nodes of one page: the follow-up selects the first.
    clickNode(nodeCaptioned(*ui->tvHilfe, "Zweite"));
    EXPECT_EQ(ui->stBar->currentMessage(), "Seite.htm");
    EXPECT_EQ(ui->tvHilfe->currentItem()->text(0), "Erste");
}

TEST_F(ContentsWindow, WithoutMarkersTheTreeIsEmptyButTheTabShows) {
    const QByteArray bytes = makeZip({{"Alias.h", "IDH_Index=Index.htm"},
                                      {"Index.h", "#define IDH_Index 100"},
                                      {"Index.htm", "<html><body>x</body></html>"},
                                      {"klein.hhc", "<ul>\n<li>\n<param name=\"Name\" value=\"A\">\n</ul>"}});
    open(bytes);
    EXPECT_TRUE(indexTabShown());
    EXPECT_EQ(ui->tvHilfe->topLevelItemCount(), 0);
    EXPECT_EQ(ui->stBar->currentMessage(), "Index.htm");
    window->LoadContents(100);
    EXPECT_EQ(ui->tvHilfe->topLevelItemCount(), 0);
}

TEST_F(ContentsWindow, WithoutAContentsFileTheTabStaysHidden) {
    open(makeZip({{"Alias.h", "IDH_Index=Index.htm"},
                  {"Index.h", "#define IDH_Index 100"},
                  {"Index.htm", "<html><body>x</body></html>"},
                  {"Inhalt.hhk", "<UL>\n<LI>\n</UL>"}}));
    EXPECT_FALSE(indexTabShown());
    EXPECT_EQ(ui->pgMain->currentWidget(), ui->tabSuche);
    EXPECT_EQ(ui->tvHilfe->topLevelItemCount(), 0);
}
