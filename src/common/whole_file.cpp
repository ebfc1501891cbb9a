#include "common/whole_file.h"

#include "common/system_error.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wanlog {

namespace {
WholeFileWrite failed(const char *what, const QString &path, const QString &reason) {
    return {false, QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, reason)};
}

// Why a name that is there is not a file to read or replace.
QString notARegularFile(mode_t mode) {
    if (S_ISDIR(mode))
        return systemErrorText(EISDIR);
    if (S_ISLNK(mode))
        return QStringLiteral("it is a symbolic link, and only a regular file is written");
    if (S_ISFIFO(mode))
        return QStringLiteral("it is a FIFO, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("it is a device, not a regular file");
    return QStringLiteral("it is not a regular file");
}

// A name that cannot be made in the folder: the kernel says "No such file or directory" when the folder
// itself was deleted (a working folder removed under a running program), which points nowhere.
QString creationFailure(int folderFd, int error) {
    struct stat folder = {};
    if (error == ENOENT && ::fstat(folderFd, &folder) == 0 && folder.st_nlink == 0)
        return QStringLiteral("its folder has been deleted");
    return systemErrorText(error);
}

// The same for a file that replaces another, which also names a folder that takes no new file (/proc).
QString creationFailure(int folderFd, const QString &shownPath, int error) {
    struct stat folder = {};
    if (error == ENOENT && ::fstat(folderFd, &folder) == 0 && folder.st_nlink == 0)
        return creationFailure(folderFd, error);
    return fileFailureReason(shownPath, error, {}, true);
}

bool writeWhole(int fd, const QByteArray &bytes, int *error) {
    // A write that stops part way comes back short without a reason; the reason only comes with the next
    // write, which fails outright.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            *error = written < 0 ? errno : EIO;
            return false;
        }
        done += written;
    }
    return true;
}
} // namespace

WholeFileWrite replaceWholeFileAt(int folderFd, const QString &name, const QString &shownPath,
                                  const QByteArray &bytes, const WholeFileReplace &how) {
    const QByteArray encoded = QFile::encodeName(name);
    struct stat existing = {};
    bool exists = false;
    if (::fstatat(folderFd, encoded.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link to follow was resolved by the caller, which knows the link's folder.
        if (S_ISLNK(existing.st_mode) && how.link != WholeFileReplace::Link::Refuse)
            exists = false;
        else if (!S_ISREG(existing.st_mode))
            return failed("Cannot write", shownPath, notARegularFile(existing.st_mode));
        else
            exists = true;
    } else if (errno != ENOENT) {
        return failed("Cannot write", shownPath, systemErrorText(errno));
    }

    // Beside the file, under a name nobody else uses; hidden, so a listing of the folder skips it.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = '.' + encoded + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::openat(folderFd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode_t(how.mode));
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed("Cannot create", shownPath, creationFailure(folderFd, shownPath, errno));
    bool handedOver = false;
    // A copy handed to another user can only be removed from a folder with the sticky bit once it is the
    // process's again.
    const auto removeTemporary = [&] {
        if (handedOver) {
            [[maybe_unused]] const int back =
                ::fchownat(folderFd, temporary.constData(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW);
        }
        ::unlinkat(folderFd, temporary.constData(), 0);
    };
    const auto discard = [&](const char *what, int error) {
        ::close(fd);
        removeTemporary();
        return failed(what, shownPath, systemErrorText(error));
    };
    if (exists && how.keepMode) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0)
            return discard("Cannot write", errno);
        // A root run (a cron line) keeps the file the service's user's; elsewhere this is refused,
        // harmlessly.
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
            handedOver = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
        }
    }
    int error = 0;
    if (!writeWhole(fd, bytes, &error))
        return discard("Cannot write", error);
    if (::fsync(fd) != 0)
        return discard("Cannot write", errno);
    // A file system that writes late (NFS) may report the failure only here.
    if (::close(fd) != 0) {
        error = errno;
        removeTemporary();
        return failed("Cannot write", shownPath, systemErrorText(error));
    }
    // The rename replaces the name, never what a link planted since the check points to.
    if (::renameat(folderFd, temporary.constData(), folderFd, encoded.constData()) != 0) {
        error = errno;
        removeTemporary();
        return failed("Cannot write", shownPath, systemErrorText(error));
    }
    // The rename itself lasts only once the folder is on the disk too.
    ::fsync(folderFd);
    return {true, {}};
}

WholeFileWrite replaceWholeFile(const QString &path, const QByteArray &bytes, const WholeFileReplace &how) {
    QFileInfo target(path);
    if (how.link == WholeFileReplace::Link::Follow) {
        // Each link in turn, as the kernel would; a loop ends at the kernel's own limit of links.
        for (int hops = 0; target.isSymLink() && hops < 40; ++hops)
            target = QFileInfo(target.symLinkTarget());
    }
    const QString folder = target.absolutePath();
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return failed("Cannot create", path, fileFailureReason(path, errno, {}, true));
    const WholeFileWrite written = replaceWholeFileAt(folderFd, target.fileName(), path, bytes, how);
    ::close(folderFd);
    return written;
}

FileInFolder::FileInFolder(int folderFd, QString name, QString shownPath)
    : folderFd_(folderFd), name_(std::move(name)), shownPath_(std::move(shownPath)) {}

