#pragma once

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <memory>

namespace wanlog {

// Writes all of the bytes, going on after a signal interrupts; false when the descriptor takes no more (the
// reader closed the pipe).
bool writeAll(int fd, const QByteArray &bytes);

// Writes the bytes only if the descriptor takes them at once, and drops them otherwise: on the way out
// nothing may wait for a reader that does not read. True when they were written whole. Like every write of
// the programs, it counts on SIGPIPE being ignored.
bool writeWithoutBlocking(int fd, const QByteArray &bytes);

// Writes lines to a descriptor on a thread of its own, so a reader that stops reading (a paused pager, a
// full pipe) never stops the caller. While the descriptor takes nothing, at most `capacity` bytes wait;
// further lines are dropped and counted, and once the reader has caught up with the lines that waited the
// count is reported on the descriptor `reportTo` ("wanlog: N lines of standard output were dropped while it
// was blocked", the stream named by `name`).
class OutputQueue {
public:
    explicit OutputQueue(int fd, int reportTo, std::size_t capacity = 1024 * 1024,
                         const char *name = "standard output");
    // Waits at most a second for the lines still queued; a writer that is stuck is left behind.
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    void post(QByteArray line);
    // True when everything posted so far was written or dropped within the time.
    bool drain(std::chrono::milliseconds patience);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace wanlog
