#include "gui/gui_application.h"
#include "gui/help_browser.h"
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "help/contents.h"
#include "help/help_manual.h"
#include "tests/support/dialogs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/help_resources.h"
#include "tests/support/loopback.h"
#include "tests/support/qt_print.h"
#include "tests/support/refused_writes.h"
#include "tests/support/wait.h"
#include "tests/support/zip_builder.h"
#include "ui_help_window.h"
#include "ui_main_window.h"

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextFragment>
#include <QTextImageFormat>
#include <QTimer>

#include <QAbstractTextDocumentLayout>
#include <atomic>
#include <iostream>
#include <optional>

using namespace wanlog;
using test::clickLink;
using test::makeZip;
using test::onNextDialog;

namespace {

// As the program starts: Qt's own dialogs in German.
class QtInGerman : public testing::Environment {
public:
    void SetUp() override {
        if (!installQtTranslations(*QCoreApplication::instance()))
            std::cerr << "Qt's German translations are missing (Debian package qt6-translations-l10n)\n";
    }
};

const test::ForAllTests<QtInGerman> qtInGerman;
const test::ForAllTests<test::HelpResources> helpResources;

// Where the text `word` stands in the view, in viewport coordinates.
QPoint wordCentre(QTextBrowser &view, const QString &word) {
    const QTextCursor found = view.document()->find(word);
    EXPECT_FALSE(found.isNull()) << word.toStdString();
    QTextCursor middle(view.document());
    middle.setPosition((found.selectionStart() + found.selectionEnd()) / 2);
    return view.cursorRect(middle).center();
}

QString shownText(const TfrmHilfe &window, Ui::TfrmHilfe &ui) {
    Q_UNUSED(window);
    return ui.html->toPlainText();
}

// Where a widget lies in its window.
QRect inWindow(const QWidget *widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// The words of every line break in the document that falls inside a word.
QStringList brokenWords(QTextDocument &document) {
    QStringList broken;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        const QString text = block.text();
        for (int i = 0; i + 1 < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int end = line.textStart() + line.textLength();
            if (end > 0 && end < text.size() && text[end - 1].isLetterOrNumber() &&
                text[end].isLetterOrNumber())
                broken << text.mid(qMax(0, end - 10), 20);
        }
    }
    return broken;
}

// The pictures of the document by name, with the size they are laid out at.
QMap<QString, QSizeF> pictureSizes(QTextDocument &document) {
    QMap<QString, QSizeF> sizes;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat()) {
                const QTextImageFormat format = it.fragment().charFormat().toImageFormat();
                sizes[format.name().section(u'?', 0, 0)] = QSizeF(format.width(), format.height());
            }
        }
    }
    return sizes;
}

constexpr QSize designedSize(731, 489);

// ---------------------------------------------------------------------------------------------------------
// The window on its own, over a small archive.

class HelpWindow : public testing::Test {
protected:
    void SetUp() override {
        bytes = makeZip(
            {{"Alias.h", "IDH_Index=Index.htm", true},
             {"Index.h", "#define IDH_Index 100", false},
             {"Index.htm",
              "<html><head><title>Start</title><link rel=\"stylesheet\" type=\"text/css\" "
              "href=\"style.css\"></head>"
              "<body><p>Start page <img src=\"dot.png\"> <img src=\"gone.png\"></p>"
              "<p><a href=\"Second.htm\">second</a> <a href=\"HTTPS://Example.org/X\">capitals</a> "
              "<a href=\"https://example.org/Path?a=b#c\">webpage</a> <a href=\"spStart()\">poll</a> "
              "<a href=\"Long.htm#ende\">longpage</a></p></body></html>",
              true},
             {"Second.htm", "<html><head><title>Zwei</title></head><body>Second page</body></html>", true},
             {"Long.htm", longPage(), true},
             {"style.css", "p { color: #123456; }", true},
             {"dot.png", dotPng(), false}});
        window = std::make_unique<TfrmHilfe>(bytes);
        ui = &window->form();
        window->urlOpener = [this](const QString &address) { opened << address; };
        window->saveDialog = [](const QString &) { return QString(); };
    }

