#include "gui/help_window.h"
#include "help/help_archive.h"
#include "help/help_manual.h"
#include "help/page_list.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/help_resources.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>

#include <stdexcept>

#include <zip.h>

using namespace wanlog;
using test::makeZip;
using test::ZipEntry;

namespace {

const test::ForAllTests<test::HelpResources> helpResources;

QByteArray binaryBytes(int size) {
    QByteArray bytes(size, '\0');
    quint32 x = 2463534242u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x % 7 == 0 ? 'a' : x & 0xff); // compressible, yet not trivial
    }
    return bytes;
}

class ArchiveReader : public testing::Test {
protected:
    void SetUp() override {
        bytes = makeZip({{"Zeta.htm", "<html>z</html>", true},
                         {"Index.h", "#define IDH_Index 100", false},
                         {"alpha.TXT", large, true},
                         {"Empty.htm", "", true},
                         {"picture.png", large, false}});
        ASSERT_TRUE(archive.open(bytes));
    }
    QByteArray large = binaryBytes(300000);
    QByteArray bytes;
    HelpArchive archive;
};

TEST_F(ArchiveReader, ListsEntriesInArchiveOrder) {
    EXPECT_EQ(archive.count(), 5);
    const QStringList expected{"Zeta.htm", "Index.h", "alpha.TXT", "Empty.htm", "picture.png"};
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(archive.name(i), expected.at(i)) << i;
    EXPECT_EQ(archive.name(-1), "");
    EXPECT_EQ(archive.name(5), "");
}

TEST_F(ArchiveReader, ExtractsStoredAndDeflatedEntriesIgnoringAsciiCase) {
    struct Case {
        const char *request;
        QByteArray expected;
    } cases[] = {
        {"Index.h", "#define IDH_Index 100"},
        {"index.h", "#define IDH_Index 100"},
        {"INDEX.H", "#define IDH_Index 100"},
        {"alpha.txt", large},
        {"ALPHA.TXT", large},
        {"Picture.PNG", large},
        {"zeta.htm", "<html>z</html>"},
        // Absent and empty entries are alike: nothing comes back.
        {"Empty.htm", ""},
        {"missing.htm", ""},
        {"Index", ""},
        {"Index.h ", ""},
        {"", ""},
        {"Zeta.htm\xc3\xa4", ""},
    };
    for (const Case &c : cases) {
        const QByteArray got = archive.extract(QString::fromUtf8(c.request));
        EXPECT_EQ(got.size(), c.expected.size()) << c.request;
        EXPECT_TRUE(got == c.expected) << c.request;
    }
}

