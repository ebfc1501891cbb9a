// What the windows put on a real screen: an X server with a window manager (tests/support/x_desktop.h),
// the program's own windows on it, and the screen's pixels read back from the X server in one piece, as a
// person sees them. A window that does not paint after it was covered and raised again shows the screen's
// black or the covering window's remains there, not what it draws itself.
#include "gui/help_window.h"
#include "gui/main_window.h"
#include "tests/support/dialogs.h"
#include "tests/support/fake_clock.h"
#include "tests/support/for_all_tests.h"
#include "tests/support/help_resources.h"
#include "tests/support/wait.h"
#include "tests/support/x_desktop.h"
#include "ui_help_window.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ostream>

using namespace wanlog;

QT_BEGIN_NAMESPACE
inline void PrintTo(const QPoint &point, std::ostream *out) {
    *out << '(' << point.x() << ", " << point.y() << ')';
}
QT_END_NAMESPACE

namespace {

const test::ForAllTests<test::HelpResources> helpResources;

// Generous: on an idle machine the screen is right within a few milliseconds.
constexpr int kLimitMs = 15000;
// A pixel counts as wrong when a colour channel is further off than this; a share of wrong pixels below
// kMostWrong is the text cursor's blink, not a window that did not paint.
constexpr int kChannelTolerance = 24;
constexpr double kMostWrong = 0.02;

// The screen's pixels in a rectangle of global coordinates: the X server's own picture of the whole screen
// (the root window with all windows on it), read in one request.
QImage screenPixels(const QRect &area) {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

QRect clientArea(const QWidget &window) {
    return QRect(window.mapToGlobal(QPoint(0, 0)), window.size());
}

struct Comparison {
    double wrong = 1; // share of the compared pixels that differ from what the window draws
    double black = 0; // share of the compared pixels that are black on the screen
    QImage shown;
    QImage drawn;
};

// Compares the screen over the window's client area with what the window draws (its own rendering of
// itself), leaving out `covered`, the part of the screen (global coordinates) other windows lie over.
Comparison compare(QWidget &window, const QRegion &covered = {}) {
    Comparison c;
    const QRect area = clientArea(window);
    c.shown = screenPixels(area);
    c.drawn = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (c.shown.size() != area.size() || c.drawn.size() != area.size())
        return c;
    const QRegion skip = covered.translated(-area.topLeft());
    int compared = 0, wrong = 0, black = 0;
    for (int y = 0; y < area.height(); ++y) {
        const auto *shown = reinterpret_cast<const QRgb *>(c.shown.constScanLine(y));
        const auto *drawn = reinterpret_cast<const QRgb *>(c.drawn.constScanLine(y));
        for (int x = 0; x < area.width(); ++x) {
            if (skip.contains(QPoint(x, y)))
                continue;
            ++compared;
            const QRgb s = shown[x], d = drawn[x];
            if (std::max({std::abs(qRed(s) - qRed(d)), std::abs(qGreen(s) - qGreen(d)),
                          std::abs(qBlue(s) - qBlue(d))}) > kChannelTolerance)
                ++wrong;
            if ((s & 0xffffff) == 0)
                ++black;
        }
    }
    if (compared > 0) {
        c.wrong = double(wrong) / compared;
        c.black = double(black) / compared;
    }
    return c;
}

// Waits until the screen shows what the window draws. On a failure the two pictures are kept for a person
// to look at, and the message names them.
testing::AssertionResult showsWhatItDraws(QWidget &window, const QString &name, const QRegion &covered = {}) {
    Comparison last;
    if (test::waitFor([&] { return (last = compare(window, covered)).wrong < kMostWrong; }, kLimitMs))
        return testing::AssertionSuccess();
    const QString folder = QDir::temp().filePath(QStringLiteral("wanlog-test-window-screen"));
    QDir().mkpath(folder);
    const QString shown = QStringLiteral("%1/%2-screen.png").arg(folder, name);
    const QString drawn = QStringLiteral("%1/%2-drawn.png").arg(folder, name);
    last.shown.save(shown);
    last.drawn.save(drawn);
    return testing::AssertionFailure()
           << name.toStdString() << ": " << int(last.wrong * 100)
           << " % of the pixels on the screen differ from "
           << "what the window draws (" << int(last.black * 100)
           << " % black); the screen: " << shown.toStdString() << ", the window: " << drawn.toStdString();
}

// Where the window manager has put the window's frame, as the X server says: the window's own place and the
// frame's extent around it. (The widget's frameGeometry() may still hold the frame from before a hide.)
QRect frameOf(const QWidget &window) {
    return window.windowHandle() ? window.windowHandle()->frameGeometry() : QRect();
}

// Shown, placed by the window manager and framed: its frame is known.
bool framed(const QWidget &window) {
    return window.isVisible() && window.windowHandle() && window.windowHandle()->isExposed() &&
           !window.windowHandle()->frameMargins().isNull();
}

class WindowOnScreen : public testing::Test {
protected:
    void SetUp() override {
        test::XDesktop *desktop = test::desktop();
        if (!desktop || !desktop->ok()) {
            GTEST_SKIP() << "no X server with a window manager: "
                         << (desktop ? desktop->error().toStdString() : std::string("not started"));
        }
        ASSERT_TRUE(dir.isValid());
        MonitorOptions options;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        main = std::make_unique<TfrmMain>(dir.filePath("none.ini"), options);
        main->core().setFetcher([](const HttpRequest &) {
            return HttpResult{true, 200, "198.51.100.4", {}, {}};
        });
        QObject::connect(&main->core(), &Monitor::pollEnded, main.get(), [this] { ++polls; });
        main->move(mainPlace);
        main->show();
        ASSERT_TRUE(test::waitFor([this] { return framed(*main) && polls == 1; }, kLimitMs));
        ASSERT_TRUE(showsWhatItDraws(*main, "main-at-start"));
    }
    void TearDown() override { main.reset(); }

    // Opens the manual with F1, as a person does, and waits until it is on the screen.
    TfrmHilfe *openManual() {
        QTest::keyClick(main.get(), Qt::Key_F1);
        TfrmHilfe *help = frmHilfe;
        EXPECT_NE(help, nullptr);
        if (help) {
            EXPECT_TRUE(test::waitFor([help] { return framed(*help) && help->isActiveWindow(); }, kLimitMs));
        }
        return help;
    }

    // The main window brought to the front again, as a click on it does: the window manager raises and
    // activates it.
    void raiseMain() {
        main->raise();
        main->activateWindow();
        EXPECT_TRUE(test::waitFor([this] { return main->isActiveWindow(); }, kLimitMs));
    }

    QPoint mainPlace{300, 250};
    QTemporaryDir dir;
    test::FakeClock clock;
    std::unique_ptr<TfrmMain> main;
    std::atomic<int> polls{0};
};

TEST_F(WindowOnScreen, TheMainWindowPaintsWhenRaisedOverTheManual) {
    TfrmHilfe *help = openManual();
    ASSERT_NE(help, nullptr);
    ASSERT_TRUE(showsWhatItDraws(*help, "manual-over-main"));
    // Centred on the main window and larger, the manual covers all of it.
    ASSERT_TRUE(frameOf(*help).contains(frameOf(*main)));

    raiseMain();
    EXPECT_TRUE(showsWhatItDraws(*main, "main-raised"));
    EXPECT_TRUE(showsWhatItDraws(*help, "manual-behind-main", frameOf(*main)));
}

TEST_F(WindowOnScreen, WhatTheMovedMainWindowUncoversOfTheManualPaints) {
    TfrmHilfe *help = openManual();
    ASSERT_NE(help, nullptr);
    raiseMain();
    ASSERT_TRUE(showsWhatItDraws(*main, "main-raised"));

    const QRect before = frameOf(*main);
    main->windowHandle()->setFramePosition(before.topLeft() + QPoint(260, 180));
    ASSERT_TRUE(test::waitFor([&] { return frameOf(*main).topLeft() == before.topLeft() + QPoint(260, 180); },
                              kLimitMs));
    // Part of what the main window covered is the manual's again, the rest is bare screen.
    ASSERT_FALSE(QRegion(before).subtracted(frameOf(*main)).intersected(help->geometry()).isEmpty());
    EXPECT_TRUE(showsWhatItDraws(*help, "manual-uncovered", frameOf(*main)));
    EXPECT_TRUE(showsWhatItDraws(*main, "main-moved"));
}

TEST_F(WindowOnScreen, TheSaveDialogAndItsOverwriteQuestionPaint) {
    TfrmHilfe *help = openManual();
    ASSERT_NE(help, nullptr);
    help->navigator().htmlHotSpotClick("Ini_DB.htm");
    QFile existing(dir.filePath("sybdb.zip"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();

    testing::AssertionResult dialogShown = testing::AssertionFailure() << "no save dialog";
    testing::AssertionResult questionShown = testing::AssertionFailure() << "no overwrite question";
    test::onNextDialog<QFileDialog>([&](QFileDialog *dialog) {
        dialogShown = showsWhatItDraws(*dialog, "save-dialog");
        test::onNextDialog<QMessageBox>([&](QMessageBox *box) {
            questionShown = showsWhatItDraws(*box, "overwrite-question");
            box->button(QMessageBox::No)->click();
        });
        dialog->findChild<QLineEdit *>("fileNameEdit")->setText(existing.fileName());
        dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        dialog->reject();
    });
    test::clickLink(*help->form().html, "sybdb.zip");
    EXPECT_TRUE(dialogShown);
    EXPECT_TRUE(questionShown);
    EXPECT_EQ(QFileInfo(existing.fileName()).size(), 0);
}

// Where the manual's frame comes back after it was closed beyond the screen's top or left edge: the whole
// frame, title bar included, on the screen, and the edge it was not beyond kept.
TEST_F(WindowOnScreen, TheManualsFrameComesBackOnTheScreen) {
    TfrmHilfe *help = openManual();
    ASSERT_NE(help, nullptr);
    const QMargins frame(help->geometry().left() - frameOf(*help).left(),
                         help->geometry().top() - frameOf(*help).top(), 0, 0);
    ASSERT_GT(frame.top(), 0) << "the window manager gives the window a title bar";
    struct Case {
        QPoint closedAt; // the frame's corner when it was closed
        QPoint shownAt;  // and when it is shown again
    };
    for (const Case &c : {Case{{-100, -50}, {0, 0}}, Case{{-100, 200}, {0, 200}}, Case{{200, -50}, {200, 0}},
                          Case{{150, 120}, {150, 120}}}) {
        SCOPED_TRACE(testing::Message() << "closed at " << c.closedAt.x() << "," << c.closedAt.y());
        // Dragged there, as far as the window is concerned: the window manager moves the frame.
        help->windowHandle()->setFramePosition(c.closedAt);
        ASSERT_TRUE(test::waitFor([&] { return frameOf(*help).topLeft() == c.closedAt; }, kLimitMs))
            << "the window manager put the frame at " << frameOf(*help).x() << "," << frameOf(*help).y();
        help->close();
        ASSERT_TRUE(test::waitFor([&] { return !help->isVisible() && !help->windowHandle()->isExposed(); },
                                  kLimitMs));
        // F1 in the main window, once it has the keyboard again.
        raiseMain();
        QTest::keyClick(main.get(), Qt::Key_F1);
        ASSERT_EQ(frmHilfe, help);
        ASSERT_TRUE(test::waitFor([&] { return framed(*help); }, kLimitMs));
        EXPECT_EQ(frameOf(*help).topLeft(), c.shownAt);
        EXPECT_EQ(help->geometry().topLeft(), c.shownAt + QPoint(frame.left(), frame.top()));
    }
}

// The first request, with the main window in the screen's corner: the manual centred on it would begin
// beyond the edges, and begins at them.
TEST_F(WindowOnScreen, TheManualCentredOnAMainWindowInTheCornerStartsOnTheScreen) {
    main->move(0, 0);
    ASSERT_TRUE(test::waitFor([&] { return frameOf(*main).topLeft() == QPoint(0, 0); }, kLimitMs));
    TfrmHilfe *help = openManual();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(frameOf(*help).topLeft(), QPoint(0, 0));
    EXPECT_GT(help->geometry().top(), 0);
}

} // namespace