    static QByteArray longPage() {
        QByteArray html = "<html><head><title>Lang</title></head><body>";
        for (int i = 0; i < 300; ++i)
            html += "<p>Zeile " + QByteArray::number(i) + "</p>";
        return html + "<p><a name=\"ende\">Ende</a></p></body></html>";
    }
    static QByteArray dotPng() {
        QImage image(3, 2, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return png;
    }

    void showStart() {
        window->LoadContents(100);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void click(const QString &word) {
        QTest::mouseClick(ui->html->viewport(), Qt::LeftButton, {}, wordCentre(*ui->html, word));
    }

    QByteArray bytes;
    std::unique_ptr<TfrmHilfe> window;
    Ui::TfrmHilfe *ui = nullptr;
    QStringList opened;
};

TEST_F(HelpWindow, DesignedControls) {
    EXPECT_EQ(frmHilfe, window.get());
    EXPECT_EQ(window->objectName(), "frmHilfe");
    EXPECT_EQ(window->windowTitle(), "Wanlog - Hilfe");
    EXPECT_EQ(window->size(), QSize(731, 489));
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->parentWidget(), nullptr);
    EXPECT_EQ(ui->spBack->geometry(), QRect(6, 6, 23, 22));
    EXPECT_EQ(ui->spFwd->geometry(), QRect(36, 6, 23, 22));
    for (QToolButton *button : {ui->spBack, ui->spFwd, ui->spSuche}) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
        EXPECT_FALSE(button->icon().isNull()) << button->objectName().toStdString();
    }
    const int indexTab = ui->pgMain->indexOf(ui->tabIndex);
    const int searchTab = ui->pgMain->indexOf(ui->tabSuche);
    EXPECT_EQ(ui->pgMain->tabText(indexTab), "Index");
    EXPECT_EQ(ui->pgMain->tabText(searchTab), "Suche");
    EXPECT_FALSE(ui->pgMain->isTabVisible(indexTab));
    EXPECT_TRUE(ui->pgMain->isTabVisible(searchTab));
    EXPECT_EQ(ui->tvHilfe->parentWidget(), ui->tabIndex);
    EXPECT_TRUE(ui->tabSuche->isAncestorOf(ui->edSuche));
    EXPECT_TRUE(ui->tabSuche->isAncestorOf(ui->spSuche));
    EXPECT_TRUE(ui->tabSuche->isAncestorOf(ui->lstSuche));
    EXPECT_EQ(ui->edSuche->size(), QSize(128, 23));
    EXPECT_EQ(ui->spHilfe->handleWidth(), 5);
    EXPECT_EQ(ui->spHilfe->widget(1), ui->html);
    EXPECT_EQ(ui->html->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_TRUE(ui->html->textInteractionFlags() & Qt::TextSelectableByMouse);

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(ui->Panel1->width(), 182);
    EXPECT_EQ(ui->Panel2->height(), 32);
    EXPECT_EQ(ui->Panel3->height(), 35);
    EXPECT_TRUE(ui->html->isVisible());
    EXPECT_FALSE(ui->htmlSuche->isVisible());
    EXPECT_TRUE(ui->stBar->isVisible());
    // Without contents the search tab is the one shown.
    EXPECT_EQ(ui->pgMain->currentWidget(), ui->tabSuche);
}

TEST_F(HelpWindow, ShowsPagesWithTheirPicturesAndStyleSheet) {
    QStringList requested;
    auto serve = ui->html->onRequest;
    ui->html->onRequest = [&](const QString &name) {
        requested << name;
        return serve(name);
    };
    showStart();
    ui->html->grab(); // the view asks for pictures when it lays the page out
    EXPECT_EQ(ui->html->documentTitle(), "Start");
    EXPECT_TRUE(shownText(*window, *ui).startsWith("Start page"));
    EXPECT_TRUE(requested.contains("style.css"));
    EXPECT_TRUE(requested.contains("dot.png"));
    EXPECT_TRUE(requested.contains("gone.png"));
    // The style sheet and the picture arrived: the paragraph has the sheet's colour and the picture its size.
    const QTextBlock first = ui->html->document()->begin();
    EXPECT_EQ(first.charFormat().foreground().color(), QColor("#123456"));
    const QImage dot =
        ui->html->document()->resource(QTextDocument::ImageResource, QUrl("dot.png")).value<QImage>();
    EXPECT_EQ(dot.size(), QSize(3, 2));
    EXPECT_EQ(ui->stBar->currentMessage(), "Data not found: gone.png");
}

TEST_F(HelpWindow, ClickedLinksArriveAsWritten) {
    showStart();
    click("second");
    EXPECT_EQ(ui->html->documentTitle(), "Zwei");
    EXPECT_EQ(window->navigator().backList(), (QStringList{"Index.htm", "Second.htm"}));
    EXPECT_TRUE(ui->spBack->isEnabled());
    EXPECT_FALSE(ui->spFwd->isEnabled());

    QTest::mouseClick(ui->spBack, Qt::LeftButton);
    EXPECT_EQ(ui->html->documentTitle(), "Start");
    EXPECT_FALSE(ui->spBack->isEnabled());
    EXPECT_TRUE(ui->spFwd->isEnabled());
    QTest::mouseClick(ui->spFwd, Qt::LeftButton);
    EXPECT_EQ(ui->html->documentTitle(), "Zwei");
    QTest::mouseClick(ui->spBack, Qt::LeftButton);

    click("webpage");
    EXPECT_EQ(opened, QStringList{"https://example.org/Path?a=b#c"});
    EXPECT_EQ(ui->html->documentTitle(), "Start");
    EXPECT_FALSE(ui->spFwd->isEnabled());

    click("capitals");
    EXPECT_EQ(opened.size(), 1);
    EXPECT_EQ(ui->stBar->currentMessage(), "Side not found: HTTPS://Example.org/X");
    EXPECT_EQ(ui->html->documentTitle(), "Start");
}

TEST_F(HelpWindow, AnAnchorScrollsThePage) {
    showStart();
    EXPECT_EQ(ui->html->verticalScrollBar()->value(), 0);
    click("longpage");
    EXPECT_EQ(ui->html->documentTitle(), "Lang");
    EXPECT_EQ(window->navigator().backList().last(), "Long.htm");
    EXPECT_GT(ui->html->verticalScrollBar()->value(), 0);
}

TEST_F(HelpWindow, ControlCCopiesTheSelectedText) {
    showStart();
    ui->html->setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    ASSERT_TRUE(ui->html->hasFocus());
    QGuiApplication::clipboard()->setText("before");

    QTest::keyRelease(ui->html, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

    QTextCursor cursor = ui->html->document()->find("Start page");
    ui->html->setTextCursor(cursor);
    QTest::keyRelease(ui->html, Qt::Key_C, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    QTest::keyRelease(ui->html, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Start page");

    // Not while another control has the focus.
    QGuiApplication::clipboard()->setText("before");
    ui->edSuche->setFocus();
    QTest::keyRelease(ui->edSuche, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(HelpWindow, ThePanelAndThePageViewReachDownToAStatusBarOfOneLine) {
    for (const QSize size : {designedSize, QSize(1270, 890)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        window->resize(size);
        showStart();
        QApplication::processEvents();
        ASSERT_EQ(window->size(), size);
        const QRect bar = inWindow(ui->stBar);
        EXPECT_EQ(bar, QRect(0, size.height() - bar.height(), size.width(), bar.height()));
        EXPECT_GE(bar.height(), ui->stBar->fontMetrics().height());
        EXPECT_LT(bar.height(), 2 * ui->stBar->fontMetrics().height());
        EXPECT_EQ(inWindow(ui->Panel1), QRect(0, 0, 182, bar.top()));
        EXPECT_EQ(inWindow(ui->html), QRect(187, 0, size.width() - 187, bar.top()));
    }
}

TEST_F(HelpWindow, ClosingHidesAndShowingKeepsTheWindowOnScreen) {
    showStart();
    click("second");
    // Refused and hidden: even as the last window on screen it does not end the program.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(lastClosed.count(), 0);
    EXPECT_EQ(frmHilfe, window.get());
    window->show();
    EXPECT_EQ(ui->html->documentTitle(), "Zwei");
    EXPECT_EQ(window->navigator().backList(), (QStringList{"Index.htm", "Second.htm"}));
    window->hide();

    window->move(-40, 30);
    window->show();
    EXPECT_EQ(window->pos(), QPoint(0, 30));
    window->hide();
    window->move(50, -20);
    window->show();
    EXPECT_EQ(window->pos(), QPoint(50, 0));
}

// ---------------------------------------------------------------------------------------------------------
// With the main window and the manual built into the program.

class HelpFromMainWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        MonitorOptions options;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        main = std::make_unique<TfrmMain>(dir.filePath("none.ini"), options);
        main->core().setFetcher([this](const HttpRequest &) {
            ++fetches;
            return HttpResult{true, 200, "198.51.100.4", {}, {}};
        });
        QObject::connect(&main->core(), &Monitor::pollEnded, main.get(), [this] { ++polls; });
        main->show();
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
        // The first poll runs on the monitor's thread; its line comes before anything a test does.
        ASSERT_TRUE(test::waitFor([this] { return polls == 1; }));
    }
    void TearDown() override {
        main.reset();
        EXPECT_EQ(frmHilfe, nullptr);
    }

    QTemporaryDir dir;
    test::FakeClock clock;
    std::unique_ptr<TfrmMain> main;
    std::atomic<int> fetches{0};
    int polls = 0; // ended, as the window has heard
};

TEST_F(HelpFromMainWindow, F1AndTheHelpButtonShowTheStartPage) {
    EXPECT_EQ(frmHilfe, nullptr);
    main->move(400, 300);
    QTest::keyClick(main.get(), Qt::Key_F1);
    ASSERT_NE(frmHilfe, nullptr);
    TfrmHilfe *help = frmHilfe;
    Ui::TfrmHilfe &ui = help->form();
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(ui.html->documentTitle(), "Inhaltsverzeichnis");
    EXPECT_EQ(help->navigator().backList(), QStringList{"Index.htm"});
    EXPECT_EQ(ui.stBar->currentMessage(), "Index.htm");
    // Centred on the main window, give or take the frame the window gets only when first shown.
    EXPECT_LE((help->frameGeometry().center() - main->frameGeometry().center()).manhattanLength(), 6);

    help->navigator().htmlHotSpotClick("INIFile.htm");
    EXPECT_EQ(ui.html->documentTitle().isEmpty(), false);
    EXPECT_NE(ui.html->documentTitle(), "Inhaltsverzeichnis");
    help->close();
    EXPECT_FALSE(help->isVisible());

    QTest::mouseClick(main->form().spHilfe, Qt::LeftButton);
    EXPECT_EQ(frmHilfe, help);
    EXPECT_TRUE(help->isVisible());
    EXPECT_EQ(ui.html->documentTitle(), "Inhaltsverzeichnis");
    EXPECT_EQ(help->navigator().backList(), (QStringList{"Index.htm", "INIFile.htm", "Index.htm"}));

    // Asked again with the start page on display: no second entry.
    main->spHilfeClick();
    EXPECT_EQ(help->navigator().backList(), (QStringList{"Index.htm", "INIFile.htm", "Index.htm"}));
    EXPECT_TRUE(ui.spBack->isEnabled());
}

// Choosing the "Suche" tab puts the keyboard in the search field: typing goes there at once.
TEST_F(HelpFromMainWindow, ChoosingTheSearchTabPutsTheKeysInTheSearchField) {
    main->spHilfeClick();
    TfrmHilfe *help = frmHilfe;
    ASSERT_NE(help, nullptr);
    Ui::TfrmHilfe &ui = help->form();
    help->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    ASSERT_EQ(ui.pgMain->currentWidget(), ui.tabIndex) << "the manual has its contents";
    QTabBar *tabs = ui.pgMain->tabBar();
    for (int round = 0; round < 2; ++round) {
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(ui.pgMain->indexOf(ui.tabSuche)).center());
        ASSERT_EQ(ui.pgMain->currentWidget(), ui.tabSuche);
        EXPECT_EQ(QApplication::focusWidget(), ui.edSuche) << "round " << round;
        ui.edSuche->clear();
        QTest::keyClicks(QApplication::focusWidget(), "Telegram");
        EXPECT_EQ(ui.edSuche->text(), "Telegram");
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(ui.pgMain->indexOf(ui.tabIndex)).center());
        ASSERT_EQ(ui.pgMain->currentWidget(), ui.tabIndex);
    }
}

TEST_F(HelpFromMainWindow, ComponentLinksPressMainWindowButtons) {
    main->spHilfeClick();
    TfrmHilfe *help = frmHilfe;
    ASSERT_NE(help, nullptr);
    const int before = fetches;
    help->navigator().htmlHotSpotClick("spStart()");
    ASSERT_TRUE(test::waitFor([&] { return polls == 2; }));
    EXPECT_EQ(fetches, before + 1);
    help->navigator().htmlHotSpotClick("SPSTART()");
    ASSERT_TRUE(test::waitFor([&] { return polls == 3; }));
    EXPECT_EQ(fetches, before + 2);
    EXPECT_EQ(main->form().edLastDat->text(), "198.51.100.4");

    // A menu item: the activity log's "copy all lines".
    QGuiApplication::clipboard()->setText("before");
    help->navigator().htmlHotSpotClick("mnZA()");
    EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("198.51.100.4"));

    // Names that are no button or menu item, or nothing at all, do nothing.
    const QStringList lines = main->logLines();
    for (const char *target : {"Label1()", "lstLog()", "nothing()", "TfrmMain()"})
        help->navigator().htmlHotSpotClick(target);
    EXPECT_EQ(fetches, before + 2);
    EXPECT_EQ(main->logLines(), lines);
    EXPECT_EQ(help->navigator().backList(), QStringList{"Index.htm"});
}

// The real event loop, as the program runs it: it ends when the main window closes, and only then.
TEST_F(HelpFromMainWindow, ClosingTheMainWindowEndsTheProgramWhateverTheHelpWindowDoes) {
    enum HelpState { Open, Minimised, Closed };
    for (const HelpState state : {Open, Minimised, Closed}) {
        SCOPED_TRACE(state);
        main->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
        QTest::mouseClick(main->form().spHilfe, Qt::LeftButton);
        TfrmHilfe *help = frmHilfe;
        ASSERT_NE(help, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(help));
        if (state == Minimised)
            help->showMinimized();
        if (state == Closed)
            help->close();
        QTimer::singleShot(0, main.get(), [this] { main->close(); });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
        watchdog.start(10000);
        EXPECT_EQ(QCoreApplication::exec(), 0) << "the event loop went on without the main window";
        EXPECT_FALSE(main->isVisible());
    }
    // What follows the loop at the program's end: the main window goes, and the help window with it.
    main.reset();
    EXPECT_EQ(frmHilfe, nullptr);
}

TEST_F(HelpFromMainWindow, AHelpRequestBringsAMinimisedHelpWindowBackAsTheUserLeftIt) {
    QTest::keyClick(main.get(), Qt::Key_F1);
    TfrmHilfe *help = frmHilfe;
    ASSERT_NE(help, nullptr);
    Ui::TfrmHilfe &ui = help->form();
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    EXPECT_EQ(ui.pgMain->currentWidget(), ui.tabIndex);
    ui.pgMain->setCurrentWidget(ui.tabSuche);
    ui.edSuche->setText("Telegram");

    // Minimised and restored by the user: the tab stays.
    help->setWindowState(Qt::WindowMinimized);
    ASSERT_TRUE(help->isMinimized());
    help->setWindowState(Qt::WindowNoState);
    EXPECT_EQ(ui.pgMain->currentWidget(), ui.tabSuche);

    // Minimised, then F1 in the main window: the window comes back in front, on the start page, with the
    // search the user left.
    help->navigator().htmlHotSpotClick("INIFile.htm");
    help->setWindowState(Qt::WindowMinimized);
    main->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(main.get()));
    QTest::keyClick(main.get(), Qt::Key_F1);
    EXPECT_FALSE(help->isMinimized());
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(QTest::qWaitForWindowActive(help));
    EXPECT_EQ(ui.html->documentTitle(), "Inhaltsverzeichnis");
    EXPECT_EQ(ui.pgMain->currentWidget(), ui.tabSuche);
    EXPECT_EQ(ui.edSuche->text(), "Telegram");

    // Maximised before it was minimised: maximised again.
    help->setWindowState(Qt::WindowMaximized);
    help->setWindowState(Qt::WindowMaximized | Qt::WindowMinimized);
    QTest::mouseClick(main->form().spHilfe, Qt::LeftButton);
    EXPECT_EQ(help->windowState() & ~Qt::WindowActive, Qt::WindowMaximized);
}

// A click on the download link, the real save dialog, its overwrite question answered yes: the write fails,
// the user's file stays, and the failure is an "E: " line in the activity log.
TEST_F(HelpFromMainWindow, ASaveThatCannotBeWrittenKeepsTheUsersFileAndSaysSo) {
    enum Obstacle { RefusingFolder, FullDisk };
    for (const Obstacle obstacle : {RefusingFolder, FullDisk}) {
        SCOPED_TRACE(obstacle);
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString target = folder.filePath("sybdb.zip");
        {
            QFile old(target);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("the user's own file");
        }
        main->spHilfeClick();
        TfrmHilfe *help = frmHilfe;
        ASSERT_NE(help, nullptr);
        Ui::TfrmHilfe &ui = help->form();
        help->navigator().htmlHotSpotClick("Ini_DB.htm");
        const int linesBefore = main->logLines().size();

        std::optional<test::RefusingFolder> refusing;
        std::optional<test::FileSizeLimit> limit;
        if (obstacle == RefusingFolder) {
            refusing.emplace(folder.path());
            if (!refusing->refuses()) {
                std::cout << "[ SKIPPED  ] this system lets the tests write into any folder\n";
                continue;
            }
        }
        QString question;
        onNextDialog<QFileDialog>([&](QFileDialog *dialog) {
            onNextDialog<QMessageBox>([&](QMessageBox *box) {
                question = box->text();
                box->button(QMessageBox::Yes)->click();
            });
            dialog->findChild<QLineEdit *>("fileNameEdit")->setText(target);
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        });
        if (obstacle == FullDisk)
            limit.emplace(4096);
        clickLink(*ui.html, "sybdb.zip");
        limit.reset();
        refusing.reset();

        EXPECT_TRUE(question.contains("sybdb.zip")) << question.toStdString();
        // The error line is the monitor's, which comes back from its thread.
        EXPECT_TRUE(test::waitFor([&] { return main->logLines().size() > linesBefore; }));
        const QStringList lines = main->logLines().mid(linesBefore);
        ASSERT_EQ(lines.size(), 1) << lines.join('|').toStdString();
        const QString start = obstacle == FullDisk ? "E: Cannot write " : "E: Cannot create ";
        EXPECT_TRUE(lines[0].startsWith(start + target + ": ")) << lines[0].toStdString();
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), "the user's own file");
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"sybdb.zip"});
    }
}