TEST_F(ArchiveReader, AppendsToTheCallersStreamAndWritesNothingForAMissingEntry) {
    QByteArray target = "head:";
    QBuffer buffer(&target);
    buffer.open(QIODevice::WriteOnly | QIODevice::Append);
    archive.extract("nothing.htm", buffer);
    EXPECT_EQ(target, "head:");
    archive.extract("INDEX.h", buffer);
    EXPECT_EQ(target, "head:#define IDH_Index 100");

    QTemporaryDir dir;
    QFile file(dir.filePath("saved.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    archive.extract("alpha.txt", file);
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == large);
}

TEST_F(ArchiveReader, EveryRequestReadsTheEntryAgain) {
    EXPECT_EQ(archive.extract("zeta.htm"), "<html>z</html>");
    EXPECT_EQ(archive.extract("zeta.htm"), "<html>z</html>");
}

TEST(ArchiveReaderOpen, BytesThatAreNoArchiveLeaveItEmpty) {
    for (const QByteArray &bytes : {QByteArray(), QByteArray("PK\x03\x04 not really"), binaryBytes(1000)}) {
        HelpArchive archive;
        EXPECT_FALSE(archive.open(bytes));
        EXPECT_FALSE(archive.isOpen());
        EXPECT_EQ(archive.count(), 0);
        EXPECT_EQ(archive.extract("Index.h"), "");
    }
}

TEST(ArchiveReaderOpen, ReopeningReplacesTheArchive) {
    const QByteArray first = makeZip({{"a.htm", "A", true}});
    const QByteArray second = makeZip({{"b.htm", "B", true}, {"c.htm", "C", false}});
    HelpArchive archive(first);
    EXPECT_EQ(archive.extract("a.htm"), "A");
    ASSERT_TRUE(archive.open(second));
    EXPECT_EQ(archive.count(), 2);
    EXPECT_EQ(archive.extract("a.htm"), "");
    EXPECT_EQ(archive.extract("c.htm"), "C");
}

TEST(ArchiveReaderOpen, ADamagedEntryIsAnError) {
    const QByteArray content = "0123456789abcdefghij0123456789";
    QByteArray bytes = makeZip({{"ok.htm", "fine", true}, {"bad.txt", content, false}});
    const qsizetype at = bytes.indexOf(content);
    ASSERT_GE(at, 0);
    bytes[at + 5] = 'X';
    HelpArchive archive(bytes);
    EXPECT_EQ(archive.extract("ok.htm"), "fine");
    EXPECT_THROW(archive.extract("bad.txt"), std::runtime_error);
}

TEST(PageListLookup, PathsIgnoreAsciiCaseAndTheFirstEntryWins) {
    PageList pages;
    EXPECT_EQ(pages.indexOfPath("Index.htm"), -1);
    EXPECT_EQ(pages.indexOfContext(100), -1);
    EXPECT_EQ(pages.append("Index.htm", 100), 0);
    EXPECT_EQ(pages.append("sub/Page.htm"), 1);
    EXPECT_EQ(pages.append("INDEX.HTM", 100), 2);
    EXPECT_EQ(pages.append("\xc3\x84rger.htm"), 3);
    EXPECT_EQ(pages.count(), 4);

    struct Case {
        const char *path;
        int position;
    } cases[] = {{"Index.htm", 0},   {"index.HTM", 0},        {"SUB/page.htm", 1},      {"sub\\Page.htm", -1},
                 {"Index.htm ", -1}, {"\xc3\x84rger.htm", 3}, {"\xc3\xa4rger.htm", -1}, {"", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(pages.indexOfPath(QString::fromUtf8(c.path)), c.position) << c.path;

    EXPECT_EQ(pages.indexOfContext(100), 0);
    EXPECT_EQ(pages.indexOfContext(0), 1);
    EXPECT_EQ(pages.indexOfContext(7), -1);
    EXPECT_EQ(pages.path(1), "sub/Page.htm");
    EXPECT_EQ(pages.context(2), 100);
    EXPECT_EQ(pages.path(9), "");
}

struct AliasCase {
    const char *what;
    const char *alias; // nullptr: no "Alias.h" in the archive
    const char *map;   // nullptr: no "Index.h" in the archive
    QList<PageList::Entry> expected;
};

QList<AliasCase> aliasCases() {
    return {
        {"the supplied files", "IDH_Index=Index.htm", "#define IDH_Index 100", {{"Index.htm", 100}}},
        {"symbol in lower case", "idh_index=Index.htm", "#define IDH_Index 100", {{"Index.htm", 100}}},
        {"eight digits give seven",
         "IDH_Index=Index.htm",
         "#define IDH_Index 12345678",
         {{"Index.htm", 1234567}}},
        {"six blanks eat into the number",
         "IDH_Index=Index.htm",
         "#define IDH_Index      100",
         {{"Index.htm", 10}}},
        {"two blanks still fit", "IDH_Index=Index.htm", "#define IDH_Index  100", {{"Index.htm", 100}}},
        {"blank before #define", "IDH_Index=Index.htm", " #define IDH_Index 100", {{"Index.htm", 0}}},
        {"tab after #define", "IDH_Index=Index.htm", "#define\tIDH_Index 100", {{"Index.htm", 0}}},
        {"lower-case directive", "IDH_Index=Index.htm", "#DEFINE IDH_Index 100", {{"Index.htm", 0}}},
        {"number zero", "IDH_Index=Index.htm", "#define IDH_Index 0", {{"Index.htm", 0}}},
        {"no number", "IDH_Index=Index.htm", "#define IDH_Index abc", {{"Index.htm", 0}}},
        {"no blank after the symbol", "IDH_Index=Index.htm", "#define IDH_Index", {{"Index.htm", 0}}},
        {"negative number", "IDH_Index=Index.htm", "#define IDH_Index -5", {{"Index.htm", -5}}},
        {"trailing blanks and tabs",
         "IDH_Index=Index.htm",
         "#define IDH_Index 42\t \r\n",
         {{"Index.htm", 42}}},
        {"backslashes become slashes", "IDH_A=sub\\dir\\A.htm", "#define IDH_A 5", {{"sub/dir/A.htm", 5}}},
        {"line without = is dropped",
         "Loose line\nIDH_Index=Index.htm\n\n",
         "#define IDH_Index 100",
         {{"Index.htm", 100}}},
        {"line without = never takes the number",
         "IDH_Index\nIDH_Index=Index.htm",
         "#define IDH_Index 100",
         {{"Index.htm", 100}}},
        {"only the first of two equal symbols",
         "IDH_Index=A.htm\r\nIDH_Index=B.htm",
         "#define IDH_Index 100",
         {{"A.htm", 100}, {"B.htm", 0}}},
        {"a later map line overwrites",
         "IDH_Index=Index.htm",
         "#define IDH_Index 100\n#define IDH_Index 200",
         {{"Index.htm", 200}}},
        {"an unknown symbol is ignored", "IDH_Index=Index.htm", "#define IDH_Other 100", {{"Index.htm", 0}}},
        {"several symbols, CR LF and CR line ends",
         "IDH_A=A.htm\r\nIDH_B=B.htm\rIDH_C=C.htm\r\n",
         "#define IDH_C 3\r\n#define IDH_A 1\r\n",
         {{"A.htm", 1}, {"B.htm", 0}, {"C.htm", 3}}},
        {"the path keeps a second =", "IDH_A=a=b.htm", "#define IDH_A 1", {{"a=b.htm", 1}}},
        {"empty path", "IDH_A=", "#define IDH_A 1", {{"", 1}}},
        {"no alias file", nullptr, "#define IDH_Index 100", {}},
        {"no map file", "IDH_Index=Index.htm\nIDH_B=B.htm", nullptr, {{"Index.htm", 0}, {"B.htm", 0}}},
        {"empty map file", "IDH_Index=Index.htm", "", {{"Index.htm", 0}}},
    };
}

TEST(LoadAliasMap, BuildsThePageListFromAliasAndMapFiles) {
    for (const AliasCase &c : aliasCases()) {
        QList<ZipEntry> entries{{"Index.htm", "<html></html>", true}};
        if (c.alias)
            entries.append({"Alias.h", c.alias, true});
        if (c.map)
            entries.append({"Index.h", c.map, false});
        const QByteArray bytes = makeZip(entries);
        const HelpArchive archive(bytes);
        PageList pages;
        LoadAliasMap(pages, archive);
        ASSERT_EQ(pages.count(), c.expected.size()) << c.what;
        for (int i = 0; i < pages.count(); ++i) {
            EXPECT_EQ(pages.path(i), c.expected.at(i).path) << c.what;
            EXPECT_EQ(pages.context(i), c.expected.at(i).context) << c.what;
        }
    }
}

TEST(LoadAliasMap, FindsTheFilesWhateverTheirCase) {
    for (const auto &names : {std::pair{"ALIAS.H", "INDEX.H"}, std::pair{"alias.h", "index.h"}}) {
        const QByteArray bytes = makeZip(
            {{names.first, "IDH_Index=Index.htm", true}, {names.second, "#define IDH_Index 100", false}});
        const HelpArchive archive(bytes);
        PageList pages;
        LoadAliasMap(pages, archive);
        ASSERT_EQ(pages.count(), 1) << names.first;
        EXPECT_EQ(pages.context(0), 100) << names.second;
    }
}

TEST(LoadAliasMap, ASecondCallChangesNothing) {
    const QByteArray bytes = makeZip(
        {{"Alias.h", "IDH_Index=Index.htm\nIDH_B=B.htm", true}, {"Index.h", "#define IDH_B 7", false}});
    const HelpArchive archive(bytes);
    PageList pages;
    LoadAliasMap(pages, archive);
    ASSERT_EQ(pages.count(), 2);
    pages.append("extra.htm");
    LoadAliasMap(pages, archive);
    ASSERT_EQ(pages.count(), 3);
    EXPECT_EQ(pages.path(0), "Index.htm");
    EXPECT_EQ(pages.context(1), 7);
    EXPECT_EQ(pages.path(2), "extra.htm");

    PageList prefilled;
    prefilled.append("mine.htm", 3);
    LoadAliasMap(prefilled, archive);
    ASSERT_EQ(prefilled.count(), 1);
    EXPECT_EQ(prefilled.path(0), "mine.htm");
}

// ---------------------------------------------------------------------------------------------------------
// The archive the build makes from the manual and embeds in the program.

struct EntryInfo {
    QString name;
    int method;
    zip_uint64_t size;
    time_t mtime;
};

QList<EntryInfo> entriesOf(const QByteArray &bytes) {
    QList<EntryInfo> entries;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    zip_t *archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        ADD_FAILURE() << "not a consistent ZIP archive";
        return entries;
    }
    int commentLength = -1;
    zip_get_archive_comment(archive, &commentLength, 0);
    EXPECT_EQ(commentLength, 0);
    // The end record closes the file (no comment after it) and no ZIP64 end record precedes it.
    EXPECT_TRUE(bytes.right(22).startsWith(QByteArray("PK\x05\x06", 4)));
    EXPECT_FALSE(bytes.right(22 + 20).startsWith(QByteArray("PK\x06\x07", 4)));
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        EXPECT_EQ(stat.encryption_method, ZIP_EM_NONE) << stat.name;
        entries.append({QString::fromLatin1(stat.name), stat.comp_method, stat.size, stat.mtime});
    }
    zip_discard(archive);
    return entries;
}

TEST(BuiltArchive, HoldsTheManualsEntriesInOrderWithTheirMethods) {
    const QByteArray bytes = helpArchiveBytes();
    ASSERT_FALSE(bytes.isEmpty());
    const struct {
        const char *name;
        int method;
    } expected[] = {
        {"Alias.h", ZIP_CM_DEFLATE},
        {"Allgem.htm", ZIP_CM_DEFLATE},
        {"COPYING_LIB.txt", ZIP_CM_DEFLATE},
        {"Copyright.htm", ZIP_CM_DEFLATE},
        {"Copyright_Apache.htm", ZIP_CM_DEFLATE},
        {"Index.h", ZIP_CM_STORE},
        {"Index.htm", ZIP_CM_DEFLATE},
        {"Ini_DB.htm", ZIP_CM_DEFLATE},
        {"Ini_DNS.htm", ZIP_CM_DEFLATE},
        {"Ini_MQTT.htm", ZIP_CM_DEFLATE},
        {"Ini_Run.htm", ZIP_CM_DEFLATE},
        {"Ini_Telegram.htm", ZIP_CM_DEFLATE},
        {"INIFile.htm", ZIP_CM_DEFLATE},
        {"LICENSE.md", ZIP_CM_DEFLATE},
        {"logo.png", ZIP_CM_STORE},
        {"main.css", ZIP_CM_DEFLATE},
        {"MPL-1_1.txt", ZIP_CM_DEFLATE},
        {"sybdb.zip", ZIP_CM_STORE},
        {"Telegram.png", ZIP_CM_DEFLATE},
        {"Wanlog.hhc", ZIP_CM_DEFLATE},
        {"Wanlog.png", ZIP_CM_DEFLATE},
    };
    const QList<EntryInfo> entries = entriesOf(bytes);
    ASSERT_GE(entries.size(), std::size(expected));
    const time_t fixed = QDateTime(QDate(2026, 1, 1), QTime(0, 0)).toSecsSinceEpoch();
    for (int i = 0; i < int(std::size(expected)); ++i) {
        EXPECT_EQ(entries.at(i).name, expected[i].name) << i;
        EXPECT_EQ(entries.at(i).method, expected[i].method) << expected[i].name;
        EXPECT_GT(entries.at(i).size, 0u) << expected[i].name;
        EXPECT_FALSE(entries.at(i).name.contains('/') || entries.at(i).name.contains('\\'))
            << expected[i].name;
        EXPECT_EQ(entries.at(i).mtime, fixed) << expected[i].name;
    }

    // The English manual follows, in the German manual's order, with the same methods.
    QStringList german;
    for (const auto &e : expected)
        german << e.name;
    int previous = -1;
    for (int i = int(std::size(expected)); i < entries.size(); ++i) {
        const EntryInfo &entry = entries.at(i);
        ASSERT_TRUE(entry.name.startsWith("en/")) << entry.name.toStdString();
        const int at = int(german.indexOf(entry.name.mid(3)));
        ASSERT_GE(at, 0) << entry.name.toStdString() << " has no German counterpart";
        EXPECT_GT(at, previous) << entry.name.toStdString();
        previous = at;
        EXPECT_EQ(entry.method, expected[at].method) << entry.name.toStdString();
        EXPECT_GT(entry.size, 0u) << entry.name.toStdString();
        EXPECT_EQ(entry.mtime, fixed) << entry.name.toStdString();
    }

    // The reader the help window uses sees the same.
    const HelpArchive archive(bytes);
    ASSERT_EQ(archive.count(), entries.size());
    for (int i = 0; i < archive.count(); ++i)
        EXPECT_EQ(archive.name(i), entries.at(i).name);
    for (const Language language : {Language::German, Language::English}) {
        PageList pages;
        LoadAliasMap(pages, HelpManual(archive, language));
        ASSERT_EQ(pages.count(), 1);
        EXPECT_EQ(pages.path(0), "Index.htm");
        EXPECT_EQ(pages.context(0), 100);
    }
}

// Every page and the contents of the German manual have an English translation of their own; what is
// shared comes from one source.
TEST(BuiltArchive, TheEnglishManualTranslatesEveryPage) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    const HelpManual german(archive, Language::German);
    const HelpManual english(archive, Language::English);
    ASSERT_EQ(german.count(), 21);
    QStringList expected;
    for (int i = 0; i < german.count(); ++i) {
        const QString name = german.name(i);
        if (name.endsWith(".htm") || name.endsWith(".hhc") || name.endsWith(".h"))
            expected << name;
    }
    ASSERT_EQ(expected.size(), 13);
    QStringList englishNames;
    for (int i = 0; i < english.count(); ++i)
        englishNames << english.name(i);
    QStringList missing;
    for (const QString &name : expected) {
        if (!englishNames.contains(name))
            missing << name;
    }
    EXPECT_EQ(missing, QStringList{}) << "pages the English manual shows in German";
    for (const char *shared : {"Alias.h", "Index.h", "Copyright_Apache.htm"})
        EXPECT_EQ(archive.extract(QStringLiteral("en/") + shared), archive.extract(shared)) << shared;
    // A translated page is no copy of the German one.
    for (const QString &name : englishNames) {
        if (name.endsWith(".htm") && name != "Copyright_Apache.htm") {
            EXPECT_NE(archive.extract("en/" + name), archive.extract(name)) << name.toStdString();
        }
    }
    // The picture of the main window shows the window in the manual's language.
    const QByteArray englishWindow = archive.extract(QStringLiteral("en/Wanlog.png"));
    EXPECT_TRUE(englishWindow.startsWith("\x89PNG"));
    EXPECT_NE(englishWindow, archive.extract(QStringLiteral("Wanlog.png")));
}

