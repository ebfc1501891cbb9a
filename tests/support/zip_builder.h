#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace wanlog::test {

struct ZipEntry {
    QString name;
    QByteArray data;
    bool deflate = true;
};

// A ZIP archive in memory holding the entries in the given order (libzip, as the build's archive tool).
QByteArray makeZip(const QList<ZipEntry> &entries);

} // namespace wanlog::test