// Qt's own dialogs in the window's language, and a name in a folder that is not there is refused.
TEST_F(HelpFromMainWindow, TheSaveDialogSpeaksGermanAndInsistsOnAnExistingFolder) {
    main->spHilfeClick();
    TfrmHilfe *help = frmHilfe;
    ASSERT_NE(help, nullptr);
    help->navigator().htmlHotSpotClick("Ini_DB.htm");
    const QStringList lines = main->logLines();
    const QString missing = dir.filePath("no/such/folder");

    QString title, saveButton, warning, question;
    bool openAfterWarning = false;
    onNextDialog<QFileDialog>([&](QFileDialog *dialog) {
        title = dialog->windowTitle();
        QPushButton *save = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save);
        saveButton = save->text();
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            warning = box->text();
            box->accept();
        });
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(missing + "/sybdb.zip");
        save->click();
        openAfterWarning = dialog->isVisible();
        // The overwrite question, answered no: the dialog stays for another name; then cancelled.
        QFile existing(dir.filePath("sybdb.zip"));
        existing.open(QIODevice::WriteOnly);
        existing.close();
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            question = box->text();
            box->button(QMessageBox::No)->click();
        });
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(existing.fileName());
        save->click();
        dialog->reject();
    });
    clickLink(*help->form().html, "sybdb.zip");

    EXPECT_EQ(title, "Speichern unter");
    EXPECT_EQ(saveButton.remove('&'), "Speichern");
    EXPECT_TRUE(openAfterWarning);
    EXPECT_TRUE(warning.startsWith(missing + "\n")) << warning.toStdString();
    EXPECT_TRUE(warning.contains("Verzeichnis")) << warning.toStdString();
    EXPECT_EQ(question,
              QStringLiteral("Die Datei sybdb.zip existiert bereits.\nSoll sie überschrieben werden?"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("no")));
    EXPECT_EQ(QFileInfo(dir.filePath("sybdb.zip")).size(), 0);
    EXPECT_EQ(main->logLines(), lines);
}