// The English manual calls what answers with the caller's address an endpoint, as the README, the man pages
// and --help do; "address service" is the German manual's word (Adressdienst) carried over.
TEST(BuiltArchive, TheEnglishManualSaysEndpoint) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    const HelpManual english(archive, Language::English);
    int pages = 0;
    for (int i = 0; i < english.count(); ++i) {
        const QString name = english.name(i);
        if (!name.endsWith(".htm") || name == "Copyright_Apache.htm")
            continue;
        ++pages;
        const QString text = QString::fromUtf8(english.extract(name)).simplified();
        EXPECT_FALSE(text.contains("address service", Qt::CaseInsensitive)) << name.toStdString();
    }
    EXPECT_EQ(pages, 9);
}

// ---------------------------------------------------------------------------------------------------------
// One language's manual in an archive that carries two.

class Manuals : public testing::Test {
protected:
    QByteArray bytes = makeZip({{"Alias.h", "IDH_Index=Index.htm"},
                                {"Index.h", "#define IDH_Index 100", false},
                                {"Index.htm", "Start"},
                                {"logo.png", "PNG"},
                                {"Leer.htm", "leer"},
                                {"en/Index.htm", "Start page"},
                                {"EN/Extra.htm", "only English"},
                                {"en/Leer.htm", ""},
                                {"fr/Index.htm", "Accueil"},
                                {"en/Alias.h", "IDH_Index=Extra.htm"}});
    HelpArchive archive{bytes};
};

