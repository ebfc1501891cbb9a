// What the main window costs at start: no image-format plugin (gif, ico, jpeg, …) may be loaded to put it
// up, and the refresh button shows its arrow either way, as a glyph or as the painted picture. A program of
// its own, so no other window of the test suite has loaded a plugin before.
#include "gui/main_window.h"
#include "gui/refresh_icon.h"
#include "tests/support/qt_print.h"
#include "ui_main_window.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>

using namespace wanlog;

namespace {

// The image-format plugins mapped into this process, one per line.
QString mappedImagePlugins() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    EXPECT_TRUE(maps.open(QIODevice::ReadOnly));
    QStringList plugins;
    for (const QByteArray &line : maps.readAll().split('\n'))
        if (line.contains("/imageformats/"))
            plugins.append(QString::fromUtf8(line.mid(line.indexOf('/'))));
    plugins.removeDuplicates();
    return plugins.join(u'\n');
}

// Pixels of the picture that are drawn (not transparent), and whether every one of them has the colour.
struct Drawn {
    int pixels = 0;
    bool allInColour = true;
};

Drawn drawnPixels(const QIcon &icon, int size, const QColor &colour) {
    const QImage image = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    Drawn drawn;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 0)
                continue;
            ++drawn.pixels;
            // The edges are smoothed: a faint pixel's colour comes back from its alpha with rounding.
            const int off =
                std::max({std::abs(pixel.red() - colour.red()), std::abs(pixel.green() - colour.green()),
                          std::abs(pixel.blue() - colour.blue())});
            drawn.allInColour = drawn.allInColour && (pixel.alpha() < 32 || off <= 8);
        }
    return drawn;
}

TEST(WindowStart, PaintedArrowInTheColourWithoutImagePlugins) {
    for (const QColor &colour : {QColor(Qt::black), QColor(250, 250, 250), QColor(30, 90, 200)}) {
        const QIcon icon = refreshIcon(colour);
        for (int size : {16, 32}) {
            SCOPED_TRACE(testing::Message() << colour.name().toStdString() << " at " << size);
            EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
            const Drawn drawn = drawnPixels(icon, size, colour);
            // An arc around most of the square and a head, not a dot and not a filled square.
            EXPECT_GT(drawn.pixels, size * size / 8);
            EXPECT_LT(drawn.pixels, size * size / 2);
            EXPECT_TRUE(drawn.allInColour);
        }
    }
    EXPECT_EQ(mappedImagePlugins(), QString());
}

TEST(WindowStart, MainWindowUpWithoutImagePlugins) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TfrmMain window(dir.filePath(QStringLiteral("none.ini")));
    window.show();
    const QToolButton *refresh = window.form().spStart;
    // Without a font that has the arrow (U+2B6E, which many fonts lack) the button shows the
    // painted picture alone; with one, the glyph.
    if (QFontMetrics(refresh->font()).inFontUcs4(0x2B6E)) {
        EXPECT_TRUE(refresh->icon().isNull());
    } else {
        EXPECT_EQ(refresh->toolButtonStyle(), Qt::ToolButtonIconOnly);
        EXPECT_GT(drawnPixels(refresh->icon(), 16, refresh->palette().color(QPalette::ButtonText)).pixels, 0);
    }
    EXPECT_EQ(refresh->text(), QString::fromUtf8("\u2B6E"));
    EXPECT_EQ(mappedImagePlugins(), QString());
}

} // namespace
