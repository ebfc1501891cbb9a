#include "cli/output_queue.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool writeAll(int fd, const QByteArray &bytes) {
    const char *data = bytes.constData();
    std::size_t left = std::size_t(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= std::size_t(written);
    }
    return true;
}

bool writeWithoutBlocking(int fd, const QByteArray &bytes) {
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return false;
    const auto size = std::size_t(bytes.size());
    if (S_ISSOCK(info.st_mode)) // the journal's stream, among others
        return ::send(fd, bytes.constData(), size, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size);
    if (S_ISFIFO(info.st_mode)) {
        // O_NONBLOCK on the descriptor itself would change it for everyone who shares it, a launched
        // program among them; a second opening of the same pipe has flags of its own. A line shorter than
        // PIPE_BUF then goes in whole or not at all.
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0)
            return false; // no reader at all, or no /proc: dropped
        const bool written = ::write(own, bytes.constData(), size) == ssize_t(size);
        ::close(own);
        return written;
    }
    // A file never waits for a reader; a terminal may (flow control), so it is asked first.
    pollfd ready{fd, POLLOUT, 0};
    if (!S_ISREG(info.st_mode) && (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)))
        return false;
    return ::write(fd, bytes.constData(), size) == ssize_t(size);
}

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
    // Set under the lock before the thread starts, so the thread's own "false" at its end can never come
    // first, whatever thread later reads it.
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->threadRunning = true;
    try {
        std::thread([state = state_] { run(state); }).detach();
    } catch (const std::system_error &) {
        // Without a thread, post() writes on the caller's thread as a plain program would.
        state_->threadRunning = false;
    }
}

OutputQueue::~OutputQueue() {
    drain(std::chrono::seconds(1));
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closing = true;
    state_->changed.notify_all();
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
