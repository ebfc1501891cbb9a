#include "tests/support/refused_writes.h"

#include <QFile>

#include <csignal>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wanlog::test {

namespace {

bool setImmutable(const QString &path, bool on) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

RefusingFolder::RefusingFolder(QString path) : path_(std::move(path)) {
    ::chmod(QFile::encodeName(path_).constData(), 0555);
    refuses_ = probeRefused();
    if (!refuses_) {
        immutable_ = setImmutable(path_, true);
        refuses_ = immutable_ && probeRefused();
    }
}

RefusingFolder::~RefusingFolder() {
    if (immutable_)
        setImmutable(path_, false);
    ::chmod(QFile::encodeName(path_).constData(), 0755);
}

bool RefusingFolder::probeRefused() const {
    const QByteArray probe = QFile::encodeName(path_ + QStringLiteral("/.probe"));
    const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return true;
    ::close(fd);
    ::unlink(probe.constData());
    return false;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
}

} // namespace wanlog::test
