#pragma once

#include <QByteArray>
#include <QString>

namespace wanlog {

struct WholeFileWrite {
    bool ok = false;
    // Why not, as the line the user reads: "Cannot create <path>: <reason>" or "Cannot write <path>: …",
    // the reason in the system's English words.
    QString error;
};

// Writes the bytes beside the file and renames them over it at the end: a full disk, a size limit or a
// folder that refuses the file leaves the old file as it was, never a half-written one.
WholeFileWrite replaceWholeFile(const QString &path, const QByteArray &bytes);

} // namespace wanlog