TEST_F(HelpFromMainWindow, TheManualsPictureOfTheMainWindowIsDrawnFromTheForm) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    const QImage picture = QImage::fromData(archive.extract("Wanlog.png"), "PNG");
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.size(), main->size());
}

// ---------------------------------------------------------------------------------------------------------
// The manual itself.

struct Link {
    QString page;
    QString kind;
    QString target;
};

QList<Link> linksOf(const QString &page, const QString &html) {
    static const QRegularExpression attribute(
        QStringLiteral("<(a|img|link)\\b[^>]*?\\b(href|src)\\s*=\\s*\"([^\"]*)\""),
        QRegularExpression::CaseInsensitiveOption);
    QList<Link> links;
    for (auto it = attribute.globalMatch(html); it.hasNext();) {
        const auto match = it.next();
        links.append({page, match.captured(1).toLower(), match.captured(3)});
    }
    return links;
}

bool hasAnchor(const QString &html, const QString &name) {
    const QRegularExpression anchor(
        QStringLiteral("\\b(name|id)\\s*=\\s*\"%1\"").arg(QRegularExpression::escape(name)),
        QRegularExpression::CaseInsensitiveOption);
    return anchor.match(html).hasMatch();
}

const Language kLanguages[] = {Language::German, Language::English};

// Both manuals; a link between English pages leads to an English page, not to the German one in its place.
TEST(Manual, EveryLinkPictureAndStyleSheetResolvesInsideTheArchive) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    ASSERT_GT(archive.count(), 0);
    for (const Language language : kLanguages) {
        SCOPED_TRACE(languageCode(language).toStdString());
        const HelpManual manual(archive, language);
        QStringList pages;
        for (int i = 0; i < manual.count(); ++i) {
            if (manual.name(i).endsWith(".htm"))
                pages << manual.name(i);
        }
        ASSERT_EQ(pages.size(), 10);

        int checked = 0;
        const QStringList components{"spStart", "spHilfe", "mnZ1", "mnZA"};
        for (const QString &page : pages) {
            const QString html = QString::fromUtf8(manual.extract(page));
            const QList<Link> links = linksOf(page, html);
            EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](const Link &l) {
                return l.target == "main.css";
            })) << page.toStdString();
            EXPECT_TRUE(std::any_of(links.begin(), links.end(), [](const Link &l) {
                return l.target == "logo.png";
            })) << page.toStdString();
            for (const Link &link : links) {
                const std::string where = (link.page + ": " + link.target).toStdString();
                ++checked;
                if (link.target.startsWith("https://") || link.target.startsWith("http://")) {
                    EXPECT_EQ(link.kind, "a") << where;
                    continue;
                }
                if (link.target.endsWith("()")) {
                    EXPECT_TRUE(components.contains(link.target.chopped(2), Qt::CaseInsensitive)) << where;
                    continue;
                }
                const qsizetype hash = link.target.indexOf('#');
                const QString path = hash < 0 ? link.target : link.target.left(hash);
                EXPECT_FALSE(path.contains('/') || path.contains('\\')) << where;
                const QString holder = path.isEmpty() ? page : path;
                const QByteArray entry = manual.extract(holder);
                EXPECT_FALSE(entry.isEmpty()) << where;
                if (holder.endsWith(".htm")) {
                    EXPECT_FALSE(archive.extract(manual.folder() + holder).isEmpty()) << where;
                }
                if (hash >= 0) {
                    EXPECT_TRUE(hasAnchor(QString::fromUtf8(entry), link.target.mid(hash + 1))) << where;
                }
            }
        }
        EXPECT_GT(checked, 50);
    }
}