FileInFolder::Read FileInFolder::read() const {
    const QByteArray name = QFile::encodeName(name_);
    // Without following a link, and without waiting: a FIFO opened for reading would wait for a writer.
    const int fd = ::openat(folderFd_, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return {true, std::nullopt, {}};
        struct stat st = {};
        const QString reason =
            error == ELOOP && ::fstatat(folderFd_, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0
                ? notARegularFile(st.st_mode)
                : systemErrorText(error);
        return {false, std::nullopt, QStringLiteral("Cannot open %1: %2").arg(shownPath_, reason)};
    }
    Read result;
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        result.error = QStringLiteral("Cannot read %1: %2").arg(shownPath_, systemErrorText(errno));
    } else if (!S_ISREG(st.st_mode)) {
        result.error = QStringLiteral("Cannot open %1: %2").arg(shownPath_, notARegularFile(st.st_mode));
    } else {
        QByteArray bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result.error = QStringLiteral("Cannot read %1: %2").arg(shownPath_, systemErrorText(errno));
                break;
            }
            if (got == 0) {
                result.ok = true;
                result.bytes = std::move(bytes);
                break;
            }
            bytes.append(buffer, got);
        }
    }
    ::close(fd);
    return result;
}

WholeFileWrite FileInFolder::replace(const QByteArray &bytes) const {
    return replaceWholeFileAt(folderFd_, name_, shownPath_, bytes);
}

FileInFolder::Append
FileInFolder::append(const QByteArray &bytes,
                     const std::function<bool(const QByteArray &, const QByteArray &)> &accepts) const {
    const QByteArray name = QFile::encodeName(name_);
    const auto failed = [this](const char *what, const QString &reason) {
        return Append{false, false, QStringLiteral("%1 %2: %3").arg(QLatin1String(what), shownPath_, reason)};
    };
    // Looked at first, so that nothing but a regular file is even opened: opening a device can do things.
    struct stat st = {};
    bool existed = false;
    if (::fstatat(folderFd_, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode))
            return failed("Cannot open", notARegularFile(st.st_mode));
        existed = true;
    } else if (errno != ENOENT) {
        return failed("Cannot open", systemErrorText(errno));
    }
    // Read as well as written, for its first and last bytes; never through a link, and never waiting for a
    // FIFO swapped in since.
    const int fd = ::openat(folderFd_, name.constData(),
                            O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        if ((error == ELOOP || error == ENXIO || error == EISDIR) &&
            ::fstatat(folderFd_, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
            return failed("Cannot open", notARegularFile(st.st_mode));
        return existed ? failed("Cannot open", systemErrorText(error))
                       : failed("Cannot create", creationFailure(folderFd_, error));
    }
    const auto closed = [fd](Append result) {
        ::close(fd);
        return result;
    };
    if (::fstat(fd, &st) != 0)
        return closed(failed("Cannot open", systemErrorText(errno)));
    if (!S_ISREG(st.st_mode))
        return closed(failed("Cannot open", notARegularFile(st.st_mode)));
    const off_t size = st.st_size;
    if (size > 0 && accepts) {
        char head[3] = {};
        char tail[2] = {};
        const ssize_t headRead = ::pread(fd, head, sizeof head, 0);
        const ssize_t tailRead =
            ::pread(fd, tail, size_t(std::min<off_t>(size, 2)), std::max<off_t>(0, size - 2));
        if (headRead < 0 || tailRead < 0)
            return closed(failed("Cannot read", systemErrorText(errno)));
        if (!accepts(QByteArray(head, headRead), QByteArray(tail, tailRead)))
            return closed({false, true, {}});
    }
    int error = 0;
    bool written = writeWhole(fd, bytes, &error);
    if (written && ::fdatasync(fd) != 0) {
        error = errno;
        written = false;
    }
    if (!written) {
        // Whatever part went in is taken back: the next try writes the bytes whole, and only once. A file
        // made for them goes again.
        [[maybe_unused]] const int cut = ::ftruncate(fd, size);
        if (!existed)
            ::unlinkat(folderFd_, name.constData(), 0);
        return closed(failed("Cannot write", systemErrorText(error)));
    }
    // The bytes are on the disk: a close that complains now must not have them written a second time.
    ::close(fd);
    // A file made now is only there after a crash once its name is on the disk too.
    if (!existed)
        ::fsync(folderFd_);
    return {true, false, {}};
}

LimitedRead readRegularFile(const QString &path, qint64 maxBytes) {
    LimitedRead result;
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a FIFO opened for reading would wait for a writer before fstat() could tell what it is.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        struct stat st = {};
        // A socket cannot be opened at all ("No such device or address"): what it is says more.
        result.reason = error == ENXIO && ::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)
                            ? notARegularFile(st.st_mode)
                            : fileFailureReason(path, error, QString());
        return result;
    }
    result.opened = true;
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        result.reason = systemErrorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        result.reason = notARegularFile(st.st_mode);
    } else if (st.st_size > maxBytes) {
        result.tooLarge = st.st_size;
    } else {
        // Up to one byte past the limit: a file that grows while it is read is refused as well.
        QByteArray bytes(qsizetype(std::min<qint64>(st.st_size, maxBytes) + 1), Qt::Uninitialized);
        qint64 done = 0;
        for (;;) {
            if (done == bytes.size()) {
                if (done > maxBytes) {
                    result.tooLarge = done;
                    break;
                }
                bytes.resize(qsizetype(std::min<qint64>(maxBytes + 1, done * 2)));
            }
            const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                result.reason = systemErrorText(errno);
                break;
            }
            if (got == 0) {
                bytes.resize(qsizetype(done));
                result.bytes = std::move(bytes);
                break;
            }
            done += got;
        }
    }
    ::close(fd);
    return result;
}

} // namespace wanlog
