#include "gui/help_window.h"
#include "gui/gui_application.h"

#include "common/text_util.h"
#include "core/guarded_application.h"
#include "gui/contents_tree.h"
#include "help/contents.h"

#include "ui_help_window.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QResource>
#include <QStyle>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QTreeWidgetItemIterator>
#include <QUrl>
#include <QWindow>

#include <algorithm>

namespace wanlog {

TfrmHilfe *frmHilfe = nullptr;

namespace {

QIcon themeIcon(const char *name, QStyle::StandardPixmap fallback, const QStyle *style) {
    return QIcon::fromTheme(QString::fromLatin1(name), style->standardIcon(fallback));
}

// Qt's own save dialog takes a name in a folder that does not exist; this one says so and stays open.
class SaveDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QString chosen = selectedFiles().value(0);
        const QFileInfo file(chosen);
        if (!chosen.isEmpty() && !file.isDir() && !QFileInfo(file.absolutePath()).isDir()) {
            // Qt's own words for a folder that is not there, in the language of its other dialogs.
            // Looked up in Qt's translation, not the program's: kept out of reach of lupdate.
            static const char *const notFound =
                "%1\nDirectory not found.\nPlease verify the correct directory name was given.";
            QMessageBox::warning(this, windowTitle(), QFileDialog::tr(notFound).arg(file.absolutePath()));
            return;
        }
        QFileDialog::accept();
    }
};

} // namespace

QByteArray helpArchiveBytes() {
    const QResource resource(QStringLiteral(":/ZIP/Hilfe"));
    if (!resource.isValid())
        return {};
    if (resource.compressionAlgorithm() != QResource::NoCompression)
        return resource.uncompressedData();
    // Stored uncompressed in the program: read in place.
    return QByteArray::fromRawData(reinterpret_cast<const char *>(resource.data()),
                                   qsizetype(resource.size()));
}

TfrmHilfe::TfrmHilfe(QByteArray archiveBytes, Language language, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TfrmHilfe>()), archiveBytes_(std::move(archiveBytes)),
      language_(language) {
    ui->setupUi(this);
    // The program ends when its main window closes, whether or not the manual is still open beside it.
    setAttribute(Qt::WA_QuitOnClose, false);
    FormCreate();
}

TfrmHilfe::~TfrmHilfe() {
    FormDestroy();
}

void TfrmHilfe::FormCreate() {
    frmHilfe = this;
    navigator_ = std::make_unique<HelpNavigator>(archiveBytes_, static_cast<HelpView &>(*this), language_);
    search_ = std::make_unique<HelpSearch>(*navigator_, static_cast<SearchView &>(*this));

    ui->pgMain->setTabVisible(ui->pgMain->indexOf(ui->tabIndex), false);
    ui->spHilfe->setSizes({182, width() - 182 - ui->spHilfe->handleWidth()});
    ui->spHilfe->setStretchFactor(1, 1);
    ui->spBack->setIcon(themeIcon("go-previous", QStyle::SP_ArrowBack, style()));
    ui->spFwd->setIcon(themeIcon("go-next", QStyle::SP_ArrowForward, style()));
    ui->spSuche->setIcon(themeIcon("edit-find", QStyle::SP_FileDialogContentsView, style()));
    for (HelpBrowser *view : {ui->html, ui->htmlSuche}) {
        QPalette palette = view->palette();
        palette.setColor(QPalette::Base, Qt::white);
        palette.setColor(QPalette::Text, Qt::black);
        view->setPalette(palette);
        view->onRequest = [this](const QString &name) {
            QByteArray bytes;
            guarded([&] { bytes = navigator_->htmlRequest(name); });
            return bytes;
        };
        view->onHotSpotClick = [this](const QString &target) {
            guarded([&] { navigator_->htmlHotSpotClick(target); });
        };
    }
    ui->html->setFitsPictures(true);

    sDlg = new SaveDialog(this);
    sDlg->setObjectName(QStringLiteral("sDlg"));
    sDlg->setAcceptMode(QFileDialog::AcceptSave);
    sDlg->setFileMode(QFileDialog::AnyFile);
    sDlg->setViewMode(QFileDialog::Detail);
    sDlg->setSizeGripEnabled(true);
    urlOpener = [](const QString &address) { QDesktopServices::openUrl(QUrl(address)); };
    saveDialog = [this](const QString &proposed) { return askSaveFileName(proposed); };

    setUpContentsTree(*ui->tvHilfe);
    // A user's click only: the selection that follows a loaded page moves without one.
    connect(ui->tvHilfe, &QTreeWidget::itemClicked, this, [this] { guarded([this] { tvHilfeClick(); }); });
    // Choosing the search tab means to type a term: the field takes the keys at once.
    connect(ui->pgMain, &QTabWidget::currentChanged, this, [this] {
        if (ui->pgMain->currentWidget() == ui->tabSuche)
            ui->edSuche->setFocus(Qt::TabFocusReason);
    });
    connect(ui->edSuche, &QLineEdit::textChanged, this, &TfrmHilfe::edSucheChange);
    connect(ui->edSuche, &QLineEdit::returnPressed, this, [this] { guarded([this] { edSucheKeyPress(); }); });
    connect(ui->spSuche, &QToolButton::clicked, this, [this] { guarded([this] { spSucheClick(); }); });
    connect(ui->lstSuche, &QListWidget::itemClicked, this, [this] { guarded([this] { lstSucheClick(); }); });
    connect(ui->spBack, &QToolButton::clicked, this, [this] { guarded([this] { spBackClick(); }); });
    connect(ui->spFwd, &QToolButton::clicked, this, [this] { guarded([this] { spFwdClick(); }); });
    // Keys are seen before the focused control sees them, wherever the focus is in this window.
    qApp->installEventFilter(this);
}

