#pragma once

#include <QString>

#include <chrono>

namespace wanlog {

class Clock;

// One text file per day ("yymmdd_Log.txt") in a folder, the current one by default. Every line is rewritten
// with CR LF and the file is replaced as a whole, so a failed write leaves yesterday's record as it was.
// Only a regular file of that name is read or replaced: a link, a FIFO or a device there fails the line.
class DailyLog {
public:
    // Another program writing the same folder's file gets `lockPatience` to finish before a line fails.
    explicit DailyLog(const Clock &clock, QString folder = {},
                      std::chrono::milliseconds lockPatience = std::chrono::seconds(5));

    QString currentFileName() const;
    // Control characters in the line are written escaped (see escapeControls).
    // Throws std::runtime_error with the system's reason when the file can't be read or written.
    void addLine(const QString &line) const;

private:
    const Clock &clock_;
    QString folder_;
    std::chrono::milliseconds lockPatience_;
};

} // namespace wanlog