TEST(Manual, EveryPageLoadsWithoutAMissingPartAndAllButTheApacheTextHaveATitle) {
    const QByteArray bytes = helpArchiveBytes();
    for (const Language language : kLanguages) {
        SCOPED_TRACE(languageCode(language).toStdString());
        TfrmHilfe window(bytes, language);
        Ui::TfrmHilfe &ui = window.form();
        window.show();
        QStringList requested;
        auto serve = ui.html->onRequest;
        ui.html->onRequest = [&](const QString &name) {
            requested << name;
            return serve(name);
        };
        const HelpManual &manual = window.navigator().manual();
        for (int i = 0; i < manual.count(); ++i) {
            const QString page = manual.name(i);
            if (!page.endsWith(".htm"))
                continue;
            requested.clear();
            window.navigator().setCurrentFolder({});
            window.LoadPage(page, true);
            ui.html->grab();
            EXPECT_EQ(ui.stBar->currentMessage(), page) << page.toStdString();
            EXPECT_TRUE(requested.contains("main.css")) << page.toStdString();
            EXPECT_TRUE(requested.contains("logo.png")) << page.toStdString();
            const QString title = ui.html->documentTitle();
            if (page == "Copyright_Apache.htm") {
                EXPECT_EQ(title, "") << page.toStdString();
                EXPECT_TRUE(ui.html->toPlainText().contains("Apache License"));
            } else {
                EXPECT_FALSE(title.trimmed().isEmpty()) << page.toStdString();
            }
        }
        window.LoadPage("Allgem.htm", true);
        ui.html->grab();
        EXPECT_TRUE(requested.contains("Wanlog.png"));
        EXPECT_EQ(ui.stBar->currentMessage(), "Allgem.htm");
    }
}

