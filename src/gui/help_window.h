#pragma once

#include "common/language.h"
#include "help/help_navigator.h"
#include "help/help_search.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QFileDialog;

namespace Ui {
class TfrmHilfe;
}

namespace wanlog {

// The manual's window: a thin view over HelpNavigator. One exists per run; closing only hides it.
class TfrmHilfe : public QWidget, private HelpView, private SearchView {
    Q_OBJECT
public:
    // The archive bytes are read in place and kept for the window's life. The window shows the language's
    // manual; ShowHelp makes it in the language the environment chose.
    explicit TfrmHilfe(QByteArray archiveBytes, Language language = Language::German,
                       QWidget *parent = nullptr);
    ~TfrmHilfe() override;

    Ui::TfrmHilfe &form() { return *ui; }
    HelpNavigator &navigator() { return *navigator_; }
    HelpSearch &search() { return *search_; }

    // The window whose buttons and menu items links of the form "name()" press.
    void setMainWindow(QWidget *window) { mainWindow_ = window; }
    // Web links go here; the desktop's browser unless replaced.
    std::function<void(const QString &address)> urlOpener;
    // Asks where to save an archive file; empty when cancelled. The save dialog `sDlg` unless replaced.
    std::function<QString(const QString &proposed)> saveDialog;
    // Where failures go that the user must hear of: the application's error report (an "E: " line).
    std::function<void(const QString &message)> errorReporter;

    // Reads the contents (when there are any) and shows the page for the context number.
    void LoadContents(int context);
    void LoadPage(const QString &path, bool recordHistory) { navigator_->LoadPage(path, recordHistory); }
    void spBackClick() { navigator_->spBackClick(); }
    void spFwdClick() { navigator_->spFwdClick(); }
    void tvHilfeClick();
    void edSucheChange(const QString &text);
    void edSucheKeyPress();
    void spSucheClick();
    void lstSucheClick();

    // Every show that is asked for (not a restore from the task bar) first brings the frame back onto the
    // screen where it lies beyond the top or left edge.
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void FormKeyUp(QKeyEvent *event);
    void rememberFrame();
    void keepFrameOnScreen();
    QString askSaveFileName(const QString &proposed);
    // Runs a handler that Qt calls: an error must not unwind through Qt's signal and event code.
    template <class Handler> void guarded(Handler handler);

    void showDocument(const QByteArray &bytes, DocumentFormat format) override;
    void scrollToAnchor(const QString &anchor) override;
    void setStatusText(const QString &text) override;
    void openUrl(const QString &address) override;
    QString saveFileName(const QString &proposed) override;
    void pressComponent(const QString &name) override;
    void followPage(int position) override;
    void setHistoryButtons(bool backEnabled, bool forwardEnabled) override;
    void reportError(const QString &message) override;

    bool loadAndFind(const QByteArray &html, const QString &term, QString *title) override;
    void clearResults() override;
    void addResult(const QString &title, int position) override;
    void findInPage(const QString &term) override;

    std::unique_ptr<Ui::TfrmHilfe> ui;
    QByteArray archiveBytes_;
    Language language_;
    std::unique_ptr<HelpNavigator> navigator_;
    std::unique_ptr<HelpSearch> search_;
    QPointer<QWidget> mainWindow_;
    QFileDialog *sDlg = nullptr;
    // The frame and its margins as the window manager last showed them, while hidden; empty when unknown.
    QRect shownFrame_;
    QMargins shownMargins_;
    // ShowHelp made it, so destroyHelp deletes it; a window someone else made stays theirs.
    bool createdByShowHelp_ = false;

    friend void ShowHelp(int, QWidget *, std::function<void(const QString &)>);
    friend void destroyHelp();
};

// The one help window of the run, once a help request has created it.
extern TfrmHilfe *frmHilfe;

// Opens the help window on a context number, creating it centred on the main window at the first request.
// A minimised window comes back as it was left, in front. Failures of the window go to `reportError`.
void ShowHelp(int context, QWidget *mainWindow, std::function<void(const QString &)> reportError = {});
// Destroys the window that ShowHelp created; the program's end.
void destroyHelp();
// The help archive from the program's resources; empty when they were not registered.
QByteArray helpArchiveBytes();

} // namespace wanlog
