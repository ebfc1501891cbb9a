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

// `text` written as lines for `fd`, each ended by a line feed: every line in it (ended by a line feed, a
// carriage return or both) becomes a line of its own with `level`'s prefix, so text from outside (an
// endpoint's answer, a server's reply) neither starts a journal entry of a priority of its own nor sends a
// terminal's cursor back over the line. On the journal a line of information that begins with '<' gets the
// priority of information ("<6>") before it, which the journal takes in place of what the line says.
QByteArray journalLines(int fd, LineLevel level, const QByteArray &text);
// The same for a stream that is the journal or is not.
QByteArray streamLines(bool journal, LineLevel level, const QByteArray &text);

} // namespace wanlog
