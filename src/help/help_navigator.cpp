#include "help/help_navigator.h"

#include "common/whole_file.h"

namespace wanlog {

namespace {

const QStringList DownloadExtensions{".zip", ".txt", ".reg", ".bat"};

qsizetype lastSeparator(const QString &path, bool withBackslash) {
    qsizetype at = qMax(path.lastIndexOf(u'/'), path.lastIndexOf(u':'));
    if (withBackslash)
        at = qMax(at, path.lastIndexOf(u'\\'));
    return at;
}

// Shared by page and resource paths: the folder is moved up for every leading "../".
QString resolve(QString path, QString &folder) {
    path.replace(u'\\', u'/');
    while (path.startsWith(QStringLiteral("../"))) {
        if (folder.endsWith(u'/'))
            folder.chop(1);
        folder = folder.contains(u'/') ? folder.left(lastSeparator(folder, false) + 1) : QString();
        path.remove(0, 3);
    }
    return folder + path;
}

} // namespace

HelpNavigator::HelpNavigator(const QByteArray &archiveBytes, HelpView &view, Language language)
    : view_(view), archive_(archiveBytes), manual_(archive_, language) {
    LoadAliasMap(pageList_, manual_);
}

bool HelpNavigator::isDownload(const QString &path) {
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot < 0 || dot < lastSeparator(path, true))
        return false;
    return DownloadExtensions.contains(path.mid(dot).toLower());
}

DocumentFormat HelpNavigator::documentFormat(const QString &path) {
    return path.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive) ? DocumentFormat::Markdown
                                                                     : DocumentFormat::Html;
}

QString HelpNavigator::ResolvePagePath(const QString &path) {
    const QString resolved = resolve(path, CurrentFolder);
    CurrentFolder = resolved.left(lastSeparator(resolved, false) + 1);
    return resolved;
}

QString HelpNavigator::ResolveResourcePath(const QString &path) const {
    QString folder = CurrentFolder;
    return resolve(path, folder);
}

void HelpNavigator::showContext(qint32 context) {
    int position = pageList_.indexOfContext(context);
    if (position < 0)
        position = pageList_.indexOfContext(0);
    if (position < 0)
        return;
    CurrentFolder.clear();
    LoadPage(pageList_.path(position), true);
}

void HelpNavigator::LoadPage(const QString &target, bool recordHistory) {
    if (target.isEmpty())
        return;
    if (target.startsWith(QStringLiteral("http"))) {
        view_.openUrl(target);
        return;
    }
    QString path = target;
    QString anchor;
    const qsizetype hash = path.indexOf(u'#');
    const bool hasAnchor = hash >= 0;
    if (hasAnchor) {
        anchor = path.mid(hash + 1);
        path.truncate(hash);
    }
    if (!path.isEmpty()) {
        path = ResolvePagePath(path);
        view_.followPage(pageList_.indexOfPath(path));
        const bool download = isDownload(path);
        if (recordHistory && !download && (BackList.isEmpty() || BackList.last() != path)) {
            BackList.append(path);
            updateButtons();
        }
        view_.setStatusText(path);
        const QByteArray bytes = manual_.extract(path);
        if (bytes.isEmpty())
            view_.setStatusText(QStringLiteral("Side not found: ") + path);
        else if (!download)
            view_.showDocument(bytes, documentFormat(path));
        else
            save(path, bytes);
    }
    if (hasAnchor)
        view_.scrollToAnchor(anchor);
}

void HelpNavigator::save(const QString &path, const QByteArray &bytes) {
    const QString target = view_.saveFileName(path.mid(lastSeparator(path, false) + 1));
    if (target.isEmpty())
        return;
    // The user's old file stays as it was when the write fails.
    if (const WholeFileWrite written = replaceWholeFile(target, bytes); !written.ok)
        view_.reportError(written.error);
}

QByteArray HelpNavigator::htmlRequest(const QString &name) {
    const QString path = ResolveResourcePath(name);
    QByteArray bytes = manual_.extract(path);
    if (bytes.isEmpty() && !SearchRunning)
        view_.setStatusText(QStringLiteral("Data not found: ") + path);
    return bytes;
}

void HelpNavigator::htmlHotSpotClick(const QString &target) {
    if (target.indexOf(QStringLiteral("()")) >= 1) {
        view_.pressComponent(target.left(target.size() - 2));
        return;
    }
    LoadPage(target, true);
    clearForward();
}

void HelpNavigator::clearForward() {
    ForwardList.clear();
    updateButtons();
}

void HelpNavigator::spBackClick() {
    if (BackList.size() <= 1)
        return;
    ForwardList.append(BackList.takeLast());
    CurrentFolder.clear();
    LoadPage(BackList.last(), false);
    updateButtons();
}

void HelpNavigator::spFwdClick() {
    if (ForwardList.isEmpty())
        return;
    CurrentFolder.clear();
    LoadPage(ForwardList.last(), true);
    ForwardList.removeLast();
    updateButtons();
}

void HelpNavigator::updateButtons() {
    view_.setHistoryButtons(BackList.size() > 1, !ForwardList.isEmpty());
}

} // namespace wanlog