// Every page as a user sees it in the window at its designed size: nothing to scroll sideways, no word
// broken across lines, pictures within the view.
TEST(Manual, EveryPageFitsThePageViewAtTheDesignedSize) {
    const QByteArray bytes = helpArchiveBytes();
    for (const Language language : kLanguages) {
        SCOPED_TRACE(languageCode(language).toStdString());
        TfrmHilfe window(bytes, language);
        Ui::TfrmHilfe &ui = window.form();
        window.resize(designedSize);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(ui.html->width(), designedSize.width() - 182 - 5);
        QTextDocument &document = *ui.html->document();
        const HelpManual &manual = window.navigator().manual();
        // The licence, which both manuals share.
        QStringList shown{"LICENSE.md"};
        for (int i = 0; i < manual.count(); ++i) {
            if (manual.name(i).endsWith(".htm"))
                shown << manual.name(i);
        }
        int pages = 0;
        for (const QString &page : shown) {
            ++pages;
            SCOPED_TRACE(page.toStdString());
            window.navigator().setCurrentFolder({});
            window.LoadPage(page, true);
            ui.html->grab();
            QApplication::processEvents();
            const int room = ui.html->viewport()->width();
            EXPECT_EQ(ui.html->horizontalScrollBar()->maximum(), 0);
            EXPECT_LE(document.size().width(), room);
            EXPECT_EQ(brokenWords(document), QStringList{});
            const QMap<QString, QSizeF> pictures = pictureSizes(document);
            for (auto it = pictures.begin(); it != pictures.end(); ++it)
                EXPECT_LE(it->width(), room - 2 * document.documentMargin()) << it.key().toStdString();
        }
        EXPECT_EQ(pages, 11);
        if (language == Language::English)
            continue;

        // The main window's picture is scaled down to the view without distortion, and shown at its own size
        // where the window gives it room.
        window.LoadPage("Allgem.htm", true);
        ui.html->grab();
        const QImage natural = QImage::fromData(manual.extract("Wanlog.png"));
        const QSizeF fitted = pictureSizes(document).value("Wanlog.png");
        EXPECT_LT(fitted.width(), natural.width());
        EXPECT_NEAR(fitted.height() / fitted.width(), double(natural.height()) / natural.width(), 0.01);
        window.resize(1270, 890);
        QApplication::processEvents();
        EXPECT_EQ(pictureSizes(document).value("Wanlog.png"), QSizeF(natural.size()));
        EXPECT_EQ(pictureSizes(document).value("logo.png"), QSizeF(240, 56));
    }
}

