#include "help/help_navigator.h"
#include "tests/support/qt_print.h"
#include "tests/support/refused_writes.h"
#include "tests/support/zip_builder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QTemporaryDir>
#include <QTranslator>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace wanlog;
using test::makeZip;

namespace {

QByteArray page(const char *name) {
    return QByteArray("<html><head><title>") + name + "</title></head><body><p>" + name +
           "</p></body></html>";
}

// Every call the navigation makes on its window, in order.
class RecordingView : public HelpView {
public:
    void showDocument(const QByteArray &bytes, DocumentFormat format) override {
        shown = bytes;
        shownFormat = format;
    }
    void scrollToAnchor(const QString &anchor) override { calls << "scroll " + anchor; }
    void setStatusText(const QString &text) override { status = text; }
    void openUrl(const QString &address) override { calls << "open " + address; }
    QString saveFileName(const QString &proposed) override {
        calls << "save " + proposed;
        return saveAs;
    }
    void pressComponent(const QString &name) override { calls << "press " + name; }
    void followPage(int position) override { followed << position; }
    void setHistoryButtons(bool backEnabled, bool forwardEnabled) override {
        back = backEnabled;
        forward = forwardEnabled;
    }
    void reportError(const QString &message) override { errors << message; }

    QByteArray shown;
    DocumentFormat shownFormat = DocumentFormat::Html;
    QStringList errors;
    QString status;
    QStringList calls;
    QList<int> followed;
    QString saveAs;
    bool back = false;
    bool forward = false;
};

class Navigation : public testing::Test {
protected:
    Navigation() : bytes(archiveBytes()), nav(bytes, view) {}

    static QByteArray archiveBytes() {
        return makeZip({{"Alias.h", "IDH_Index=Index.htm\nIDH_B=B.htm", true},
                        {"Index.h", "#define IDH_Index 100\n#define IDH_B 7", false},
                        {"Index.htm", page("Index"), true},
                        {"B.htm", page("B"), true},
                        {"INIFile.htm", page("INIFile"), true},
                        {"Top.htm", page("Top"), true},
                        {"sub/Page.htm", page("sub/Page"), true},
                        {"sub/Other.htm", page("sub/Other"), true},
                        {"sub/deeper/Deep.htm", page("sub/deeper/Deep"), true},
                        {"sub/pic.png", "sub picture", false},
                        {"pic.png", "root picture", false},
                        {"LICENSE.md", "# MIT", true},
                        {"MPL-1_1.txt", "Mozilla Public License", true},
                        {"sybdb.zip", zipped, false},
                        {"sub/setup.REG", "REGEDIT4", true},
                        {"run.bat", "@echo off", true},
                        {"empty.htm", "", true}});
    }

