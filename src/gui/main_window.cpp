#include "gui/main_window.h"

#include "common/version.h"
#include "gui/gui_application.h"
#include "gui/help_window.h"
#include "gui/refresh_icon.h"
#include "ui_main_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QShortcut>

namespace wanlog {

QString messageBoxText(const QString &entry) {
    QString text = entry;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

QString allLinesText(const QStringList &entries) {
    QString text;
    for (const QString &entry : entries)
        text += entry + QStringLiteral("\r\n");
    return text;
}

QString TfrmMain::pollRunningText() {
    return QCoreApplication::translate("TfrmMain", kPollRunningText);
}

TfrmMain::TfrmMain(QString iniFileName, MonitorOptions options, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TfrmMain>()) {
    ui->setupUi(this);
    setWindowTitle(windowTitle() + QStringLiteral(" V") + QLatin1String(kVersion));
    core_ = std::make_unique<MonitorThread>(std::move(iniFileName), std::move(options));
    FormCreate();
}

TfrmMain::~TfrmMain() {
    FormDestroy();
}

void TfrmMain::FormCreate() {
    ui->edLastDat->clear();
    nextCaption_ = ui->lbNextTime->text();
    // Many desktop fonts lack the refresh arrow; a box in its place would leave the button unexplained.
    if (!QFontMetrics(ui->spStart->font()).inFontUcs4(ui->spStart->text().toUcs4().value(0))) {
        ui->spStart->setIcon(refreshIcon(ui->spStart->palette().color(QPalette::ButtonText)));
        ui->spStart->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }

    auto *help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, &TfrmMain::ApplicationHelp);
    if (auto *app = dynamic_cast<GuiApplication *>(QCoreApplication::instance()))
        app->setExceptionHandler([this](const QString &message) { ApplicationException(message); });

    pop = new QMenu(this);
    pop->setObjectName(QStringLiteral("pop"));
    pop->addAction(ui->mnZ1);
    pop->addAction(ui->mnZA);
    connect(pop, &QMenu::aboutToShow, this, &TfrmMain::popPopup);
    connect(ui->mnZ1, &QAction::triggered, this, &TfrmMain::mnZ1Click);
    connect(ui->mnZA, &QAction::triggered, this, &TfrmMain::mnZAClick);
    connect(ui->lstLog, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { pop->popup(ui->lstLog->viewport()->mapToGlobal(pos)); });
    ui->lstLog->viewport()->installEventFilter(this);

    connect(ui->spStart, &QToolButton::clicked, this, &TfrmMain::spStartClick);
    connect(ui->spHilfe, &QToolButton::clicked, this, &TfrmMain::spHilfeClick);

    Monitor *monitor = &core();
    connect(monitor, &Monitor::activityLine, this, &TfrmMain::appendLine);
    connect(monitor, &Monitor::timesChanged, this, [this](const QString &last, const QString &next) {
        ui->lbLastTime->setText(last);
        nextCaption_ = next;
        ui->lbNextTime->setText(next);
    });
    connect(monitor, &Monitor::answerShown, ui->edLastDat, &QLineEdit::setText);
    // Under the last answer, only while a channel has a state to show (the DNS names): where the user sees it
    // without opening anything.
    connect(monitor, &Monitor::channelStatusChanged, this, &TfrmMain::showChannelStatus);
    // A poll that waits on a silent endpoint would leave the caption on a time already past; after a moment
    // the caption says that the poll still runs, until the poll gives the next time.
    pollRunningNote_.setSingleShot(true);
    pollRunningNote_.setInterval(kPollRunningNoteMs);
    connect(&pollRunningNote_, &QTimer::timeout, this,
            [this] { ui->lbNextTime->setText(pollRunningText()); });
    connect(monitor, &Monitor::pollStarted, this, [this] {
        pollRunningNote_.start();
        if (queryAsked_) {
            queryAsked_ = false;
            queryRunning_ = true;
        }
    });
    connect(monitor, &Monitor::pollEnded, this, [this] {
        pollRunningNote_.stop();
        // A poll that ended without a time (cut short) leaves the caption as it was before it.
        if (ui->lbNextTime->text() == pollRunningText())
            ui->lbNextTime->setText(nextCaption_);
        if (!queryRunning_)
            return;
        queryRunning_ = false;
        if (!queryAsked_)
            endBusyPointer();
    });
    // An error ends a manual query that runs, so its busy pointer goes with it; but a click whose poll is
    // still queued behind the one that failed keeps the pointer until its own poll ends.
    connect(monitor, &Monitor::errorEscaped, this, [this] {
        queryRunning_ = false;
        if (!queryAsked_)
            endBusyPointer();
    });
}

void TfrmMain::showChannelStatus(const QString &shown) {
    const bool any = !shown.isEmpty();
    ui->lbDns->setText(shown.section(u'\n', 0, 0));
    ui->lbDns->setToolTip(shown);
    if (ui->lbDns->isVisibleTo(this) == any)
        return;
    ui->Label4->setVisible(any);
    ui->lbDns->setVisible(any);
    // The panel's fixed height grows by the line and gives it back.
    const int height = kPanelHeight + (any ? kPanelLineHeight : 0);
    ui->Panel1->setMinimumHeight(height);
    ui->Panel1->setMaximumHeight(height);
}

void TfrmMain::endBusyPointer() {
    while (QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
}

void TfrmMain::FormDestroy() {
    // The handler reaches into this window's monitor; the program has one main window.
    if (auto *app = dynamic_cast<GuiApplication *>(QCoreApplication::instance()))
        app->setExceptionHandler({});
    // The help window lives as long as the main window: it has no owner, so nothing else would end it.
    destroyHelp();
    // The monitor gives up a poll that waits, releases the MQTT client, the database connection and the
    // endpoint list, and its thread ends.
    core_.reset();
}

QStringList TfrmMain::logLines() const {
    QStringList lines;
    for (int i = 0; i < ui->lstLog->count(); ++i)
        lines.append(ui->lstLog->item(i)->text());
    return lines;
}

void TfrmMain::setVisible(bool visible) {
    if (visible && !shown_) {
        shown_ = true;
        // Before the window is made on the screen, laid out and painted: the start-up and the first poll
        // run on the monitor's thread meanwhile; what they report arrives queued, after the window is up.
        FormShow();
    }
    QWidget::setVisible(visible);
}

void TfrmMain::FormShow() {
    core_->start();
}

void TfrmMain::appendLine(const QString &text) {
    ui->lstLog->addItem(text);
}

void TfrmMain::ApplicationException(const QString &message) {
    core_->reportError(message);
}

void TfrmMain::spStartClick() {
    if (!queryAsked_ && !queryRunning_)
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    queryAsked_ = true;
    core_->pollNow();
}

void TfrmMain::spHilfeClick() {
    ShowHelp(100);
}

bool TfrmMain::ApplicationHelp() {
    spHilfeClick();
    return true;
}

void TfrmMain::ShowHelp(int context) {
    const auto report = [this](const QString &message) { ApplicationException(message); };
    runGuarded([&] { wanlog::ShowHelp(context, this, report); }, report);
}

QListWidgetItem *TfrmMain::selectedEntry() const {
    const QList<QListWidgetItem *> selected = ui->lstLog->selectedItems();
    return selected.isEmpty() ? nullptr : selected.first();
}

bool TfrmMain::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->lstLog->viewport()) {
        // The list's own handling would clear the selection on a press below the last entry and toggle it
        // with Ctrl, and offers a double-click only on an entry: both events are ours alone.
        if (event->type() == QEvent::MouseButtonPress) {
            lstLogMouseDown(static_cast<QMouseEvent *>(event)->position().toPoint());
            return true;
        }
        if (event->type() == QEvent::MouseButtonDblClick) {
            lstLogDblClick();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmMain::lstLogMouseDown(const QPoint &position) {
    if (QListWidgetItem *item = ui->lstLog->itemAt(position))
        ui->lstLog->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
}

void TfrmMain::popPopup() {
    const bool selected = selectedEntry() != nullptr;
    ui->mnZ1->setEnabled(selected);
    ui->mnZA->setEnabled(selected);
}

void TfrmMain::mnZ1Click() {
    if (QListWidgetItem *item = selectedEntry())
        QGuiApplication::clipboard()->setText(item->text());
}

void TfrmMain::mnZAClick() {
    QGuiApplication::clipboard()->setText(allLinesText(logLines()));
}

void TfrmMain::lstLogDblClick() {
    QListWidgetItem *item = selectedEntry();
    if (!item)
        return;
    QMessageBox box(QMessageBox::Information, windowTitle(), messageBoxText(item->text()), QMessageBox::Ok,
                    this);
    // An endpoint's error page is text to read here, not markup to render.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace wanlog
