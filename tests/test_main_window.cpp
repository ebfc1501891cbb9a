#include "common/version.h"
#include "common/worker.h"
#include "core/config_location.h"
#include "gui/main_window.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_server.h"
#include "tests/support/loopback.h"
#include "tests/support/mqtt_peer.h"
#include "tests/support/qt_print.h"
#include "tests/support/wait.h"
#include "ui_main_window.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDeadlineTimer>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>

using namespace wanlog;

namespace {

class MainWindow : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        MonitorOptions options;
        options.clock = &clock;
        options.dailyLogFolder = dir.path();
        window = std::make_unique<TfrmMain>(dir.filePath("none.ini"), options);
        window->core().setFetcher([this](const HttpRequest &) {
            ++fetches;
            const std::lock_guard lock(answerMutex);
            return HttpResult{!answer.isEmpty(), 200, answer, {}, {}};
        });
        ui = &window->form();
    }

    void setAnswer(const QByteArray &text) {
        const std::lock_guard lock(answerMutex);
        answer = text;
    }

    void addLines(const QStringList &entries) {
        for (const QString &e : entries)
            window->core().appendLine(e, LineLevel::Info);
    }
    QPoint entryCentre(int row) const { return ui->lstLog->visualItemRect(ui->lstLog->item(row)).center(); }

    QTemporaryDir dir;
    test::FakeClock clock;
    std::unique_ptr<TfrmMain> window;
    Ui::TfrmMain *ui = nullptr;
    std::mutex answerMutex;
    QByteArray answer;
    std::atomic<int> fetches{0};
};

// Runs `read` on the monitor's thread, where its timer lives, and returns what it returned.
template <class Read> auto onMonitorThread(TfrmMain &window, Read read) {
    decltype(read()) result{};
    QMetaObject::invokeMethod(
        &window.core(), [&] { result = read(); }, Qt::BlockingQueuedConnection);
    return result;
}

TEST_F(MainWindow, DesignedControls) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("ZAV UV odozed - Wanlog V") + QLatin1String(kVersion));
    EXPECT_EQ(window->size(), QSize(538, 240));
    EXPECT_EQ(ui->Label1->text(), "Letzte Abfrage:");
    EXPECT_EQ(ui->Label2->text(), "Letzte Antwort:");
    EXPECT_EQ(ui->Label3->text(), "Nächste:");
    for (QLabel *label : {ui->Label1, ui->Label2, ui->Label3, ui->lbLastTime, ui->lbNextTime})
        EXPECT_TRUE(label->font().bold()) << label->objectName().toStdString();
    EXPECT_EQ(ui->lbLastTime->text(), ".....");
    EXPECT_EQ(ui->lbNextTime->text(), ".....");
    EXPECT_TRUE(ui->edLastDat->text().isEmpty());
    EXPECT_FALSE(ui->edLastDat->isReadOnly());
    EXPECT_EQ(ui->spHilfe->text(), "?");
    EXPECT_TRUE(ui->spHilfe->font().bold());
    EXPECT_EQ(ui->spHilfe->toolTip(), "Hilfe");
    EXPECT_EQ(ui->spStart->text(), QString::fromUtf8("\u2B6E"));
    EXPECT_EQ(ui->spStart->toolTip(), "Abfragen");
    EXPECT_EQ(ui->mnZ1->text(), "Kopiere eine Zeile");
    EXPECT_EQ(ui->mnZA->text(), "Kopiere alle Zeilen");
    EXPECT_EQ(window->popupMenu().objectName(), "pop");
    EXPECT_FALSE(window->core().timer().isActive());
    EXPECT_EQ(window->core().timer().interval(), 15000);
}