    static inline const QByteArray zipped = makeZip({{"libtdsodbc.so", QByteArray(5000, '\x7f'), true}});
    RecordingView view;
    QByteArray bytes;
    HelpNavigator nav;
};

TEST_F(Navigation, StartsOnTheContextPageOrTheFirstPageWithoutOne) {
    EXPECT_EQ(nav.pages().count(), 2);
    nav.setCurrentFolder("sub/");
    nav.showContext(100);
    EXPECT_EQ(view.shown, page("Index"));
    EXPECT_EQ(view.status, "Index.htm");
    EXPECT_EQ(nav.backList(), QStringList{"Index.htm"});
    EXPECT_EQ(nav.currentFolder(), "");
    EXPECT_EQ(view.followed, QList<int>{0});
    nav.showContext(7);
    EXPECT_EQ(view.shown, page("B"));

    // No page with the number: the first page without one, here appended after the alias pages.
    nav.showContext(55);
    EXPECT_EQ(view.shown, page("B"));
    nav.pages().append("Top.htm");
    nav.showContext(55);
    EXPECT_EQ(view.shown, page("Top"));
}

TEST(NavigationStart, WithoutAnyPageNothingIsLoaded) {
    RecordingView view;
    const QByteArray bytes = makeZip({{"Index.htm", page("Index"), true}});
    HelpNavigator nav(bytes, view);
    nav.showContext(100);
    EXPECT_TRUE(view.shown.isEmpty());
    EXPECT_TRUE(nav.backList().isEmpty());
    EXPECT_EQ(view.status, "");
}

struct Step {
    const char *action; // start, link, back, forward, load (no history)
    const char *argument;
    QStringList back;
    QStringList forward;
    const char *shown; // the page on display afterwards
    const char *status;
    bool backEnabled;
    bool forwardEnabled;
    QStringList calls = {};
};

void run(HelpNavigator &nav, RecordingView &view, const QList<Step> &steps) {
    int n = 0;
    for (const Step &s : steps) {
        ++n;
        view.calls.clear();
        const QString action = QString::fromLatin1(s.action);
        const QString argument = QString::fromUtf8(s.argument);
        if (action == "start")
            nav.showContext(100);
        else if (action == "link")
            nav.htmlHotSpotClick(argument);
        else if (action == "back")
            nav.spBackClick();
        else if (action == "forward")
            nav.spFwdClick();
        else if (action == "load")
            nav.LoadPage(argument, false);
        const std::string where = std::to_string(n) + ": " + s.action + " " + s.argument;
        EXPECT_EQ(nav.backList(), s.back) << where;
        EXPECT_EQ(nav.forwardList(), s.forward) << where;
        EXPECT_EQ(view.shown, page(s.shown)) << where;
        EXPECT_EQ(view.status, QString::fromUtf8(s.status)) << where;
        EXPECT_EQ(view.back, s.backEnabled) << where;
        EXPECT_EQ(view.forward, s.forwardEnabled) << where;
        EXPECT_EQ(view.calls, s.calls) << where;
    }
}

TEST_F(Navigation, LinkBackAndForward) {
    run(nav, view,
        {
            {"start", "", {"Index.htm"}, {}, "Index", "Index.htm", false, false},
            {"link", "B.htm", {"Index.htm", "B.htm"}, {}, "B", "B.htm", true, false},
            {"back", "", {"Index.htm"}, {"B.htm"}, "Index", "Index.htm", false, true},
            {"back", "", {"Index.htm"}, {"B.htm"}, "Index", "Index.htm", false, true},
            {"forward", "", {"Index.htm", "B.htm"}, {}, "B", "B.htm", true, false},
            {"forward", "", {"Index.htm", "B.htm"}, {}, "B", "B.htm", true, false},
            // The same path twice is recorded once; another spelling is another entry.
            {"link", "B.htm", {"Index.htm", "B.htm"}, {}, "B", "B.htm", true, false},
            {"link", "b.htm", {"Index.htm", "B.htm", "b.htm"}, {}, "B", "b.htm", true, false},
            {"back", "", {"Index.htm", "B.htm"}, {"b.htm"}, "B", "B.htm", true, true},
            {"back", "", {"Index.htm"}, {"b.htm", "B.htm"}, "Index", "Index.htm", false, true},
            // The start page does not cut the forward history; a link does.
            {"start", "", {"Index.htm"}, {"b.htm", "B.htm"}, "Index", "Index.htm", false, true},
            {"link", "Top.htm", {"Index.htm", "Top.htm"}, {}, "Top", "Top.htm", true, false},
        });
}

TEST_F(Navigation, AnchorsWebLinksAndMissingPages) {
    run(nav, view,
        {
            {"start", "", {"Index.htm"}, {}, "Index", "Index.htm", false, false},
            {"link",
             "INIFile.htm#abschnitt",
             {"Index.htm", "INIFile.htm"},
             {},
             "INIFile",
             "INIFile.htm",
             true,
             false,
             {"scroll abschnitt"}},
            {"back", "", {"Index.htm"}, {"INIFile.htm"}, "Index", "Index.htm", false, true},
            // An anchor alone scrolls the page on display and still cuts the forward history.
            {"link", "#oben", {"Index.htm"}, {}, "Index", "Index.htm", false, false, {"scroll oben"}},
            {"back", "", {"Index.htm"}, {}, "Index", "Index.htm", false, false},
            {"link", "Top.htm", {"Index.htm", "Top.htm"}, {}, "Top", "Top.htm", true, false},
            {"back", "", {"Index.htm"}, {"Top.htm"}, "Index", "Index.htm", false, true},
            {"link",
             "https://example.org/a#b",
             {"Index.htm"},
             {},
             "Index",
             "Index.htm",
             false,
             false,
             {"open https://example.org/a#b"}},
            {"link",
             "http://example.org",
             {"Index.htm"},
             {},
             "Index",
             "Index.htm",
             false,
             false,
             {"open http://example.org"}},
            // Only "http" in lower case is a web address; anything else is taken for a page.
            {"link",
             "HTTPS://example.org/",
             {"Index.htm", "HTTPS://example.org/"},
             {},
             "Index",
             "Side not found: HTTPS://example.org/",
             true,
             false},
            {"link",
             "nope.htm",
             {"Index.htm", "HTTPS://example.org/", "HTTPS://example.org/nope.htm"},
             {},
             "Index",
             "Side not found: HTTPS://example.org/nope.htm",
             true,
             false},
            {"link",
             "/Index.htm",
             {"Index.htm", "HTTPS://example.org/", "HTTPS://example.org/nope.htm",
              "HTTPS://example.org//Index.htm"},
             {},
             "Index",
             "Side not found: HTTPS://example.org//Index.htm",
             true,
             false},
        });
}

TEST_F(Navigation, EmptyPagesAndComponentLinks) {
    run(nav, view,
        {
            {"start", "", {"Index.htm"}, {}, "Index", "Index.htm", false, false},
            {"link",
             "empty.htm",
             {"Index.htm", "empty.htm"},
             {},
             "Index",
             "Side not found: empty.htm",
             true,
             false},
            {"link",
             "spStart()",
             {"Index.htm", "empty.htm"},
             {},
             "Index",
             "Side not found: empty.htm",
             true,
             false,
             {"press spStart"}},
            {"link", "()", {"Index.htm", "empty.htm", "()"}, {}, "Index", "Side not found: ()", true, false},
            {"link", "", {"Index.htm", "empty.htm", "()"}, {}, "Index", "Side not found: ()", true, false},
            {"load", "Top.htm", {"Index.htm", "empty.htm", "()"}, {}, "Top", "Top.htm", true, false},
        });
}

TEST_F(Navigation, RelativePathsFollowTheFolderOfTheLastPage) {
    run(nav, view,
        {
            {"start", "", {"Index.htm"}, {}, "Index", "Index.htm", false, false},
            {"link",
             "sub\\deeper\\Deep.htm",
             {"Index.htm", "sub/deeper/Deep.htm"},
             {},
             "sub/deeper/Deep",
             "sub/deeper/Deep.htm",
             true,
             false},
        });
    EXPECT_EQ(nav.currentFolder(), "sub/deeper/");
    EXPECT_EQ(nav.htmlRequest("../pic.png"), "sub picture");
    EXPECT_EQ(nav.htmlRequest("../../pic.png"), "root picture");
    EXPECT_EQ(nav.currentFolder(), "sub/deeper/");
    EXPECT_EQ(view.status, "sub/deeper/Deep.htm");
    EXPECT_EQ(nav.htmlRequest("pic.png"), "");
    EXPECT_EQ(view.status, "Data not found: sub/deeper/pic.png");

    nav.htmlHotSpotClick("../Page.htm");
    EXPECT_EQ(view.shown, page("sub/Page"));
    EXPECT_EQ(nav.currentFolder(), "sub/");
    EXPECT_EQ(nav.htmlRequest("pic.png"), "sub picture");
    nav.htmlHotSpotClick("Other.htm");
    EXPECT_EQ(view.shown, page("sub/Other"));
    nav.htmlHotSpotClick("../Top.htm");
    EXPECT_EQ(view.shown, page("Top"));
    EXPECT_EQ(nav.currentFolder(), "");
    // More "../" than folders ends at the root.
    nav.htmlHotSpotClick("sub/deeper/Deep.htm");
    nav.htmlHotSpotClick("../../../../B.htm");
    EXPECT_EQ(view.shown, page("B"));
    EXPECT_EQ(nav.backList(), (QStringList{"Index.htm", "sub/deeper/Deep.htm", "sub/Page.htm",
                                           "sub/Other.htm", "Top.htm", "sub/deeper/Deep.htm", "B.htm"}));
    // Back and Forward name full paths, whatever folder the last page left.
    nav.htmlHotSpotClick("sub/Page.htm");
    nav.spBackClick();
    EXPECT_EQ(view.shown, page("B"));
    EXPECT_EQ(nav.currentFolder(), "");
    nav.spFwdClick();
    EXPECT_EQ(view.shown, page("sub/Page"));
    EXPECT_EQ(nav.currentFolder(), "sub/");
}

TEST_F(Navigation, PathResolutionTable) {
    struct Case {
        const char *folder;
        const char *path;
        const char *resolved;
        const char *folderAfter;
    } cases[] = {
        {"", "Index.htm", "Index.htm", ""},
        {"", "a/b/c.htm", "a/b/c.htm", "a/b/"},
        {"a/", "b.htm", "a/b.htm", "a/"},
        {"a/b/", "../c.htm", "a/c.htm", "a/"},
        {"a/b/", "../../c.htm", "c.htm", ""},
        {"a/b/", "..\\x\\c.htm", "a/x/c.htm", "a/x/"},
        {"a/", "../../../c.htm", "c.htm", ""},
        {"", "../c.htm", "c.htm", ""},
        {"a/b/", "./c.htm", "a/b/./c.htm", "a/b/./"},
        {"a/b/", "x/../c.htm", "a/b/x/../c.htm", "a/b/x/../"},
        {"", "mk:c.htm", "mk:c.htm", "mk:"},
        {"mk:a/", "../c.htm", "c.htm", ""},
        {"mk:x/a/", "../c.htm", "mk:x/c.htm", "mk:x/"},
    };
    for (const Case &c : cases) {
        nav.setCurrentFolder(c.folder);
        EXPECT_EQ(nav.ResolveResourcePath(c.path), c.resolved) << c.folder << " " << c.path;
        EXPECT_EQ(nav.currentFolder(), c.folder) << c.path;
        EXPECT_EQ(nav.ResolvePagePath(c.path), c.resolved) << c.folder << " " << c.path;
        EXPECT_EQ(nav.currentFolder(), c.folderAfter) << c.folder << " " << c.path;
    }
}

TEST_F(Navigation, PicturesAndStyleSheets) {
    EXPECT_EQ(nav.htmlRequest("pic.png"), "root picture");
    EXPECT_EQ(nav.htmlRequest("PIC.PNG"), "root picture");
    EXPECT_EQ(view.status, "");
    EXPECT_EQ(nav.htmlRequest("main.css"), "");
    EXPECT_EQ(view.status, "Data not found: main.css");
    view.status.clear();
    nav.setSearchRunning(true);
    EXPECT_EQ(nav.htmlRequest("gone.png"), "");
    EXPECT_EQ(view.status, "");
    nav.setSearchRunning(false);
    EXPECT_EQ(nav.htmlRequest("gone.png"), "");
    EXPECT_EQ(view.status, "Data not found: gone.png");
}

TEST_F(Navigation, ArchiveFilesAreOfferedForSaving) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    nav.showContext(100);
    const QString target = dir.filePath("saved.zip");