TEST_F(Manuals, EachListsItsOwnEntriesUnderThePagesNames) {
    const auto names = [](const HelpManual &manual) {
        QStringList all;
        for (int i = 0; i < manual.count(); ++i)
            all << manual.name(i);
        return all;
    };
    EXPECT_EQ(names(HelpManual(archive)),
              (QStringList{"Alias.h", "Index.h", "Index.htm", "logo.png", "Leer.htm", "fr/Index.htm"}));
    EXPECT_EQ(names(HelpManual(archive, Language::English)),
              (QStringList{"Index.htm", "Extra.htm", "Leer.htm", "Alias.h"}));
    EXPECT_EQ(HelpManual(archive, Language::English).name(4), "");
    EXPECT_EQ(HelpManual(archive, Language::English).folder(), "en/");
    EXPECT_EQ(HelpManual(archive).folder(), "");
}

TEST_F(Manuals, EnglishFallsBackOnTheSharedEntryAndGermanStaysOutOfTheTranslation) {
    const HelpManual german(archive, Language::German);
    const HelpManual english(archive, Language::English);
    const struct {
        const char *name;
        const char *german;
        const char *english;
    } cases[] = {
        {"Index.htm", "Start", "Start page"},
        {"index.HTM", "Start", "Start page"},
        {"Extra.htm", "", "only English"},
        {"logo.png", "PNG", "PNG"},   // shared
        {"Leer.htm", "leer", "leer"}, // an empty translation counts as none
        {"en/Index.htm", "", "Start page"},
        {"En/Extra.htm", "", "only English"},
        {"missing.htm", "", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(german.extract(c.name), c.german) << c.name;
        EXPECT_EQ(english.extract(c.name), c.english) << c.name;
    }
}

TEST_F(Manuals, TheAliasFileIsTheManualsOwn) {
    PageList german;
    LoadAliasMap(german, HelpManual(archive));
    PageList english;
    LoadAliasMap(english, HelpManual(archive, Language::English));
    ASSERT_EQ(german.count(), 1);
    ASSERT_EQ(english.count(), 1);
    EXPECT_EQ(german.path(0), "Index.htm");
    // The English alias file, with the map file shared from the root.
    EXPECT_EQ(english.path(0), "Extra.htm");
    EXPECT_EQ(english.context(0), 100);
}

TEST(BuiltArchive, TheTwoShortTextsAreResourcesToo) {
    QResource alias(":/H/Alias");
    QResource index(":/H/Index");
    ASSERT_TRUE(alias.isValid());
    ASSERT_TRUE(index.isValid());
    EXPECT_EQ(alias.uncompressedData().trimmed(), "IDH_Index=Index.htm");
    EXPECT_EQ(index.uncompressedData().trimmed(), "#define IDH_Index 100");
    const HelpArchive archive(helpArchiveBytes());
    EXPECT_EQ(archive.extract("Alias.h"), alias.uncompressedData());
    EXPECT_EQ(archive.extract("Index.h"), index.uncompressedData());
}

TEST(BuiltArchive, LicenceAndDriverComeFromTheirSources) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    QFile licence(WANLOG_SOURCE_DIR "/LICENSE.md");
    ASSERT_TRUE(licence.open(QIODevice::ReadOnly));
    EXPECT_EQ(archive.extract("LICENSE.md"), licence.readAll());

    const QByteArray nested = archive.extract("sybdb.zip");
    const QList<EntryInfo> inner = entriesOf(nested);
    ASSERT_EQ(inner.size(), 1);
    EXPECT_EQ(inner.at(0).name, "libtdsodbc.so");
    QFile driver(WANLOG_TDSODBC_LIBRARY);
    ASSERT_TRUE(driver.open(QIODevice::ReadOnly));
    const HelpArchive nestedArchive(nested);
    EXPECT_TRUE(nestedArchive.extract("libtdsodbc.so") == driver.readAll());
}

