#include "cli/output_queue.h"

#include "cli/descriptor_write.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>

namespace wanlog {

struct OutputQueue::State {
    int fd = -1;
    int reportTo = -1;
    std::size_t capacity = 0;
    const char *name = "";

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> lines;
    std::size_t queuedBytes = 0;
    std::size_t dropped = 0;
    bool writing = false; // a line is taken off the queue and on its way
    bool closing = false;
    bool threadRunning = false;
};

namespace {

void run(const std::shared_ptr<OutputQueue::State> &state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->closing || !state->lines.empty(); });
        if (state->lines.empty())
            break;
        const QByteArray line = std::move(state->lines.front());
        state->lines.pop_front();
        state->queuedBytes -= std::size_t(line.size());
        state->writing = true;
        lock.unlock();
        const bool ok = writeAll(state->fd, line);
        lock.lock();
        state->writing = false;
        // Once the reader has taken everything that waited, it reads again for sure: the count goes out then.
        if (ok && state->dropped > 0 && state->lines.empty()) {
            const std::string report = "wanlog: " + std::to_string(state->dropped) + " lines of " +
                                       state->name + " were dropped while it was blocked\n";
            state->dropped = 0;
            lock.unlock();
            writeAll(state->reportTo, QByteArray::fromStdString(report));
            lock.lock();
        }
        state->changed.notify_all();
    }
    state->threadRunning = false;
    state->changed.notify_all();
}

} // namespace

OutputQueue::OutputQueue(int fd, int reportTo, std::size_t capacity, const char *name)
    : state_(std::make_shared<State>()) {
    state_->fd = fd;
    state_->name = name;
    state_->reportTo = reportTo;
    state_->capacity = capacity;
    // Set before the thread starts, so the thread's own "false" at its end can never come first.
    state_->threadRunning = true;
    Worker::Options options;
    options.onStop = [state = state_] {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->closing = true;
        state->changed.notify_all();
    };
    try {
        worker_ = std::make_unique<Worker>(
            "wanlog-output", [state = state_](const Worker::Control &) { run(state); }, std::move(options));
    } catch (const std::system_error &) {
        // Without a thread, post() writes on the caller's thread as a plain program would.
        state_->threadRunning = false;
    }
}

OutputQueue::~OutputQueue() {
    drain(std::chrono::seconds(1));
    // A writer that has taken everything ends at once; one stuck in a write stays behind.
    if (worker_)
        worker_->stop(Deadline::in(std::chrono::milliseconds(100)));
}

void OutputQueue::post(QByteArray line) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->threadRunning) {
        lock.unlock();
        writeAll(state_->fd, line);
        return;
    }
    // A line larger than the whole capacity still goes out when nothing else waits.
    if (state_->queuedBytes > 0 && state_->queuedBytes + std::size_t(line.size()) > state_->capacity) {
        ++state_->dropped;
        return;
    }
    state_->queuedBytes += std::size_t(line.size());
    state_->lines.push_back(std::move(line));
    state_->changed.notify_all();
}

bool OutputQueue::drain(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, patience, [&] {
        return !state_->threadRunning || (state_->lines.empty() && !state_->writing);
    });
}

} // namespace wanlog