TEST(Manual, TheLicenceShowsWithItsParagraphs) {
    const QByteArray bytes = helpArchiveBytes();
    for (const Language language : kLanguages) {
        SCOPED_TRACE(languageCode(language).toStdString());
        TfrmHilfe window(bytes, language);
        Ui::TfrmHilfe &ui = window.form();
        window.resize(designedSize);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.LoadPage("Copyright.htm", true);
        clickLink(*ui.html, "LICENSE.md");
        EXPECT_EQ(ui.stBar->currentMessage(), "LICENSE.md");
        EXPECT_EQ(window.navigator().backList(), (QStringList{"Copyright.htm", "LICENSE.md"}));

        QStringList expected;
        for (const QString &paragraph : QString::fromUtf8(window.navigator().archive().extract("LICENSE.md"))
                                            .split("\n\n", Qt::SkipEmptyParts))
            expected << paragraph.simplified();
        QStringList shown;
        for (QTextBlock block = ui.html->document()->begin(); block.isValid(); block = block.next()) {
            if (!block.text().trimmed().isEmpty())
                shown << block.text().simplified();
        }
        EXPECT_GE(expected.size(), 4);
        EXPECT_EQ(shown, expected);
    }
}

TEST(Manual, NoPageLinksToTheApacheText) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    for (int i = 0; i < archive.count(); ++i) {
        const QString name = archive.name(i);
        if (name.endsWith(".htm") || name.endsWith(".hhc")) {
            EXPECT_FALSE(archive.extract(name).contains("Copyright_Apache.htm")) << name.toStdString();
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The window while the first poll waits on an endpoint that takes the connection and never answers: the
// person can still open the manual, and closing the window ends the program soon, not after the request's
// 90 seconds.

TEST(WindowWhilePolling, HelpOpensAndCloseEndsThoughTheEndpointNeverAnswers) {
    test::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ini(dir.filePath("w.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Link]\nA=http://127.0.0.1:" + QByteArray::number(silent.port()) + "/ip\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    auto main = std::make_unique<TfrmMain>(ini.fileName(), options);
    bool polling = false;
    bool pollEnded = false;
    QObject::connect(&main->core(), &Monitor::pollStarted, main.get(), [&] { polling = true; });
    QObject::connect(&main->core(), &Monitor::pollEnded, main.get(), [&] { pollEnded = true; });
    main->show();
    ASSERT_TRUE(test::waitFor([&] { return polling; })) << "the first poll never began";
    QTest::qWait(500); // the request is connected and waits for its answer

    QElapsedTimer elapsed;
    elapsed.start();
    QTest::keyClick(main.get(), Qt::Key_F1);
    ASSERT_TRUE(test::waitFor([] { return frmHilfe != nullptr && frmHilfe->isVisible(); }, 3000))
        << "no help window while the poll waits";
    EXPECT_LT(elapsed.elapsed(), 3000);
    EXPECT_FALSE(pollEnded) << "the endpoint answered after all: the test shows nothing";

    // The person closes the main window: the event loop ends, and so does the window with its monitor.
    elapsed.restart();
    QTimer::singleShot(0, main.get(), &QWidget::close);
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0) << "closing the main window did not end the event loop";
    main.reset();
    EXPECT_LT(elapsed.elapsed(), 5000) << "the close waited for the request";
    EXPECT_EQ(frmHilfe, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// The manual the program shows is the one the environment chose when it started. The process reads its
// choice once, so each environment gets a run of this program of its own, in which F1 on the main window
// opens the manual as the program does.

TEST_F(HelpFromMainWindow, DISABLED_ChildShowsTheManualItsEnvironmentChose) {
    QTest::keyClick(main.get(), Qt::Key_F1);
    ASSERT_NE(frmHilfe, nullptr);
    Ui::TfrmHilfe &ui = frmHilfe->form();
    ASSERT_GT(ui.tvHilfe->topLevelItemCount(), 0);
    std::cout << "manual=" << frmHilfe->navigator().manual().folder().toStdString()
              << "|title=" << ui.html->documentTitle().toStdString()
              << "|node=" << ui.tvHilfe->topLevelItem(0)->text(0).toStdString() << std::endl;
    frmHilfe->close();
}

TEST(ManualLanguage, TheEnvironmentChoosesTheManual) {
    const QByteArray bytes = helpArchiveBytes();
    const HelpArchive archive(bytes);
    QTextDocument englishStart;
    englishStart.setHtml(QString::fromUtf8(archive.extract("en/Index.htm")));
    const QString englishTitle = englishStart.metaInformation(QTextDocument::DocumentTitle);
    EXPECT_FALSE(englishTitle.isEmpty()) << "no English start page";
    PageList pages;
    const QString englishNode = ReadContents(HelpManual(archive, Language::English), pages).value(0).caption;
    EXPECT_FALSE(englishNode.isEmpty()) << "no English contents";

    const struct {
        const char *lang;
        QString expected;
    } cases[] = {
        {"de_DE.UTF-8", "manual=|title=Inhaltsverzeichnis|node=Inhaltsverzeichnis"},
        {"C", "manual=|title=Inhaltsverzeichnis|node=Inhaltsverzeichnis"},
        {"en_US.UTF-8", "manual=en/|title=" + englishTitle + "|node=" + englishNode},
    };
    for (const auto &c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            environment.remove(QString::fromLatin1(name));
        environment.insert("LANG", c.lang);
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess child;
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_also_run_disabled_tests",
                     "--gtest_filter=HelpFromMainWindow.DISABLED_ChildShowsTheManualItsEnvironmentChose"});
        ASSERT_TRUE(child.waitForFinished(120000)) << c.lang;
        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        EXPECT_EQ(child.exitCode(), 0) << c.lang << "\n" << output.toStdString();
        static const QRegularExpression line(QStringLiteral("^manual=.*$"),
                                             QRegularExpression::MultilineOption);
        EXPECT_EQ(line.match(output).captured(0), c.expected) << c.lang;
    }
}
