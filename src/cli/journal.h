#pragma once

#include "common/line_level.h"

#include <QByteArray>
#include <QString>

namespace wanlog {

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", as systemd sets it) names.
bool isJournalStream(int fd, const QByteArray &journalStream);

// "<4>" for a warning and "<3>" for an error when `fd` is the journal (as systemd's JOURNAL_STREAM tells
// at the start), so that "journalctl -p warning" finds the line; empty elsewhere, where a terminal or a
// log file would show the digits.
QByteArray journalPrefix(int fd, LineLevel level);

// An activity line's weight: "E: " (an escaped error, no connection) and "Log: " (the daily file could not
// be written) are errors, a health ping that began to fail a warning, a DNS name that failed for good an
// error and one whose try failed a warning, everything else is information.
LineLevel activityLineLevel(const QString &line);

} // namespace wanlog
