#pragma once

#include <QByteArray>

namespace wanlog {

// Writes all of the bytes, going on after a signal interrupts; false when the descriptor takes no more (the
// reader closed the pipe).
bool writeAll(int fd, const QByteArray &bytes);

// Writes the bytes only if the descriptor takes them at once, and drops them otherwise: on the way out
// nothing may wait for a reader that does not read. True when they were written whole. Like every write of
// the programs, it counts on SIGPIPE being ignored.
bool writeWithoutBlocking(int fd, const QByteArray &bytes);

} // namespace wanlog
