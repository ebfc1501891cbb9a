#include "help/contents.h"
#include "help/help_archive.h"
#include "help/page_list.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace wanlog;
using test::makeZip;

namespace {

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
        EXPECT_EQ(DecodeCharacterReferences(QString::fromUtf8(c.text)), QString::fromUtf8(c.decoded))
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
        const QList<ContentsNode> roots = ReadContentsLines(c.file.split(u'\n'), pages);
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
        EXPECT_EQ(FindContentsEntry(archive), c.entry) << c.name;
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
                            "Telegram Chat=5,Datenbank=6],Lizenzen=7");
    EXPECT_EQ(paths(pages), "Index.htm,Allgem.htm,INIFile.htm,Ini_Run.htm,Ini_MQTT.htm,Ini_Telegram.htm,"
                            "Ini_DB.htm,Copyright.htm");
    EXPECT_EQ(pages.context(0), 100);
}
