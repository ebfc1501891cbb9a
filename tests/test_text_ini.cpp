#include "common/ini_file.h"
#include "common/text_util.h"

#include "tests/support/qt_print.h"

#include <gtest/gtest.h>

#include <optional>

using namespace wanlog;

namespace {

QByteArray utf16(const QString &text, bool bigEndian) {
    QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
    for (const QChar c : text) {
        const char hi = char(c.unicode() >> 8), lo = char(c.unicode() & 0xFF);
        bytes.append(bigEndian ? hi : lo);
        bytes.append(bigEndian ? lo : hi);
    }
    return bytes;
}

struct IniCase {
    const char *name;
    QByteArray file;
    const char *section;
    const char *key;
    std::optional<QString> expected; // nullopt: the key reads as missing
};

void PrintTo(const IniCase &c, std::ostream *out) {
    *out << c.name;
}

class IniDialect : public testing::TestWithParam<IniCase> {};

TEST_P(IniDialect, ReadsValue) {
    const IniCase &c = GetParam();
    const IniFile ini = IniFile::parse(c.file);
    const QString missing = QStringLiteral("<missing>");
    EXPECT_EQ(ini.readString(QString::fromUtf8(c.section), QString::fromUtf8(c.key), missing),
              c.expected.value_or(missing));
}

const QByteArray kBasic = "[Prog]\r\nIntervall=30\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, IniDialect,
    testing::Values(
        IniCase{"plain", kBasic, "Prog", "Intervall", QStringLiteral("30")},
        IniCase{"section_case", kBasic, "PROG", "intervall", QStringLiteral("30")},
        IniCase{"utf8_bom", "\xEF\xBB\xBF[Prog]\nIntervall=30", "Prog", "Intervall", QStringLiteral("30")},
        IniCase{"utf16le_bom", utf16(QStringLiteral("[Prog]\r\nName=Grüße\r\n"), false), "Prog", "Name",
                QStringLiteral("Grüße")},
        IniCase{"utf16be_bom", utf16(QStringLiteral("[Prog]\nName=x\n"), true), "Prog", "Name",
                QStringLiteral("x")},
        IniCase{"trim_controls", "\t [Prog] \t\r\n\x01 Key \x02=\x03 va lue \t\r\n", "Prog", "Key",
                QStringLiteral("va lue")},
        IniCase{"comment", "[Prog]\n;Key=1\n", "Prog", "Key", std::nullopt},
        IniCase{"indented_comment", "[Prog]\n   ;Key=1\n", "Prog", "Key", std::nullopt},
        IniCase{"split_at_first_equals", "[Link]\nU=http://h/?a=b=c\n", "Link", "U",
                QStringLiteral("http://h/?a=b=c")},
        IniCase{"line_without_equals", "[Prog]\nKey\n", "Prog", "Key", std::nullopt},
        IniCase{"key_before_section", "Key=1\n[Prog]\n", "Prog", "Key", std::nullopt},
        IniCase{"first_occurrence_wins", "[Prog]\nKey=1\nKEY=2\n", "Prog", "Key", QStringLiteral("1")},
        IniCase{"repeated_section_merges", "[A]\nx=1\n[B]\n[a]\ny=2\n", "A", "y", QStringLiteral("2")},
        IniCase{"first_occurrence_wins_across_repeated_sections", "[A]\nk=1\n[B]\nk=3\n[a]\nK=2\n", "a", "K",
                QStringLiteral("1")},
        IniCase{"non_ascii_section_case_differs", "[\xC3\x84]\nK=v\n", "\xC3\xA4", "K", std::nullopt},
        IniCase{"double_quotes", "[A]\nK=\"a b\"\n", "A", "K", QStringLiteral("a b")},
        IniCase{"single_quotes", "[A]\nK='a b'\n", "A", "K", QStringLiteral("a b")},
        IniCase{"mixed_quotes_kept", "[A]\nK=\"a b'\n", "A", "K", QStringLiteral("\"a b'")},
        IniCase{"one_quote_kept", "[A]\nK=\"\n", "A", "K", QStringLiteral("\"")},
        IniCase{"empty_quotes", "[A]\nK=\"\"\n", "A", "K", QStringLiteral("")},
        IniCase{"only_one_pair_removed", "[A]\nK=\"\"x\"\"\n", "A", "K", QStringLiteral("\"x\"")},
        IniCase{"cr_only_lines", "[A]\rK=v\r", "A", "K", QStringLiteral("v")},
        IniCase{"non_ascii_case_differs", "[A]\n\xC3\x84=v\n", "A", "\xC3\xA4", std::nullopt},
        IniCase{"unclosed_section_is_ignored", "[A]\n[B\nK=v\n", "A", "K", QStringLiteral("v")},
        IniCase{"garbage_bytes", "\xFF\x01[A]\nK=v\n", "A", "K", std::nullopt}),
    [](const testing::TestParamInfo<IniCase> &info) { return std::string(info.param.name); });

