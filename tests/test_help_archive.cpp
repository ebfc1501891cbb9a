#include "help/help_archive.h"
#include "help/page_list.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

using namespace wanlog;
using test::makeZip;
using test::ZipEntry;

namespace {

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

} // namespace
