#pragma once

#include "core/monitor.h"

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

// The main window: a thin view over the monitor core.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    explicit TfrmMain(QString iniFileName, MonitorOptions options = {}, QWidget *parent = nullptr);
    ~TfrmMain() override;

    Monitor &core() { return *core_; }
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

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void FormShow();
    void FormDestroy();
    void appendLine(const QString &text);
    QListWidgetItem *selectedEntry() const;

    std::unique_ptr<Ui::TfrmMain> ui;
    std::unique_ptr<Monitor> core_;
    QMenu *pop = nullptr;
    bool shown_ = false;
};

} // namespace wanlog
