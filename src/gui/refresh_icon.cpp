#include "gui/refresh_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace wanlog {

namespace {

QPixmap paintedArrow(int size, const QColor &color) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal unit = size / 16.0;
    QPen pen(color, 1.6 * unit);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    // Qt counts angles counter-clockwise from three o'clock, in sixteenths of a degree.
    const QRectF circle(2.5 * unit, 2.5 * unit, 11 * unit, 11 * unit);
    painter.drawArc(circle, 60 * 16, 280 * 16);
    // The head sits where the arc begins (60 degrees) and points along it, clockwise.
    QPainterPath head;
    head.moveTo(12.9 * unit, 0.6 * unit);
    head.lineTo(13.6 * unit, 6.6 * unit);
    head.lineTo(8.2 * unit, 4.4 * unit);
    head.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(head);
    return pixmap;
}

} // namespace

QIcon refreshIcon(const QColor &color) {
    QIcon icon;
    for (int size : {16, 32})
        icon.addPixmap(paintedArrow(size, color));
    return icon;
}

} // namespace wanlog