    struct Case {
        const char *link;
        const char *proposed;
        QByteArray content;
    } cases[] = {
        {"sybdb.zip", "sybdb.zip", zipped},
        {"MPL-1_1.txt", "MPL-1_1.txt", "Mozilla Public License"},
        {"sub/setup.REG", "setup.REG", "REGEDIT4"},
        {"RUN.BAT", "RUN.BAT", "@echo off"},
    };
    for (const Case &c : cases) {
        // A longer file of the same name is replaced, not overwritten in place.
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(100000, 'x'));
        old.close();
        view.saveAs = target;
        view.calls.clear();
        nav.htmlHotSpotClick(c.link);
        EXPECT_EQ(view.calls, QStringList{QStringLiteral("save ") + c.proposed}) << c.link;
        QFile saved(target);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_TRUE(saved.readAll() == c.content) << c.link;
        EXPECT_EQ(nav.backList(), QStringList{"Index.htm"}) << c.link;
        EXPECT_EQ(view.shown, page("Index")) << c.link;
        nav.setCurrentFolder("");
    }

    // Cancelled: nothing is written.
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("kept");
    old.close();
    view.saveAs.clear();
    view.calls.clear();
    nav.htmlHotSpotClick("sybdb.zip");
    EXPECT_EQ(view.calls, QStringList{"save sybdb.zip"});
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "kept");
    // A missing archive file is not offered at all.
    view.calls.clear();
    nav.htmlHotSpotClick("gone.zip");
    EXPECT_TRUE(view.calls.isEmpty());
    EXPECT_EQ(view.status, "Side not found: gone.zip");
    // Other files show as documents.
    nav.htmlHotSpotClick("LICENSE.md");
    EXPECT_EQ(view.shown, "# MIT");
    EXPECT_EQ(view.shownFormat, DocumentFormat::Markdown);
    EXPECT_EQ(nav.backList(), (QStringList{"Index.htm", "LICENSE.md"}));
}