class ArchiveTool : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        write("a.htm", "<html>a</html>");
        write("b.png", binaryBytes(5000));
    }
    void write(const QString &name, const QByteArray &bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    int run(const QStringList &arguments) {
        QProcess tool;
        tool.start(WANLOG_ARCHIVE_TOOL, arguments);
        EXPECT_TRUE(tool.waitForFinished(30000));
        errors = tool.readAllStandardError();
        return tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }
    QByteArray read(const QString &name) {
        QFile file(dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QStringList inputs() const {
        return {"b.png", "store", dir.filePath("b.png"), "A.htm", "deflate", dir.filePath("a.htm")};
    }

    QTemporaryDir dir;
    QByteArray errors;
};

TEST_F(ArchiveTool, TwoRunsGiveTheSameBytes) {
    ASSERT_EQ(run(QStringList{dir.filePath("first.zip")} + inputs()), 0) << errors.toStdString();
    // Newer input files and another hour do not change the archive.
    QFile::setPermissions(dir.filePath("a.htm"), QFile::ReadOwner | QFile::WriteOwner);
    QFile touched(dir.filePath("a.htm"));
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    ASSERT_TRUE(
        touched.setFileTime(QDateTime::currentDateTime().addDays(3), QFileDevice::FileModificationTime));
    touched.close();
    ASSERT_EQ(run(QStringList{dir.filePath("second.zip")} + inputs()), 0) << errors.toStdString();
    const QByteArray first = read("first.zip");
    EXPECT_FALSE(first.isEmpty());
    EXPECT_TRUE(first == read("second.zip"));

    const QList<EntryInfo> entries = entriesOf(first);
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).name, "b.png");
    EXPECT_EQ(entries.at(0).method, ZIP_CM_STORE);
    EXPECT_EQ(entries.at(1).name, "A.htm");
    EXPECT_EQ(entries.at(1).method, ZIP_CM_DEFLATE);
    const HelpArchive archive(first);
    EXPECT_TRUE(archive.extract("b.png") == read("b.png"));
    EXPECT_EQ(archive.extract("a.htm"), "<html>a</html>");
}