TEST(MainWindowMqtt, ClosingTheWindowReleasesAWaitingConnection) {
    test::ScriptedBroker broker; // never answers the CONNECT
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ini(dir.filePath("wanlog.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[MQTT]\nHost=127.0.0.1\nPort=" + QByteArray::number(broker.port()) + "\nTopic=t\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    auto window = std::make_unique<TfrmMain>(ini.fileName(), options);
    window->core().setFetcher([](const HttpRequest &) { return HttpResult{true, 200, "192.0.2.8", {}, {}}; });
    window->show();
    QDeadlineTimer deadline(10000);
    while (broker.connections().isEmpty() || broker.connections()[0].packets.isEmpty()) {
        ASSERT_FALSE(deadline.hasExpired());
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    window->close();
    window.reset();
    const auto conn = broker.waitFor(0, [](const auto &c) { return c.ended; });
    ASSERT_EQ(conn.packets.size(), 2);
    EXPECT_EQ(conn.packets[0].header, 0x10);
    EXPECT_EQ(conn.packets[1].raw, QByteArray("\xE0\x00", 2));
}

// Closing the window while a poll waits for an endpoint that never answers: the request gives up, the
// monitor's thread ends, and nothing is left behind.
TEST(MainWindowStop, ClosingTheWindowGivesUpAWaitingPoll) {
    test::ScriptedHttpServer endpoint;
    test::ScriptedHttpServer::Reply silent = test::ScriptedHttpServer::Reply::text("192.0.2.12");
    silent.delayMs = 60000;
    endpoint.setDefault(silent);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ini(dir.filePath("wanlog.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Link]\nA=" + endpoint.url().toUtf8() + "\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    auto window = std::make_unique<TfrmMain>(ini.fileName(), options);
    window->show();
    ASSERT_TRUE(test::waitFor([&] { return endpoint.requestCount() == 1; }, 10000));
    window->close();
    window.reset();
    EXPECT_EQ(Worker::leftBehind(), 0) << "the close left the monitor's thread behind";
}

TEST_F(MainWindow, ButtonsKeepToTheRightEdge) {
    window->show();
    window->resize(800, 300);
    QApplication::processEvents();
    const int right = ui->Panel1->width() - (ui->spHilfe->x() + ui->spHilfe->width());
    EXPECT_EQ(right, 8);
    EXPECT_EQ(ui->spHilfe->x() - (ui->spStart->x() + ui->spStart->width()), 8);
    EXPECT_EQ(ui->Panel1->width() - (ui->edLastDat->x() + ui->edLastDat->width()), 8);
}

TEST_F(MainWindow, ShowRunsStartUpAndFirstPoll) {
    answer = "192.0.2.10";
    window->show();
    ASSERT_TRUE(test::waitFor([&] { return !window->logLines().isEmpty(); })) << "the first poll never ran";
    EXPECT_TRUE(window->core().timer().isActive());
    EXPECT_EQ(ui->edLastDat->text(), "192.0.2.10");
    EXPECT_EQ(ui->lbLastTime->text(), window->core().lastTimeCaptionText());
    EXPECT_NE(ui->lbNextTime->text(), ".....");
    EXPECT_EQ(window->logLines(), QStringList{ui->lbLastTime->text() + ": 192.0.2.10"});
}

// Started without any configuration file, the window says where it looked, once, after the start-up report.
TEST(MainWindowConfiguration, MissingFileIsOneLineAfterTheReport) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    test::FakeClock clock;
    const QByteArray savedXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.filePath("conf").toUtf8());
    const ConfigurationChoice choice = chooseConfiguration(false, {}, dir.filePath("wanlog"));
    ASSERT_FALSE(choice.searched.isEmpty()) << "a configuration file exists at " << choice.path.toStdString();
    MonitorOptions options;
    options.clock = &clock;
    options.dailyLogFolder = dir.path();
    options.sslAvailable = true;
    options.sslVersion = "OpenSSL 3.0.99 test";
    options.missingConfigurationLine = missingConfigurationLine(choice.searched);
    TfrmMain window(choice.path, options);
    std::atomic<int> fetches{0};
    window.core().setFetcher([&fetches](const HttpRequest &) {
        ++fetches;
        return HttpResult{true, 200, "192.0.2.10", {}, {}};
    });
    int polls = 0;
    QObject::connect(&window.core(), &Monitor::pollEnded, &window, [&polls] { ++polls; });
    window.show();
    ASSERT_TRUE(test::waitFor([&] { return polls == 1; })) << "the first poll never ran";
    const QString line =
        "INI: Keine Datei gefunden, gesucht: " + dir.filePath("wanlog.ini") + ", " + userConfigurationPath();
    EXPECT_EQ(window.logLines(), (QStringList{"SSL: OpenSSL 3.0.99 test", line,
                                              window.form().lbLastTime->text() + ": 192.0.2.10"}));
    window.spStartClick();
    ASSERT_TRUE(test::waitFor([&] { return polls == 2; })) << "the manual query never ran";
    EXPECT_EQ(window.logLines().count(line), 1) << "said once, not at every poll";
    qputenv("XDG_CONFIG_HOME", savedXdg);
}

TEST_F(MainWindow, RightClickSelectsEntryButNotBelowTheLast) {
    addLines({"one", "two"});
    window->show();
    QTest::mousePress(ui->lstLog->viewport(), Qt::RightButton, {}, entryCentre(1));
    ASSERT_EQ(ui->lstLog->selectedItems().size(), 1);
    EXPECT_EQ(ui->lstLog->selectedItems().first()->text(), "two");
    const QPoint below(5, ui->lstLog->viewport()->height() - 3);
    ASSERT_EQ(ui->lstLog->itemAt(below), nullptr);
    QTest::mousePress(ui->lstLog->viewport(), Qt::LeftButton, {}, below);
    ASSERT_EQ(ui->lstLog->selectedItems().size(), 1) << "a press below the last entry keeps the selection";
    EXPECT_EQ(ui->lstLog->selectedItems().first()->text(), "two");
}

TEST_F(MainWindow, PopupItemsFollowTheSelection) {
    addLines({"one"});
    window->popPopup();
    EXPECT_FALSE(ui->mnZ1->isEnabled());
    EXPECT_FALSE(ui->mnZA->isEnabled());
    window->lstLogMouseDown(entryCentre(0));
    window->popPopup();
    EXPECT_TRUE(ui->mnZ1->isEnabled());
    EXPECT_TRUE(ui->mnZA->isEnabled());
}

TEST_F(MainWindow, CopyCommands) {
    addLines({"first", "15.12.26 10:00:00: 192.0.2.1\r\nrouter", "third"});
    EXPECT_EQ(ui->lstLog->count(), 3) << "a multi-line answer stays one entry";
    window->lstLogMouseDown(entryCentre(1));
    window->mnZ1Click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "15.12.26 10:00:00: 192.0.2.1\r\nrouter");
    window->mnZAClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              "first\r\n15.12.26 10:00:00: 192.0.2.1\r\nrouter\r\nthird\r\n");
}

// Reads and closes the message box that the next modal loop opens.
struct MessageBoxCatcher {
    int shown = 0;
    QString text;
    Qt::TextFormat format = Qt::AutoText;

    void arm() {
        QTimer::singleShot(0, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                ++shown;
                text = box->text();
                format = box->textFormat();
                box->accept();
            }
        });
    }
};

