// Renders the program's icon at the sizes of the desktop's icon theme: SOURCE X,Y,W,H OUTDIR SIZE..., writing
// OUTDIR/<size>x<size>/apps/wanlog.png from the given part of SOURCE. A part that is not square is centred on
// a transparent square.
#include <QDir>
#include <QImage>
#include <QPainter>

#include <cstdio>

// Crops the wanted part once, then scales that crop anew for each size, so no icon is made from an
// already reduced one. Sizes are checked as their turn comes: icons written before a bad size or a
// failed write stay on disk.
int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: scale_icon SOURCE X,Y,W,H OUTDIR SIZE...\n");
        return 2;
    }
    const QImage picture(QString::fromLocal8Bit(argv[1]));
    if (picture.isNull()) {
        std::fprintf(stderr, "scale_icon: cannot read %s\n", argv[1]);
        return 1;
    }
    const QStringList part = QString::fromLocal8Bit(argv[2]).split(u',');
    // A wrong count of fields, or a width or height that is not a number (toInt gives 0), ends as
    // an empty rectangle, which the next check refuses.
    const QRect rect = part.size() == 4
                           ? QRect(part[0].toInt(), part[1].toInt(), part[2].toInt(), part[3].toInt())
                           : QRect();
    if (rect.isEmpty() || !picture.rect().contains(rect)) {
        std::fprintf(stderr, "scale_icon: %s is not a part of the %dx%d picture\n", argv[2], picture.width(),
                     picture.height());
        return 2;
    }
    const QImage source = picture.copy(rect);
    const QDir outDir(QString::fromLocal8Bit(argv[3]));
    for (int i = 4; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
        if (!ok || size < 1 || size > 1024) {
            std::fprintf(stderr, "scale_icon: bad size %s\n", argv[i]);
            return 2;
        }
        // A 200x100 part at size 48 becomes 48x24 and is drawn at y = (48 - 24) / 2 = 12.
        const QImage scaled = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QImage icon(size, size, QImage::Format_ARGB32);
        // A new QImage holds uninitialised pixels, which would show in the margins.
        icon.fill(Qt::transparent);
        {
            // The block ends the painter before the icon is saved.
            QPainter painter(&icon);
            painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
        }
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        const QString target = outDir.filePath(folder + QStringLiteral("/wanlog.png"));
        // QImage::save creates no folders, so mkpath must come first; it also succeeds when the
        // folder exists.
        if (!outDir.mkpath(folder) || !icon.save(target, "PNG")) {
            std::fprintf(stderr, "scale_icon: cannot write %s\n", qPrintable(target));
            return 1;
        }
    }
    return 0;
}
