#include "core/daily_log.h"

#include "common/clock.h"
#include "common/deadline.h"
#include "common/system_error.h"
#include "common/text_util.h"
#include "common/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace wanlog {

namespace {
[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error(QStringLiteral("%1 %2: %3").arg(what, path, reason).toStdString());
}

// Two programs that share the folder read, append and replace the same file; without taking turns, one
// replaces the file with a copy that misses the other's line. The lock is on the folder, as the file
// itself is a new one after each replace, and goes with the descriptor however the holder ends. The same
// descriptor is where the file is read and replaced, so the folder cannot be swapped in between.
class FolderLock {
public:
    FolderLock(const QString &folder, std::chrono::milliseconds patience) {
        const QByteArray path = QFile::encodeName(folder.isEmpty() ? QStringLiteral(".") : folder);
        fd_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0)
            fail(QStringLiteral("Cannot open"), QFile::decodeName(path), systemErrorText(errno));
        const Deadline deadline = Deadline::in(patience);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if ((error != EWOULDBLOCK && error != EINTR) || deadline.passed()) {
                ::close(fd_);
                fail(QStringLiteral("Cannot lock"), QFile::decodeName(path),
                     error == EWOULDBLOCK ? QStringLiteral("another program keeps the folder locked")
                                          : systemErrorText(error));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};
} // namespace

DailyLog::DailyLog(const Clock &clock, QString folder, std::chrono::milliseconds lockPatience)
    : clock_(clock), folder_(std::move(folder)), lockPatience_(lockPatience) {}

QString DailyLog::currentFileName() const {
    const QString name = clock_.now().date().toString(QStringLiteral("yyMMdd")) + QStringLiteral("_Log.txt");
    return folder_.isEmpty() ? name : QDir(folder_).filePath(name);
}

void DailyLog::addLine(const QString &line) const {
    const QString path = currentFileName();
    const FolderLock lock(folder_, lockPatience_);
    const FileInFolder file(lock.fd(), QFileInfo(path).fileName(), path);
    const FileInFolder::Read existing = file.read();
    if (!existing.ok)
        throw std::runtime_error(existing.error.toStdString());
    QStringList lines;
    if (existing.bytes)
        lines = bytesToLines(*existing.bytes);
    // The line may carry an endpoint's text; whoever cats the file must not get its escape sequences.
    lines.append(escapeControls(line));

    const WholeFileWrite written = file.replace(joinLines(lines).toUtf8());
    if (!written.ok)
        throw std::runtime_error(written.error.toStdString());
}

} // namespace wanlog
