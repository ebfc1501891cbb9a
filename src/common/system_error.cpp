#include "common/system_error.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>

namespace wanlog {

QString systemErrorText(int error) {
    // strerror() follows LC_MESSAGES; strerrordesc_np() is the C library's own English text.
    const char *text = strerrordesc_np(error);
    return text ? QString::fromUtf8(text) : QStringLiteral("error %1").arg(error);
}

QString fileFailureReason(const QString &path, int error, const QString &fallback, bool creating) {
    const QFileInfo file(path);
    if (file.isDir())
        return systemErrorText(EISDIR);
    if (creating && error == ENOENT && !file.exists() && QFileInfo(file.absolutePath()).isDir())
        return QStringLiteral("the folder %1 takes no new file there").arg(file.absolutePath());
    if (error != 0)
        return systemErrorText(error);
    return fallback;
}

} // namespace wanlog
