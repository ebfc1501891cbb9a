#include "help/help_browser.h"

#include <QMouseEvent>
#include <QTextDocument>

namespace wanlog {

HelpBrowser::HelpBrowser(QWidget *parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &HelpBrowser::anchorActivated);
}

QVariant HelpBrowser::loadResource(int type, const QUrl &name) {
    if (!onRequest || (type != QTextDocument::ImageResource && type != QTextDocument::StyleSheetResource))
        return {};
    const QByteArray bytes = onRequest(name.toString());
    if (type == QTextDocument::StyleSheetResource)
        return QString::fromUtf8(bytes);
    return bytes;
}

void HelpBrowser::mouseReleaseEvent(QMouseEvent *event) {
    // The view reports a click as a URL, which changes what the page wrote (scheme case, relative parts);
    // the target under the pointer is the text as written.
    releasedOn_ = anchorAt(event->position().toPoint());
    QTextBrowser::mouseReleaseEvent(event);
    releasedOn_.clear();
}

void HelpBrowser::anchorActivated(const QUrl &url) {
    QString target = releasedOn_;
    if (target.isEmpty())
        target = textCursor().charFormat().anchorHref(); // a link chosen with the keyboard
    if (target.isEmpty())
        target = url.toString();
    if (onHotSpotClick)
        onHotSpotClick(target);
}

} // namespace wanlog
