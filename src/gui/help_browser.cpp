#include "gui/help_browser.h"

#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

namespace wanlog {

namespace {

// What a picture's format said before it was fitted: its name and the size the page gave it (0 for none).
constexpr int PageName = QTextFormat::UserProperty + 1;
constexpr int PageWidth = QTextFormat::UserProperty + 2;
constexpr int PageHeight = QTextFormat::UserProperty + 3;

} // namespace

HelpBrowser::HelpBrowser(QWidget *parent) : QTextBrowser(parent) {
    setOpenLinks(false);
    setOpenExternalLinks(false);
    // A line breaks between words only: a column too narrow for a word is widened instead.
    setWordWrapMode(QTextOption::WordWrap);
    // Nothing here is the user's to undo, and fitted pictures would pile up edits otherwise.
    document()->setUndoRedoEnabled(false);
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

void HelpBrowser::setFitsPictures(bool on) {
    fitsPictures_ = on;
    fitPictures();
}

qreal HelpBrowser::pictureRoom() const {
    // Room for the scroll bar is kept, so that a page that grows one does not then scroll sideways.
    int width = viewport()->width();
    if (!verticalScrollBar()->isVisible())
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    return width - 2 * document()->documentMargin();
}

QImage HelpBrowser::picture(const QString &name) const {
    const QVariant data = document()->resource(QTextDocument::ImageResource, QUrl(name));
    if (data.userType() == QMetaType::QImage)
        return data.value<QImage>();
    if (data.userType() == QMetaType::QPixmap)
        return data.value<QPixmap>().toImage();
    return QImage::fromData(data.toByteArray());
}

void HelpBrowser::fitPictures() {
    if (!fitsPictures_)
        return;
    QTextDocument *doc = document();
    const qreal room = pictureRoom();
    struct Change {
        int position;
        int length;
        QTextImageFormat format;
    };
    QList<Change> changes;
    for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat blockFormat = block.blockFormat();
        const qreal blockRoom = room - blockFormat.leftMargin() - blockFormat.rightMargin() -
                                blockFormat.indent() * doc->indentWidth() - blockFormat.textIndent();
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.charFormat().isImageFormat())
                continue;
            QTextImageFormat format = fragment.charFormat().toImageFormat();
            if (!format.hasProperty(PageName)) {
                format.setProperty(PageName, format.name());
                format.setProperty(PageWidth, format.width());
                format.setProperty(PageHeight, format.height());
            }
            const QString name = format.property(PageName).toString();
            const QImage image = picture(name);
            if (image.isNull())
                continue;
            // The size the page asks for, the picture's own where it names none.
            qreal width = format.property(PageWidth).toReal();
            qreal height = format.property(PageHeight).toReal();
            if (width <= 0 && height <= 0) {
                width = image.width();
                height = image.height();
            } else if (width <= 0) {
                width = image.width() * height / image.height();
            } else if (height <= 0) {
                height = image.height() * width / image.width();
            }
            QString shownName = name;
            if (width > blockRoom && blockRoom > 0) {
                height = height * blockRoom / width;
                width = blockRoom;
                shownName = QStringLiteral("%1?fit=%2").arg(name).arg(int(width));
            }
            if (format.name() == shownName && format.width() == width && format.height() == height)
                continue;
            if (shownName != name) {
                // Scaled once, smoothly, rather than by the painter at every paint. Asking the document
                // whether it has the picture already would ask the archive for it.
                doc->addResource(QTextDocument::ImageResource, QUrl(shownName),
                                 image.scaled(int(width), qRound(height), Qt::IgnoreAspectRatio,
                                              Qt::SmoothTransformation));
            }
            format.setName(shownName);
            format.setWidth(width);
            format.setHeight(height);
            changes.append({fragment.position(), fragment.length(), format});
        }
    }
    for (const Change &change : changes) {
        QTextCursor cursor(doc);
        cursor.setPosition(change.position);
        cursor.setPosition(change.position + change.length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(change.format);
    }
}

void HelpBrowser::resizeEvent(QResizeEvent *event) {
    QTextBrowser::resizeEvent(event);
    fitPictures();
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