TEST(IniFile, IntegersFallBackUnlessWholeInt32) {
    const struct {
        const char *value;
        qint32 expected;
    } cases[] = {{"17", 17},
                 {"-3", -3},
                 {"+5", 5},
                 {"", 60},
                 {"abc", 60},
                 {"1.5", 60},
                 {"0x10", 60},
                 {" 12 ", 12},
                 {"2147483647", INT32_MAX},
                 {"-2147483648", INT32_MIN},
                 {"2147483648", 60},
                 {"99999999999999", 60},
                 {"-", 60},
                 {"\"42\"", 42}};
    for (const auto &c : cases) {
        const IniFile ini = IniFile::parse(QByteArray("[P]\nN=") + c.value + "\n");
        EXPECT_EQ(ini.readInteger(QStringLiteral("P"), QStringLiteral("n"), 60), c.expected) << c.value;
    }
    EXPECT_EQ(IniFile::parse("").readInteger(QStringLiteral("P"), QStringLiteral("N"), 7), 7);
}

TEST(IniFile, KeysKeepLineOrderAndRepeats) {
    const IniFile ini = IniFile::parse("[Link]\nURL2=b\nURL=a\nurl2=c\nEmpty=\n");
    EXPECT_EQ(ini.keys(QStringLiteral("LINK")),
              (QStringList{QStringLiteral("URL2"), QStringLiteral("URL"), QStringLiteral("url2"),
                           QStringLiteral("Empty")}));
    EXPECT_TRUE(ini.hasSection(QStringLiteral("link")));
    EXPECT_FALSE(ini.hasSection(QStringLiteral("DB")));
}

TEST(TextUtil, TrimRemovesCodesUpTo32Only) {
    EXPECT_EQ(trimBlanks(QStringLiteral("\r\n\t \x01 a b\x1f\x20")), QStringLiteral("a b"));
    EXPECT_EQ(trimBlanks(QString(QChar(0xA0)) + u'x'), QString(QChar(0xA0)) + u'x');
    EXPECT_EQ(trimBlanks(QStringLiteral(" \n ")), QString());
}