TEST_F(MainWindow, DoubleClickShowsEntryAsPlainTextWithItsLineBreaks) {
    addLines({"a\r\nb\rc\nd", "two <b>bold</b> x<br>\r\n<h1>502 Bad Gateway</h1>"});
    window->show();
    MessageBoxCatcher box;
    box.arm();
    window->lstLogDblClick(); // nothing selected: no box
    EXPECT_EQ(box.shown, 0);
    QApplication::processEvents();

    window->lstLogMouseDown(entryCentre(0));
    box.arm();
    window->lstLogDblClick();
    EXPECT_EQ(box.shown, 1);
    EXPECT_EQ(box.text, "a\nb\nc\nd");

    window->lstLogMouseDown(entryCentre(1));
    box.arm();
    window->lstLogDblClick();
    EXPECT_EQ(box.text, "two <b>bold</b> x<br>\n<h1>502 Bad Gateway</h1>");
    EXPECT_EQ(box.format, Qt::PlainText) << "markup from an endpoint is shown, not rendered";
    EXPECT_EQ(messageBoxText("x\r\ny"), "x\ny");
}

TEST_F(MainWindow, DoubleClickAnywhereInTheListShowsTheSelectedEntry) {
    addLines({"one", "two"});
    window->show();
    MessageBoxCatcher box;
    // A double-click is a press, then the double-click event.
    box.arm();
    QTest::mouseClick(ui->lstLog->viewport(), Qt::LeftButton, {}, entryCentre(1));
    QTest::mouseDClick(ui->lstLog->viewport(), Qt::LeftButton, {}, entryCentre(1));
    EXPECT_EQ(box.shown, 1);
    EXPECT_EQ(box.text, "two");

    const QPoint below(5, ui->lstLog->viewport()->height() - 3);
    ASSERT_EQ(ui->lstLog->itemAt(below), nullptr);
    box.arm();
    QTest::mouseClick(ui->lstLog->viewport(), Qt::LeftButton, {}, below);
    QTest::mouseDClick(ui->lstLog->viewport(), Qt::LeftButton, {}, below);
    EXPECT_EQ(box.shown, 2) << "a double-click below the last entry shows the selected one";
    EXPECT_EQ(box.text, "two");
}