// Whatever stops the write, the file that was there stays as it was, nothing else is left behind, and the
// failure is reported to the window rather than thrown through the view's signal.
TEST_F(Navigation, AFailedSaveKeepsTheOldFileAndIsReported) {
    {
        QTemporaryDir probe;
        if (!test::RefusingFolder(probe.path()).refuses())
            GTEST_SKIP() << "this system lets the tests write into any folder";
    }
    // ReadOnlyFolder is a folder without write permission as a user without root's rights meets it: the
    // save must not fall back on writing into the old file in place. RenameRefused lets the new copy be
    // written but not put in the old one's place (a shared folder with the sticky bit, and the old file and
    // the folder another user's): the save's last step fails.
    enum Obstacle { MissingFolder, RefusingFolder, FullDisk, ReadOnlyFolder, RenameRefused };
    struct Case {
        Obstacle obstacle;
        const char *reportStart;
    } cases[] = {
        {MissingFolder, "Cannot create "},  {RefusingFolder, "Cannot create "}, {FullDisk, "Cannot write "},
        {ReadOnlyFolder, "Cannot create "}, {RenameRefused, "Cannot write "},
    };
    constexpr uid_t kOtherUser = 65534;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obstacle);
        // Only root can hand the folder and the old file to another user.
        if (c.obstacle == RenameRefused && ::geteuid() != 0)
            continue;
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QString target = dir.filePath("sybdb.zip");
        if (c.obstacle == MissingFolder)
            target = dir.filePath("no/such/folder/sybdb.zip");
        else {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("the user's own file");
        }
        view.saveAs = target;
        view.errors.clear();
        {
            std::optional<test::RefusingFolder> refusing;
            std::optional<test::FileSizeLimit> limit;
            std::optional<test::WithoutPermissionOverride> asUser;
            const QByteArray folder = QFile::encodeName(dir.path());
            if (c.obstacle == RefusingFolder) {
                refusing.emplace(dir.path());
                ASSERT_TRUE(refusing->refuses());
            }
            if (c.obstacle == FullDisk)
                limit.emplace(16);
            if (c.obstacle == ReadOnlyFolder) {
                ASSERT_EQ(::chmod(folder.constData(), 0555), 0);
            }
            if (c.obstacle == RenameRefused) {
                const QByteArray old = QFile::encodeName(target);
                ASSERT_EQ(::chown(old.constData(), kOtherUser, kOtherUser), 0);
                ASSERT_EQ(::chmod(old.constData(), 0666), 0);
                ASSERT_EQ(::chown(folder.constData(), kOtherUser, kOtherUser), 0);
                ASSERT_EQ(::chmod(folder.constData(), 01777), 0);
            }
            if (c.obstacle == ReadOnlyFolder || c.obstacle == RenameRefused) {
                asUser.emplace();
                ASSERT_TRUE(asUser->ok());
            }
            EXPECT_NO_THROW(nav.htmlHotSpotClick("sybdb.zip"));
            asUser.reset();
            ::chmod(folder.constData(), 0700);
        }
        ASSERT_EQ(view.errors.size(), 1);
        EXPECT_TRUE(view.errors[0].startsWith(c.reportStart + target + ": ")) << view.errors[0].toStdString();
        if (c.obstacle != MissingFolder) {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::ReadOnly));
            EXPECT_EQ(old.readAll(), "the user's own file");
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"sybdb.zip"});
        }
    }
}

