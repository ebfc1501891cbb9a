#include "core/daily_log.h"

#include "common/clock.h"
#include "common/deadline.h"
#include "common/system_error.h"
#include "common/text_util.h"
#include "common/whole_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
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
    return fileNameFor(clock_.now().date());
}

QString DailyLog::fileNameFor(const QDate &day) const {
    const QString name = day.toString(QStringLiteral("yyMMdd")) + QStringLiteral("_Log.txt");
    return folder_.isEmpty() ? name : QDir(folder_).filePath(name);
}

void DailyLog::addLine(const QString &line) const {
    addLines(clock_.now().date(), {line});
}

void DailyLog::addLines(const QDate &day, const QStringList &lines,
                        std::chrono::milliseconds lockPatience) const {
    const QString path = fileNameFor(day);
    const FolderLock lock(folder_, lockPatience.count() >= 0 ? lockPatience : lockPatience_);
    const FileInFolder file(lock.fd(), QFileInfo(path).fileName(), path);
    // A line may carry an endpoint's text; whoever cats the file must not get its escape sequences.
    QStringList escaped;
    for (const QString &line : lines)
        escaped.append(escapeControls(line));

    // A file in this form takes the lines at its end; any other is turned into it first.
    const auto ownForm = [](const QByteArray &head, const QByteArray &tail) {
        const bool marked =
            head.startsWith("\xEF\xBB\xBF") || head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF");
        return !marked && tail == "\r\n";
    };
    const FileInFolder::Append appended = file.append(joinLines(escaped).toUtf8(), ownForm);
    if (appended.ok)
        return;
    if (!appended.refused)
        throw std::runtime_error(appended.error.toStdString());

    const FileInFolder::Read existing = file.read();
    if (!existing.ok)
        throw std::runtime_error(existing.error.toStdString());
    QStringList all;
    if (existing.bytes)
        all = bytesToLines(*existing.bytes);
    all.append(escaped);
    const WholeFileWrite written = file.replace(joinLines(all).toUtf8());
    if (!written.ok)
        throw std::runtime_error(written.error.toStdString());
}

DailyRecord::DailyRecord(const Clock &clock, QString folder, std::chrono::milliseconds lockPatience)
    : clock_(clock), log_(clock, std::move(folder), lockPatience) {}

QString DailyRecord::writeWaiting(std::chrono::milliseconds lockPatience, int *written) {
    while (!waiting_.empty()) {
        const QDate day = waiting_.front().day;
        QStringList lines;
        for (auto it = waiting_.begin(); it != waiting_.end() && it->day == day; ++it)
            lines.append(it->text);
        try {
            log_.addLines(day, lines, lockPatience);
        } catch (const std::exception &e) {
            return QString::fromUtf8(e.what());
        }
        waiting_.erase(waiting_.begin(), waiting_.begin() + lines.size());
        *written += int(lines.size());
    }
    return {};
}

DailyRecord::Outcome DailyRecord::add(const QString &line) {
    Outcome outcome;
    if (waiting_.size() >= std::size_t(kMaxWaiting)) {
        waiting_.pop_front();
        outcome.firstDropped = !droppedInStreak_;
        droppedInStreak_ = true;
    }
    waiting_.push_back({clock_.now().date(), line});
    // Those that waited go first, so the file keeps the order of the changes.
    int written = 0;
    outcome.failure = writeWaiting(std::chrono::milliseconds(-1), &written);
    outcome.written = outcome.failure.isEmpty();
    outcome.writtenLater = outcome.written ? written - 1 : written;
    if (outcome.written) {
        failing_ = false;
        droppedInStreak_ = false;
    } else {
        outcome.streakBegins = !failing_;
        failing_ = true;
    }
    return outcome;
}

DailyRecord::Flushed DailyRecord::flush(std::chrono::milliseconds lockPatience) {
    Flushed flushed;
    if (!waiting_.empty() && writeWaiting(lockPatience, &flushed.written).isEmpty()) {
        failing_ = false;
        droppedInStreak_ = false;
    }
    flushed.lost = int(waiting_.size());
    return flushed;
}

} // namespace wanlog