void TfrmHilfe::FormDestroy() {
    qApp->removeEventFilter(this);
    if (frmHilfe == this)
        frmHilfe = nullptr;
}

template <class Handler> void TfrmHilfe::guarded(Handler handler) {
    runGuarded(handler, [this](const QString &message) { reportError(message); });
}

void TfrmHilfe::LoadContents(int context) {
    // Read once: a contents file whose markers give no node is read again at the next request.
    if (ui->tvHilfe->topLevelItemCount() == 0) {
        bool found = false;
        const QList<ContentsNode> nodes = ReadContents(navigator_->manual(), navigator_->pages(), &found);
        if (found)
            ui->pgMain->setTabVisible(ui->pgMain->indexOf(ui->tabIndex), true);
        fillContentsTree(*ui->tvHilfe, nodes);
    }
    navigator_->showContext(context);
}

void TfrmHilfe::tvHilfeClick() {
    const int page = contentsPage(ui->tvHilfe->currentItem());
    if (page < 0 || page >= navigator_->pages().count())
        return;
    navigator_->setCurrentFolder(QString());
    navigator_->LoadPage(navigator_->pages().path(page), true);
    navigator_->clearForward();
}

void TfrmHilfe::edSucheChange(const QString &text) {
    ui->spSuche->setEnabled(!text.isEmpty());
}

void TfrmHilfe::edSucheKeyPress() {
    if (ui->spSuche->isEnabled())
        spSucheClick();
}

void TfrmHilfe::spSucheClick() {
    search_->spSucheClick(ui->edSuche->text());
}

void TfrmHilfe::lstSucheClick() {
    const QListWidgetItem *line = ui->lstSuche->currentItem();
    if (line)
        search_->lstSucheClick(line->data(Qt::UserRole).toInt());
}

bool TfrmHilfe::loadAndFind(const QByteArray &html, const QString &term, QString *title) {
    ui->htmlSuche->setHtml(QString::fromUtf8(html));
    if (ui->htmlSuche->document()->find(term).isNull())
        return false;
    *title = ui->htmlSuche->documentTitle();
    return true;
}

void TfrmHilfe::clearResults() {
    ui->lstSuche->clear();
    // Paints the emptied list; the user's input waits until the scan is over.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmHilfe::addResult(const QString &title, int position) {
    auto *line = new QListWidgetItem(title, ui->lstSuche);
    line->setData(Qt::UserRole, position);
}

void TfrmHilfe::findInPage(const QString &term) {
    ui->html->find(term);
}

void TfrmHilfe::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // A restore from the task bar arrives as a spontaneous show: the window was visible all along, and the
    // tab the user left it on stays.
    if (!event->spontaneous())
        FormShow();
}

void TfrmHilfe::setVisible(bool visible) {
    if (visible && !isVisible())
        keepFrameOnScreen();
    else if (!visible && isVisible())
        rememberFrame();
    QWidget::setVisible(visible);
}

void TfrmHilfe::rememberFrame() {
    // Once hidden, the window has no frame: under a window manager its margins then read 0, and where its
    // client area goes depends on the manager. Seen here, the frame is the one the user left.
    const QWindow *window = windowHandle();
    shownFrame_ = window && !window->frameMargins().isNull() ? window->frameGeometry() : QRect();
    shownMargins_ = window ? window->frameMargins() : QMargins();
}

void TfrmHilfe::keepFrameOnScreen() {
    // The frame, title bar included, comes back onto the screen: with only the client area at 0,0 the title
    // bar would stay above the screen's edge, and the window could not be dragged.
    if (shownFrame_.isValid() && !testAttribute(Qt::WA_PendingMoveEvent)) {
        // Hidden with its frame where the user left it, and not moved since.
        const QPoint corner = shownFrame_.topLeft();
        if (corner.x() < 0 || corner.y() < 0) {
            const QPoint placed(std::max(corner.x(), 0), std::max(corner.y(), 0));
            setGeometry(QRect(placed + QPoint(shownMargins_.left(), shownMargins_.top()), size()));
        }
        return;
    }
    // Never shown, or moved while hidden: the position asked for is the frame's.
    const QPoint corner = pos();
    if (corner.x() < 0 || corner.y() < 0)
        move(std::max(corner.x(), 0), std::max(corner.y(), 0));
}

