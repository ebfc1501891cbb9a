#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace wanlog {

struct WholeFileWrite {
    bool ok = false;
    // Why not, as the line the user reads: "Cannot create <path>: <reason>" or "Cannot write <path>: …",
    // the reason in the system's English words.
    QString error;
};

// What a replace does with what stands at the name, and what the new file gets.
struct WholeFileReplace {
    enum class Link {
        Refuse,  // a symbolic link at the name is not written through or over ("it is a symbolic link…")
        Replace, // the link itself is replaced by the file, and what it pointed to stays as it was
        Follow,  // the file the link points to is replaced, in its own folder
    };
    Link link = Link::Refuse;
    // The mode of a file made new (the umask applies).
    unsigned mode = 0666;
    // An existing file's mode and, where the process may give it, its owner pass to the new one; without,
    // the new file always gets `mode` and the process's owner.
    bool keepMode = true;
};

// The one way a file is replaced whole: the bytes are written beside it under a hidden name, flushed to the
// disk, closed (a file system that writes late reports there), renamed over the name and the folder flushed
// too, so a full disk, a size limit, a folder that refuses the file or a power cut leaves the old file or
// the new one, never a half-written one, and no stray file beside it. Anything else at the name (a folder,
// a FIFO, a device) is refused. `folderFd` stays the caller's; `name` is a plain name within it;
// `shownPath` names it in messages ("Cannot create <path>: <reason>", "Cannot write <path>: …").
WholeFileWrite replaceWholeFileAt(int folderFd, const QString &name, const QString &shownPath,
                                  const QByteArray &bytes, const WholeFileReplace &how = {});
// The same for a path: its folder is opened, and a link at the path is followed unless `how` says otherwise.
WholeFileWrite replaceWholeFile(const QString &path, const QByteArray &bytes,
                                const WholeFileReplace &how = {.link = WholeFileReplace::Link::Follow});

// A file that lives in one folder and is only ever a regular file there: it is read and replaced through
// the folder's descriptor, never through a symbolic link, and nothing else of that name (a link, a FIFO, a
// device, a folder) is read or replaced. A folder that others may write (a service's, its [Run] program's)
// can hold a link to /etc/shadow under the file's name; a process with more rights must not follow it.
class FileInFolder {
public:
    // `folderFd` stays the caller's; `name` is a plain name within it; `shownPath` names it in messages.
    FileInFolder(int folderFd, QString name, QString shownPath);

    struct Read {
        bool ok = false;
        std::optional<QByteArray> bytes; // none when there is no such file yet
        QString error;                   // "Cannot open <path>: <reason>" or "Cannot read …"
    };
    Read read() const;
    // Through replaceWholeFileAt(), a link at the name refused. An existing file's mode and, where the
    // process may give it, its owner pass to the new one.
    WholeFileWrite replace(const QByteArray &bytes) const;

    struct Append {
        bool ok = false;
        bool refused = false; // `accepts` refused the file as it is: nothing was written
        QString error;        // "Cannot open <path>: <reason>", "Cannot create …" or "Cannot write …"
    };
    // The bytes added at the end of the file, which is made when missing: written whole and on the disk
    // (fdatasync) before it returns, or, when a write stops part way (a full disk, a size limit) or the sync
    // fails, cut back to the length it had, so the file never ends in a part of them. What was there is
    // never rewritten, so a crash can cost at most the bytes being added. `accepts`, when set, is shown the
    // first 3 and the last 2 bytes of a file that is not empty before anything is written.
    Append
    append(const QByteArray &bytes,
           const std::function<bool(const QByteArray &head, const QByteArray &tail)> &accepts = {}) const;

private:
    int folderFd_;
    QString name_;
    QString shownPath_;
};

// A file read whole, without waiting and within a size: a FIFO, a device, a folder or a socket in its place
// is refused rather than read (a FIFO would wait for a writer for good, /dev/zero fill the memory), and so is
// a file of more than `maxBytes`. A symbolic link is followed: a configuration may be kept elsewhere.
struct LimitedRead {
    std::optional<QByteArray> bytes; // none when refused
    bool opened = false;             // whether it was refused after it was opened
    qint64 tooLarge = -1;            // the size found, when that was the reason
    QString reason;                  // why, in the system's English words
};
LimitedRead readRegularFile(const QString &path, qint64 maxBytes);

} // namespace wanlog