TEST_F(MainWindow, AnyButtonAndModifierSelectsTheEntryUnderThePointer) {
    addLines({"one", "two"});
    window->show();
    const Qt::MouseButton buttons[] = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton};
    const Qt::KeyboardModifiers modifiers[] = {Qt::NoModifier, Qt::ControlModifier, Qt::ShiftModifier,
                                               Qt::ControlModifier | Qt::ShiftModifier, Qt::AltModifier};
    for (const Qt::MouseButton button : buttons) {
        for (const Qt::KeyboardModifiers modifier : modifiers) {
            for (const int row : {0, 0, 1, 1}) { // pressing the selected entry again keeps it selected
                QTest::mouseClick(ui->lstLog->viewport(), button, modifier, entryCentre(row));
                if (QWidget *popup = QApplication::activePopupWidget()) // the right button's menu
                    popup->close();
                const QList<QListWidgetItem *> selected = ui->lstLog->selectedItems();
                ASSERT_EQ(selected.size(), 1) << "button " << button << " modifiers " << modifier.toInt();
                EXPECT_EQ(selected.first()->text(), row == 0 ? "one" : "two");
            }
        }
    }
    window->popPopup();
    EXPECT_TRUE(ui->mnZ1->isEnabled());
}

TEST_F(MainWindow, ManualQueryPollsRestartsTimerAndClearsBusyPointer) {
    answer = "192.0.2.10";
    window->show();
    ASSERT_TRUE(test::waitFor([&] { return !window->logLines().isEmpty(); })) << "the first poll never ran";
    ASSERT_EQ(fetches, 1);
    const auto remaining = [this] {
        return onMonitorThread(*window, [this] {
            const QTimer &timer = window->core().timer();
            return timer.isActive() ? timer.remainingTime() : -1;
        });
    };
    const int interval = onMonitorThread(*window, [this] { return window->core().timer().interval(); });
    // Let a good part of the interval run out, so that only a restart can fill it up again.
    QThread::msleep(1500);
    ASSERT_LT(remaining(), interval - 1000);
    window->spStartClick();
    EXPECT_NE(QGuiApplication::overrideCursor(), nullptr) << "no busy pointer while the query runs";
    ASSERT_TRUE(test::waitFor([&] { return QGuiApplication::overrideCursor() == nullptr; }))
        << "the busy pointer stayed after the query";
    EXPECT_EQ(fetches, 2);
    EXPECT_GT(remaining(), interval - 1000) << "the interval starts anew from the press";
}

// Clicks while a query still waits its turn are that query; a click after it has ended is a poll of its own.
TEST_F(MainWindow, EachQueryAfterTheLastHasEndedIsAPoll) {
    answer = "192.0.2.11";
    window->show();
    ASSERT_TRUE(test::waitFor([&] { return fetches == 1; })) << "the first poll never ran";
    for (int expected : {2, 3}) {
        window->spStartClick();
        ASSERT_TRUE(test::waitFor([&] { return QGuiApplication::overrideCursor() == nullptr; }));
        ASSERT_TRUE(test::waitFor([&] { return fetches == expected; })) << "click " << expected - 1;
    }
}