void TfrmHilfe::FormShow() {
    const int index = ui->pgMain->indexOf(ui->tabIndex);
    ui->pgMain->setCurrentWidget(ui->pgMain->isTabVisible(index) ? ui->tabIndex : ui->tabSuche);
    if (ui->pgMain->currentWidget() == ui->tabSuche)
        ui->edSuche->setFocus(Qt::TabFocusReason);
}

void TfrmHilfe::closeEvent(QCloseEvent *event) {
    // FormCloseQuery: the window lives on, hidden, with its history, until the next help request.
    event->ignore();
    hide();
}

bool TfrmHilfe::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyRelease && watched->isWidgetType()) {
        auto *widget = static_cast<QWidget *>(watched);
        // A key the focused control ignores travels on to its parents; it is handled once, at the first.
        QWidget *first = QApplication::focusWidget() ? QApplication::focusWidget() : this;
        if (widget == first && widget->window() == this)
            FormKeyUp(static_cast<QKeyEvent *>(event));
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmHilfe::FormKeyUp(QKeyEvent *event) {
    if (event->key() == Qt::Key_C && event->modifiers() == Qt::ControlModifier && ui->html->hasFocus()) {
        const QString text = ui->html->textCursor().selection().toPlainText();
        if (!text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
    }
    if (event->key() == Qt::Key_F3 && event->modifiers() == Qt::NoModifier)
        guarded([this] { search_->findNext(ui->lstSuche->count()); });
}

QString TfrmHilfe::askSaveFileName(const QString &proposed) {
    sDlg->selectFile(proposed);
    if (sDlg->exec() != QDialog::Accepted)
        return {};
    return sDlg->selectedFiles().value(0);
}

void TfrmHilfe::showDocument(const QByteArray &bytes, DocumentFormat format) {
    if (format == DocumentFormat::Markdown)
        ui->html->setMarkdown(QString::fromUtf8(bytes));
    else
        ui->html->setHtml(QString::fromUtf8(bytes));
    ui->html->fitPictures();
}

void TfrmHilfe::scrollToAnchor(const QString &anchor) {
    ui->html->scrollToAnchor(anchor);
}

void TfrmHilfe::setStatusText(const QString &text) {
    ui->stBar->showMessage(text);
}

void TfrmHilfe::openUrl(const QString &address) {
    if (urlOpener)
        urlOpener(address);
}

QString TfrmHilfe::saveFileName(const QString &proposed) {
    return saveDialog ? saveDialog(proposed) : QString();
}

void TfrmHilfe::pressComponent(const QString &name) {
    if (!mainWindow_)
        return;
    QObject *component = nullptr;
    for (QObject *child : mainWindow_->findChildren<QObject *>()) {
        if (sameAsciiName(child->objectName(), name)) {
            component = child;
            break;
        }
    }
    // The handler runs even on a disabled control, as a direct call would.
    if (auto *button = qobject_cast<QAbstractButton *>(component))
        emit button->clicked(false);
    else if (auto *item = qobject_cast<QAction *>(component))
        emit item->triggered(false);
}

void TfrmHilfe::followPage(int position) {
    // The first node of that page in tree order; a page the contents do not name leaves no selection.
    for (QTreeWidgetItemIterator it(ui->tvHilfe); *it; ++it) {
        if (position >= 0 && (*it)->data(0, Qt::UserRole).toInt() == position &&
            (*it)->data(0, Qt::UserRole).isValid()) {
            ui->tvHilfe->setCurrentItem(*it);
            ui->tvHilfe->scrollToItem(*it);
            return;
        }
    }
    ui->tvHilfe->setCurrentItem(nullptr);
    ui->tvHilfe->clearSelection();
}

void TfrmHilfe::setHistoryButtons(bool backEnabled, bool forwardEnabled) {
    ui->spBack->setEnabled(backEnabled);
    ui->spFwd->setEnabled(forwardEnabled);
}

void TfrmHilfe::reportError(const QString &message) {
    if (errorReporter)
        errorReporter(message);
    else
        qWarning("%s", qUtf8Printable(message));
}

void ShowHelp(int context, QWidget *mainWindow, std::function<void(const QString &)> reportError) {
    if (!frmHilfe) {
        (new TfrmHilfe(helpArchiveBytes(), uiLanguage()))->createdByShowHelp_ = true;
        if (mainWindow)
            frmHilfe->move(mainWindow->frameGeometry().center() - frmHilfe->rect().center());
    }
    TfrmHilfe *window = frmHilfe;
    if (mainWindow)
        window->setMainWindow(mainWindow);
    if (reportError)
        window->errorReporter = std::move(reportError);
    window->LoadContents(context);
    // Minimised, it would stay out of sight; maximised or not, it comes back as the user left it.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

void destroyHelp() {
    if (frmHilfe && frmHilfe->createdByShowHelp_)
        delete frmHilfe;
}

} // namespace wanlog
