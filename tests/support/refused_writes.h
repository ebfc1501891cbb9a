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

} // namespace wanlog::test