// The launch fails inside a manual query: the busy pointer goes, one "E: " line, the timer runs on.
TEST_F(MainWindow, ErrorInManualQueryResetsPointer) {
    QFile ini(dir.filePath("w.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Run]\nCmd=/nonexistent/prog\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    window = std::make_unique<TfrmMain>(ini.fileName(), options);
    window->core().setFetcher([this](const HttpRequest &) {
        const std::lock_guard lock(answerMutex);
        return HttpResult{true, 200, answer, {}, {}};
    });
    setAnswer("192.0.2.1");
    window->show();
    const QString failed = "E: Failed to execute /nonexistent/prog : 2";
    ASSERT_TRUE(test::waitFor([&] { return window->logLines().count(failed) == 1; }));
    const int before = int(window->logLines().size());
    setAnswer("192.0.2.2");
    bool busyDuringPoll = false;
    QObject::connect(&window->core(), &Monitor::answerShown, window.get(),
                     [&] { busyDuringPoll = QGuiApplication::overrideCursor(); });
    window->spStartClick();
    ASSERT_TRUE(test::waitFor([&] { return window->logLines().count(failed) == 2; }));
    EXPECT_TRUE(busyDuringPoll);
    ASSERT_TRUE(test::waitFor([&] { return QGuiApplication::overrideCursor() == nullptr; }));
    const QStringList added = window->logLines().mid(before);
    ASSERT_EQ(added.size(), 2);
    EXPECT_EQ(added[1], failed);
    EXPECT_TRUE(onMonitorThread(*window, [this] { return window->core().timer().isActive(); }));
}

// A fetcher whose first call waits until it is let go (or 60 s have passed): a poll on a silent endpoint.
struct HeldFirstFetch {
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
    HttpResult operator()(const QByteArray &answer) {
        if (calls++ == 0) {
            QDeadlineTimer limit(60000);
            while (!released && !limit.hasExpired())
                QThread::msleep(10);
        }
        return HttpResult{true, 200, answer, {}, {}};
    }
};

// While a poll waits, the "Nächste" caption no longer shows a time that has passed: it says the poll runs,
// and shows the next time once the poll has given it.
TEST_F(MainWindow, NextCaptionSaysThatAPollStillRuns) {
    auto held = std::make_shared<HeldFirstFetch>();
    window->core().setFetcher([held](const HttpRequest &) { return (*held)("192.0.2.30"); });
    window->show();
    ASSERT_TRUE(test::waitFor([&] { return ui->lbNextTime->text() == TfrmMain::kPollRunningText; }))
        << ui->lbNextTime->text().toStdString();
    EXPECT_EQ(ui->lbLastTime->text(), ".....");
    held->released = true;
    ASSERT_TRUE(test::waitFor([&] { return ui->lbNextTime->text() != TfrmMain::kPollRunningText; }));
    EXPECT_TRUE(QRegularExpression(R"(^\d\d:\d\d:\d\d$)").match(ui->lbNextTime->text()).hasMatch())
        << ui->lbNextTime->text().toStdString();
    EXPECT_EQ(window->logLines().filter("192.0.2.30").size(), 1);
}

// A click during a timer poll that ends in an error (the [Run] program cannot start): the click's own poll
// is still queued, and its busy pointer stays until that poll has ended.
TEST_F(MainWindow, ClickDuringATimerPollThatFailsKeepsItsBusyPointer) {
    QFile ini(dir.filePath("w.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Run]\nCmd=/nonexistent/prog\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    window = std::make_unique<TfrmMain>(ini.fileName(), options);
    auto held = std::make_shared<HeldFirstFetch>();
    window->core().setFetcher([held](const HttpRequest &) { return (*held)("192.0.2.31"); });
    int started = 0;
    bool busyWhenTheClicksPollBegan = false;
    QObject::connect(&window->core(), &Monitor::pollStarted, window.get(), [&] {
        if (++started == 2)
            busyWhenTheClicksPollBegan = QGuiApplication::overrideCursor() != nullptr;
    });
    int ended = 0;
    QObject::connect(&window->core(), &Monitor::pollEnded, window.get(), [&] { ++ended; });
    window->show();
    // The window has heard that the timer's poll began, and the poll waits on its endpoint.
    ASSERT_TRUE(test::waitFor([&] { return started == 1 && held->calls == 1; }))
        << "the timer's poll never asked";
    window->spStartClick();
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    held->released = true;
    const QString failed = "E: Failed to execute /nonexistent/prog : 2";
    ASSERT_TRUE(test::waitFor([&] { return window->logLines().contains(failed); }));
    ASSERT_TRUE(test::waitFor([&] { return ended == 2; })) << "the click's poll never ran";
    EXPECT_TRUE(busyWhenTheClicksPollBegan) << "the click's poll ran with the normal pointer";
    ASSERT_TRUE(test::waitFor([&] { return QGuiApplication::overrideCursor() == nullptr; }))
        << "the busy pointer stayed after the click's poll";
    EXPECT_EQ(window->logLines().count(failed), 1) << "the same answer is no change";
    EXPECT_EQ(held->calls, 2);
}

class Thrower : public QObject {
public:
    bool event(QEvent *e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("handler failed");
        return QObject::event(e);
    }
};

TEST_F(MainWindow, ExceptionEscapingAnEventHandlerBecomesActivityLine) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    Thrower thrower;
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    ASSERT_TRUE(test::waitFor([&] { return !window->logLines().isEmpty(); }));
    EXPECT_EQ(window->logLines(), QStringList{"E: handler failed"});
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(onMonitorThread(*window, [this] { return window->core().timer().isActive(); }));
}

} // namespace

// The names' state stands under the last answer while [DNS] is set, and only then: the line comes with the
// first answer, says when the provider confirmed, and takes its place in the panel without covering the log.
TEST(MainWindowDns, TheNamesStateStandsUnderTheLastAnswer) {
    test::ScriptedHttpServer provider;
    provider.setRoute("/nic/update?hostname=home.example.net&myip=192.0.2.8",
                      test::ScriptedHttpServer::Reply::text("good 192.0.2.8"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile ini(dir.filePath("wanlog.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    // A name server that refuses: the read-back goes on asking it, and the line says so.
    const test::RefusingPort nameServer;
    ASSERT_NE(nameServer.port(), 0);
    ini.write("[Prog]\nNetworkEvents=0\n[DNS]\nProtocol=dyndns2\nServer=" + provider.url().toUtf8() +
              "\nNames=home.example.net\nUser=anna\nPassword=pw\nCheckServers=127.0.0.1:" +
              QByteArray::number(nameServer.port()) + "\nCheckWait=60\n");
    ini.close();
    MonitorOptions options;
    options.dailyLogFolder = dir.path();
    TfrmMain window(ini.fileName(), options);
    window.core().setFetcher([](const HttpRequest &) { return HttpResult{true, 200, "192.0.2.8", {}, {}}; });
    Ui::TfrmMain &ui = window.form();
    window.show();
    ASSERT_TRUE(test::waitFor(
        [&] {
            return ui.lbDns->text() == "home.example.net zeigt auf 192.0.2.8; die Nameserver werden gefragt";
        },
        15000))
        << ui.lbDns->text().toStdString();
    EXPECT_TRUE(ui.lbDns->isVisible());
    EXPECT_TRUE(ui.Label4->isVisible());
    EXPECT_EQ(ui.Label4->text(), "DNS:");
    // Below the answer's field, inside the panel, and the log below the panel.
    const QRect answer(ui.edLastDat->mapTo(&window, QPoint(0, 0)), ui.edLastDat->size());
    const QRect line(ui.lbDns->mapTo(&window, QPoint(0, 0)), ui.lbDns->size());
    const QRect log(ui.lstLog->mapTo(&window, QPoint(0, 0)), ui.lstLog->size());
    EXPECT_GE(line.top(), answer.bottom())
        << qPrintable(QString("%1 %2").arg(line.top()).arg(answer.bottom()));
    EXPECT_LE(line.bottom(), log.top());
    EXPECT_GE(line.height(), ui.lbDns->fontMetrics().height());
}

TEST_F(MainWindow, WithoutDnsNoLineIsShown) {
    setAnswer("192.0.2.9");
    window->show();
    ASSERT_TRUE(test::waitFor([&] { return ui->edLastDat->text() == "192.0.2.9"; }, 10000));
    EXPECT_FALSE(ui->lbDns->isVisible());
    EXPECT_FALSE(ui->Label4->isVisible());
    EXPECT_EQ(ui->Panel1->height(), TfrmMain::kPanelHeight);
}
