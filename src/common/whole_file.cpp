#include "common/whole_file.h"

#include "common/system_error.h"

#include <QSaveFile>

#include <cerrno>

namespace wanlog {

namespace {
WholeFileWrite failed(const char *what, const QString &path, const QString &reason) {
    return {false, QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, reason)};
}
} // namespace

WholeFileWrite replaceWholeFile(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    // Unbuffered, so a short write (disk full, size limit) shows at write() with its reason instead of
    // vanishing in a flush that commit() does not report.
    // The reasons are the system's English ones: Qt's would follow the German translation the window loads,
    // in the middle of an English line.
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failed("Cannot create", path, fileFailureReason(path, errno, file.errorString(), true));
    // A write that stops part way comes back short without a reason; the reason only comes with the next
    // write, which fails outright.
    for (qsizetype done = 0; done < bytes.size();) {
        errno = 0;
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            const QString reason = fileFailureReason(path, errno, file.errorString());
            file.cancelWriting();
            return failed("Cannot write", path, reason);
        }
        done += written;
    }
    errno = 0;
    if (!file.commit())
        return failed("Cannot write", path, fileFailureReason(path, errno, file.errorString()));
    return {true, {}};
}

} // namespace wanlog