TEST(TextUtil, SplitLinesAtEveryBreakKind) {
    const struct {
        const char *text;
        QStringList lines;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
        {"a\r\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"\na", {"", "a"}},
        {"a\r\r\nb", {"a", "", "b"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(splitLines(QString::fromUtf8(c.text)), c.lines) << c.text;
}

TEST(TextUtil, EscapeControlsForTerminals) {
    const struct {
        QString text;
        QString escaped;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"a\r\nb\tc\nd", "a\r\nb\tc\nd"},
        {QString::fromUtf8("1.2.3.4\x1b]0;owned\x07 \x1b[2J"), "1.2.3.4\\x1b]0;owned\\x07 \\x1b[2J"},
        {QString(QChar(0)) + QChar(0x1f) + QChar(0x20), "\\x00\\x1f "},
        {QString(QChar(0x7f)), QString(QChar(0x7f))},
        {QString(QChar(0x80)) + QChar(0x9b) + QChar(0x9f) + QChar(0xa0),
         QString("\\x80\\x9b\\x9f") + QChar(0xa0)},
        {QStringLiteral("Grüße \\x41"), QStringLiteral("Grüße \\x41")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeControls(c.text), c.escaped) << c.text.toStdString();
}

TEST(MaskSecret, OnlyWhereTheTextCarriesTheSecretAsAValueOfItsOwn) {
    const struct {
        QString text;
        QString secret;
        QString masked;
    } cases[] = {
        {"Can't connect to server on '127.0.0.1' (111)", "1", "Can't connect to server on '127.0.0.1' (111)"},
        {"port 5432 refused", "54", "port 5432 refused"},
        {"user \"1\" failed", "1", "user \"*****\" failed"},
        {"password 1.", "1", "password *****."},
        {"Access denied for user 'Pa55;w}rd=x'@'localhost'", "Pa55;w}rd=x",
         "Access denied for user '*****'@'localhost'"},
        {"for user secretive", "secret", "for user secretive"},
        {"user=db-secret host", "secret", "user=db-secret host"},
        {"a;b;c", ";", "a*****b*****c"}, // no word character at its edges: every occurrence
        {"secret secret", "secret", "***** *****"},
        {"nothing here", "", "nothing here"},
        // A long name the server cut short is masked as far as it came back.
        {"user \"abcdefghijklmnopq\" unknown", "abcdefghijklmnopqrstuvwxyz", "user \"*****\" unknown"},
        // Cut to 16 characters it is still masked; a shorter piece may be a word of the server's own.
        {"user \"abcdefghijklmnop\" unknown", "abcdefghijklmnopqrstuvwxyz", "user \"*****\" unknown"},
        {"user \"abcdefghijklmno\" unknown", "abcdefghijklmnopqrstuvwxyz",
         "user \"abcdefghijklmno\" unknown"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskSecret(c.text, c.secret), c.masked) << c.text.toStdString();
}

TEST(MaskUrlPassword, OnlyThePasswordOfTheUserInformation) {
    const struct {
        QString url;
        QString masked;
    } cases[] = {
        {"https://anna:passwort@host/ip", "https://anna:*****@host/ip"},
        {"anna:passwort@host:8080/ip", "anna:*****@host:8080/ip"}, // no scheme: still an http address
        {"http://anna:p@ss@host/", "http://anna:*****@host/"},     // the last '@' ends the user part
        {"http://anna@host/ip", "http://anna@host/ip"},
        {"http://anna:@host/ip", "http://anna:@host/ip"},
        {"http://host:8080/a:b@c", "http://host:8080/a:b@c"}, // an '@' in the path is no user part
        {"host:8080/ip", "host:8080/ip"},
        {"https://anna:pw@host?x=1", "https://anna:*****@host?x=1"},
        // A "://" after the first '/', '?' or '#' is no scheme's end: the address has none.
        {"anna:secretpw@127.0.0.1:8080/ip?from=http://x/", "anna:*****@127.0.0.1:8080/ip?from=http://x/"},
        {"anna:pw@host#http://x", "anna:*****@host#http://x"},
        {"anna:pw@host?u=ftp://b:c@d", "anna:*****@host?u=ftp://b:c@d"},
        {"https://anna:pw@host/ip?from=http://x/", "https://anna:*****@host/ip?from=http://x/"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(maskUrlPassword(c.url), c.masked) << c.url.toStdString();
}

TEST(MaskUrlPassword, EveryAddressInsideAText) {
    EXPECT_EQ(maskPasswordsInText("--url=https://a:pw1@h/x --to ftp://b:pw2@g --plain x:y@z"),
              "--url=https://a:*****@h/x --to ftp://b:*****@g --plain x:y@z");
    EXPECT_EQ(maskPasswordsInText("\"http://a:pw@h\" 'http://b:pw@h'"),
              "\"http://a:*****@h\" 'http://b:*****@h'");
    EXPECT_EQ(maskPasswordsInText("nothing :// here@"), "nothing :// here@");
}

TEST(TextUtil, DecodeHonoursByteOrderMarks) {
    EXPECT_EQ(decodeText("\xEF\xBB\xBF"
                         "1.2.3.4"),
              QStringLiteral("1.2.3.4"));
    EXPECT_EQ(decodeText(utf16(QStringLiteral("Äx"), false)), QStringLiteral("Äx"));
    EXPECT_EQ(decodeText(utf16(QStringLiteral("Äx"), true)), QStringLiteral("Äx"));
    EXPECT_EQ(decodeText("plain \xC3\xA4"), QStringLiteral("plain ä"));
}

} // namespace
