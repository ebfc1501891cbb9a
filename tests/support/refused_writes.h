#pragma once

#include <QString>

#include <sys/resource.h>

namespace wanlog::test {

// A folder in which no file can be created: its write permission is taken away, and where that does not
// stop the process (it runs as root) the folder is made immutable as well. Undone when destroyed.
class RefusingFolder {
public:
    explicit RefusingFolder(QString path);
    ~RefusingFolder();
    RefusingFolder(const RefusingFolder &) = delete;
    RefusingFolder &operator=(const RefusingFolder &) = delete;

    // False when this system lets the process write there all the same (no immutable flag on its file
    // system, or no right to set it).
    bool refuses() const { return refuses_; }

private:
    bool probeRefused() const;

    QString path_;
    bool immutable_ = false;
    bool refuses_ = false;
};

// A full disk or an exhausted quota, as a limit on the size of every file this process writes: writes
// beyond it fail with EFBIG instead of raising SIGXFSZ. Undone when destroyed.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// The calling thread meets file permissions as an ordinary user does: root's rights to pass over them
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) leave its effective set, and come back when the
// object goes. Other threads keep theirs. Nothing changes for a process that never had them.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride();
    ~WithoutPermissionOverride();
    WithoutPermissionOverride(const WithoutPermissionOverride &) = delete;
    WithoutPermissionOverride &operator=(const WithoutPermissionOverride &) = delete;

    // False when the thread's capabilities could not be read or set.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    unsigned int savedEffective_[2] = {0, 0};
};

// A disk that fills up: a tmpfs of `bytes` mounted over the folder, which needs root (CAP_SYS_ADMIN).
// Unmounted when destroyed, with whatever was written there.
class SmallFileSystem {
public:
    SmallFileSystem(QString folder, qint64 bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    // False when the mount was refused (not root, or no right to mount here); the reason is in error().
    bool mounted() const { return mounted_; }
    QString error() const { return error_; }

private:
    QString folder_;
    bool mounted_ = false;
    QString error_;
};

} // namespace wanlog::test
