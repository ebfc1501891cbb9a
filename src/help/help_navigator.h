#pragma once

#include "help/help_archive.h"
#include "help/help_manual.h"
#include "help/page_list.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace wanlog {

// How an archive entry that is shown in the page view is read.
enum class DocumentFormat { Html, Markdown };

// What the navigation asks of the help window. The window does it with its widgets; tests record it.
class HelpView {
public:
    virtual ~HelpView() = default;
    // Shows the bytes as a document with no base reference.
    virtual void showDocument(const QByteArray &bytes, DocumentFormat format) = 0;
    virtual void scrollToAnchor(const QString &anchor) = 0;
    virtual void setStatusText(const QString &text) = 0;
    // Hands a web address to the desktop; whatever happens there is not reported back.
    virtual void openUrl(const QString &address) = 0;
    // The save dialog, proposing a file name and asking before it overwrites; empty when cancelled.
    virtual QString saveFileName(const QString &proposed) = 0;
    // Runs the click handler of the main window's button or menu item of that object name, if any.
    virtual void pressComponent(const QString &name) = 0;
    // The contents follow the page being loaded: its page-list position, or -1 when the list lacks it.
    virtual void followPage(int position) = 0;
    virtual void setHistoryButtons(bool backEnabled, bool forwardEnabled) = 0;
    // A failure the user must hear of, reported as the application reports an escaping error.
    virtual void reportError(const QString &message) = 0;
};

// The help window's state and navigation without a widget: the archive, the page list, the history and the
// folder that relative links resolve against.
class HelpNavigator {
public:
    // The archive bytes are read in place and must outlive the navigator. Pages, contents and search are
    // those of the language's manual.
    HelpNavigator(const QByteArray &archiveBytes, HelpView &view, Language language = Language::German);

    const HelpArchive &archive() const { return archive_; }
    const HelpManual &manual() const { return manual_; }
    PageList &pages() { return pageList_; }
    const PageList &pages() const { return pageList_; }
    const QStringList &backList() const { return BackList; }
    const QStringList &forwardList() const { return ForwardList; }
    QString currentFolder() const { return CurrentFolder; }
    void setCurrentFolder(const QString &folder) { CurrentFolder = folder; }
    bool searchRunning() const { return SearchRunning; }
    void setSearchRunning(bool running) { SearchRunning = running; }

    // The page for a context number: the first page with that number, else the first without one.
    void showContext(qint32 context);
    void LoadPage(const QString &path, bool recordHistory);
    QString ResolvePagePath(const QString &path);
    QString ResolveResourcePath(const QString &path) const;
    // A picture or style sheet that a page asks for, by the name written in the page.
    QByteArray htmlRequest(const QString &name);
    // A link clicked in a page, by its target as written in the page.
    void htmlHotSpotClick(const QString &target);
    void spBackClick();
    void spFwdClick();
    // Used when a tree click leaves the forward history behind.
    void clearForward();

    static bool isDownload(const QString &path);
    static DocumentFormat documentFormat(const QString &path);

private:
    void updateButtons();
    // Asks the view where to, and tells it what went wrong.
    void save(const QString &path, const QByteArray &bytes);

    HelpView &view_;
    HelpArchive archive_;
    HelpManual manual_;
    PageList pageList_;
    QStringList BackList;
    QStringList ForwardList;
    QString CurrentFolder;
    bool SearchRunning = false;
};

} // namespace wanlog