TEST_F(ArchiveTool, AMissingInputFailsWithItsName) {
    const QString missing = dir.filePath("Ini_DB.htm");
    EXPECT_EQ(run({dir.filePath("out.zip"), "a.htm", "deflate", dir.filePath("a.htm"), "Ini_DB.htm",
                   "deflate", missing}),
              1);
    EXPECT_TRUE(errors.contains(missing.toUtf8())) << errors.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath("out.zip")));
}

TEST_F(ArchiveTool, RejectsWhatTheArchiveMayNotHold) {
    for (const char *name :
         {"sub/", "/a.htm", "en//a.htm", "../a.htm", "en/../a.htm", "./a.htm", "en\\a.htm"}) {
        EXPECT_EQ(run({dir.filePath("out.zip"), name, "deflate", dir.filePath("a.htm")}), 1) << name;
        EXPECT_TRUE(errors.contains(name)) << errors.toStdString();
    }
    EXPECT_EQ(run({dir.filePath("out.zip"), "a.htm", "bzip2", dir.filePath("a.htm")}), 1);
    EXPECT_EQ(run({dir.filePath("out.zip"), "a.htm", "deflate"}), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath("out.zip")));
}

// A translation's pages lie in its folder, and the folder has no entry of its own.
TEST_F(ArchiveTool, PutsATranslationsEntriesInItsFolder) {
    ASSERT_EQ(run({dir.filePath("out.zip"), "a.htm", "deflate", dir.filePath("a.htm"), "en/a.htm", "deflate",
                   dir.filePath("a.htm"), "en/b.png", "store", dir.filePath("b.png")}),
              0)
        << errors.toStdString();
    const QList<EntryInfo> entries = entriesOf(read("out.zip"));
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.at(1).name, "en/a.htm");
    EXPECT_EQ(entries.at(2).name, "en/b.png");
    EXPECT_EQ(entries.at(2).method, ZIP_CM_STORE);
}

} // namespace
