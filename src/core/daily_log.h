#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>

namespace wanlog {

class Clock;

// One text file per day ("yymmdd_Log.txt") in a folder, the current one by default, every line ended by
// CR LF, in UTF-8. A line is appended and synced to the disk before the call returns; what the file held
// is never read or rewritten, so a line costs the same however long the day's file has grown, and a write
// that fails, or a crash, cannot take an earlier line with it. A file that another tool wrote (a byte-order
// mark, UTF-16, a last line without CR LF) is read and rewritten once in that form, as a whole: written
// beside, synced and renamed over it. Only a regular file of that name is written: a link, a FIFO or a
// device there fails the line.
class DailyLog {
public:
    // Another program writing the same folder's file gets `lockPatience` to finish before a line fails.
    explicit DailyLog(const Clock &clock, QString folder = {},
                      std::chrono::milliseconds lockPatience = std::chrono::seconds(5));

    QString currentFileName() const;
    QString fileNameFor(const QDate &day) const;
    // Control characters in the line are written escaped (see escapeControls).
    // Throws std::runtime_error with the system's reason when the file can't be read or written.
    void addLine(const QString &line) const;
    // The lines, in order, to the file of `day`, in one write; as addLine() otherwise. The lock is waited
    // for `lockPatience` when given, the constructor's otherwise.
    void addLines(const QDate &day, const QStringList &lines,
                  std::chrono::milliseconds lockPatience = std::chrono::milliseconds(-1)) const;

private:
    const Clock &clock_;
    QString folder_;
    std::chrono::milliseconds lockPatience_;
};

// The daily lines of a run, none lost to a write that failed (a full disk, the folder locked or gone): a
// line that could not be written waits in memory, and goes into the file with the next line that can be
// written, before it and in the order they came, each into the file of its own day and with its own time.
// At most kMaxWaiting lines wait; past that the oldest one is dropped.
class DailyRecord {
public:
    static constexpr int kMaxWaiting = 1000;

    explicit DailyRecord(const Clock &clock, QString folder = {},
                         std::chrono::milliseconds lockPatience = std::chrono::seconds(5));

    // What came of a line, for the activity log: each failing streak is told once, when it begins.
    struct Outcome {
        bool written = false;      // the line is in its file, and every line that waited before it
        QString failure;           // why the line was not written; empty when it was
        bool streakBegins = false; // the first failure since the last line that was written
        int writtenLater = 0;      // lines that had waited and are in their files now
        bool firstDropped = false; // the bound dropped a line, the first time in this streak
    };
    // The line, with the day of the clock's now.
    Outcome add(const QString &line);
    struct Flushed {
        int written = 0; // lines that had waited and are in their files now
        int lost = 0;    // lines that still could not be written, lost with the run
    };
    // At the end of a run: what waits is tried once more, waiting for a lock at most `lockPatience`.
    Flushed flush(std::chrono::milliseconds lockPatience);
    int waiting() const { return int(waiting_.size()); }
    const DailyLog &log() const { return log_; }

private:
    struct Line {
        QDate day;
        QString text;
    };
    // Writes what waits, a day's lines at a time, until a write fails; the reason then, empty when all went.
    // Counts the lines written into `written`.
    QString writeWaiting(std::chrono::milliseconds lockPatience, int *written);

    const Clock &clock_;
    DailyLog log_;
    std::deque<Line> waiting_;
    bool failing_ = false;
    bool droppedInStreak_ = false;
};

} // namespace wanlog
