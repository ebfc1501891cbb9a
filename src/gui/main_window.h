#pragma once

#include "core/monitor.h"
#include "core/monitor_thread.h"

#include <QTimer>
#include <QWidget>

#include <memory>

class QMenu;
class QListWidgetItem;

namespace Ui {
class TfrmMain;
}

namespace wanlog {

// The text a message box shows for an activity line: every CR LF, LF or lone CR becomes a line break.
QString messageBoxText(const QString &entry);
// "Kopiere alle Zeilen": every entry followed by CR LF, the last one too.
QString allLinesText(const QStringList &entries);

// The main window: a thin view over the monitor core, which runs on a thread of its own so that the window
// answers while a poll waits.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // What the "Nächste" caption says while a poll has run longer than kPollRunningNoteMs, as written;
    // pollRunningText() is the one shown.
    static constexpr const char *kPollRunningText = QT_TRANSLATE_NOOP("TfrmMain", "Abfrage läuft ...");
    static QString pollRunningText();
    static constexpr int kPollRunningNoteMs = 1000;
    // The top panel's height, and what a line of channel state under the last answer adds to it.
    static constexpr int kPanelHeight = 50;
    static constexpr int kPanelLineHeight = 21;

    explicit TfrmMain(QString iniFileName, MonitorOptions options = {}, QWidget *parent = nullptr);
    ~TfrmMain() override;

    // The monitor lives on its own thread: connect to it, and call it before the window is first shown.
    Monitor &core() { return core_->monitor(); }
    MonitorThread &coreThread() { return *core_; }
    Ui::TfrmMain &form() { return *ui; }
    QMenu &popupMenu() { return *pop; }
    QStringList logLines() const;

    void spStartClick();
    void spHilfeClick();
    bool ApplicationHelp();
    void ApplicationException(const QString &message);
    // Opens the manual on a context number; links in the manual can press this window's buttons.
    void ShowHelp(int context);

    void lstLogMouseDown(const QPoint &position);
    void popPopup();
    void mnZ1Click(); // "Kopiere eine Zeile": the selected activity line to the clipboard
    void mnZAClick(); // "Kopiere alle Zeilen": every activity line to the clipboard
    void lstLogDblClick();

    // The first show starts the monitor (FormShow).
    void setVisible(bool visible) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void appendLine(const QString &text);
    void showChannelStatus(const QString &shown);
    void endBusyPointer();
    QListWidgetItem *selectedEntry() const;

    std::unique_ptr<Ui::TfrmMain> ui;
    std::unique_ptr<MonitorThread> core_;
    QMenu *pop = nullptr;
    bool shown_ = false;
    // A manual query was asked for and has not yet begun; then runs. The busy pointer shows for both.
    bool queryAsked_ = false;
    bool queryRunning_ = false;
    // The next poll's time as the monitor last gave it, and the note that a poll still runs.
    QString nextCaption_;
    QTimer pollRunningNote_;
};

} // namespace wanlog