// A folder that exists but takes no file (/proc, where the kernel says "No such file or directory") is
// named as such, not as a folder that cannot be found; a folder that is missing keeps the system's words.
// Both in English, as the line around them is, though the window loads Qt's German texts.
TEST_F(Navigation, AFailedSaveSaysTheRealReasonInOneLanguage) {
    QTranslator german;
    const bool translated = german.load(QLocale(QLocale::German, QLocale::Germany), "qtbase", "_",
                                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
                            QCoreApplication::installTranslator(&german);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        QString target;
        QString report;
    } cases[] = {
        {"/proc/sybdb.zip", "Cannot create /proc/sybdb.zip: the folder /proc takes no new file there"},
        {dir.filePath("no/such/sybdb.zip"),
         "Cannot create " + dir.filePath("no/such/sybdb.zip") + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        view.saveAs = c.target;
        view.errors.clear();
        EXPECT_NO_THROW(nav.htmlHotSpotClick("sybdb.zip"));
        EXPECT_EQ(view.errors, QStringList{c.report});
    }
    if (translated)
        QCoreApplication::removeTranslator(&german);
}

TEST(NavigationDownloads, ExtensionTable) {
    struct Case {
        const char *path;
        bool download;
    } cases[] = {
        {"a.zip", true},       {"a.ZIP", true},     {"a.txt", true},    {"a.reg", true},
        {"a.bat", true},       {"a.tar.zip", true}, {"a.htm", false},   {"a.md", false},
        {"zip", false},        {"a.zipx", false},   {"a.zip/b", false}, {"dir.zip/b", false},
        {"dir.zip\\b", false}, {"mk.zip:b", false}, {"", false},        {".txt", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HelpNavigator::isDownload(c.path), c.download) << c.path;
}

TEST_F(Navigation, TheContentsFollowTheLoadedPage) {
    nav.showContext(100);
    nav.htmlHotSpotClick("b.HTM");
    nav.htmlHotSpotClick("Top.htm");
    nav.htmlHotSpotClick("#x");
    nav.htmlHotSpotClick("https://example.org");
    nav.htmlHotSpotClick("sybdb.zip");
    EXPECT_EQ(view.followed, (QList<int>{0, 1, -1, -1}));
}

} // namespace

// The English manual: its own pages under the German names, the German manual's shared entries where it has
// none of its own, and everything the German manual does (history, links, component links, saving, the
// status texts) the same way.
TEST(EnglishNavigation, StaysInTheEnglishManualAndSharesTheRest) {
    const QByteArray bytes = makeZip({{"Alias.h", "IDH_Index=Index.htm", true},
                                      {"Index.h", "#define IDH_Index 100", false},
                                      {"Index.htm", page("Start"), true},
                                      {"B.htm", page("Zwei"), true},
                                      {"Nur.htm", page("Nur deutsch"), true},
                                      {"logo.png", "logo", false},
                                      {"sybdb.zip", "nested", false},
                                      {"en/Alias.h", "IDH_Index=Index.htm", true},
                                      {"en/Index.h", "#define IDH_Index 100", false},
                                      {"en/Index.htm", page("Start EN"), true},
                                      {"en/B.htm", page("Two"), true}});
    RecordingView view;
    HelpNavigator nav(bytes, view, Language::English);
    nav.showContext(100);
    EXPECT_EQ(view.shown, page("Start EN"));
    EXPECT_EQ(view.status, "Index.htm");

    nav.htmlHotSpotClick("B.htm");
    EXPECT_EQ(view.shown, page("Two"));
    EXPECT_EQ(nav.backList(), (QStringList{"Index.htm", "B.htm"}));
    nav.htmlHotSpotClick("B.htm#x");
    EXPECT_EQ(view.shown, page("Two"));
    EXPECT_EQ(view.calls.last(), "scroll x");
    nav.spBackClick();
    EXPECT_EQ(view.shown, page("Start EN"));
    nav.spFwdClick();
    EXPECT_EQ(view.shown, page("Two"));

    // Shared pictures and files come from the root; the German-only page and the folder name do not.
    EXPECT_EQ(nav.htmlRequest("logo.png"), "logo");
    EXPECT_EQ(nav.htmlRequest("gone.png"), "");
    EXPECT_EQ(view.status, "Data not found: gone.png");
    nav.htmlHotSpotClick("Nur.htm");
    EXPECT_EQ(view.shown, page("Nur deutsch")) << "a page the translation lacks shows the German one";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    view.saveAs = dir.filePath("saved.zip");
    nav.htmlHotSpotClick("sybdb.zip");
    EXPECT_TRUE(view.calls.contains("save sybdb.zip"));
    QFile saved(view.saveAs);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), "nested");

    nav.htmlHotSpotClick("spStart()");
    EXPECT_EQ(view.calls.last(), "press spStart");

    // The German manual of the same archive never shows an English page.
    RecordingView germanView;
    HelpNavigator german(bytes, germanView, Language::German);
    german.showContext(100);
    EXPECT_EQ(germanView.shown, page("Start"));
    german.htmlHotSpotClick("en/B.htm");
    EXPECT_EQ(germanView.status, "Side not found: en/B.htm");
    EXPECT_EQ(germanView.shown, page("Start"));
}
