#pragma once

#include "common/worker.h"

#include <QByteArray>

#include <chrono>
#include <cstddef>
#include <memory>

namespace wanlog {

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
    std::unique_ptr<Worker> worker_; // none when no thread could be had
};

} // namespace wanlog
