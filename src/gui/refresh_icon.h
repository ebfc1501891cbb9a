#pragma once

#include <QColor>
#include <QIcon>

namespace wanlog {

// The refresh button's picture when no font can show its arrow: a circle open at the top right with an
// arrow head at its end, drawn in `color` at 16 and 32 pixels. It is painted, not looked up in the icon
// theme or read from an image file: either would load every image-format plugin at start.
QIcon refreshIcon(const QColor &color);

} // namespace wanlog
