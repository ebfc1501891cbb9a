#include "common/worker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

namespace wanlog {

namespace {
std::atomic<int> threadsLeftBehind{0};
} // namespace

struct Worker::State {
    Work work;
    Options options;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::atomic<bool> stopRequested{false};
    bool finished = false;
    bool leftBehind = false;
};

bool Worker::Control::stopRequested() const {
    return state_.stopRequested.load();
}

bool Worker::Control::waitForStop(Deadline until) const {
    std::unique_lock lock(state_.mutex);
    const auto requested = [this] { return state_.stopRequested.load(); };
    if (until.isNever()) {
        state_.changed.wait(lock, requested);
        return true;
    }
    return state_.changed.wait_until(lock, until.when(), requested);
}

Worker::Worker(const char *name, Work work, Options options) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
    state_->options = std::move(options);
    // A thread of the standard library, not a QThread: only it can be joined, and only a joined thread has
    // run the clean-up of what libraries (the TLS library's per-thread state) kept for it.
    thread_ = std::thread([state = state_, name] {
        ::pthread_setname_np(::pthread_self(), name);
        state->work(Control(*state));
        // What the work captured goes on this thread, while the owner may still wait.
        state->work = nullptr;
        const std::lock_guard lock(state->mutex);
        state->finished = true;
        if (state->leftBehind) {
            --threadsLeftBehind;
            if (state->options.count)
                --state->options.count->value_;
        }
        state->changed.notify_all();
    });
}

Worker::Worker(const char *name, Work work) : Worker(name, std::move(work), Options{}) {}

Worker::~Worker() {
    requestStop();
    leaveBehind();
}

void Worker::requestStop() {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->stopRequested.exchange(true))
            return;
        state_->changed.notify_all();
    }
    if (state_->options.onStop)
        state_->options.onStop();
}

bool Worker::stopRequested() const {
    return state_->stopRequested.load();
}

bool Worker::finished() const {
    const std::lock_guard lock(state_->mutex);
    return state_->finished;
}

bool Worker::waitUntil(Deadline until) {
    {
        std::unique_lock lock(state_->mutex);
        const auto done = [this] { return state_->finished; };
        if (until.isNever())
            state_->changed.wait(lock, done);
        else if (!state_->changed.wait_until(lock, until.when(), done))
            return false;
    }
    // The work has returned; what is left of the thread is its end, which does not wait on anything.
    if (thread_.joinable())
        thread_.join();
    return true;
}

bool Worker::stop(Deadline until) {
    requestStop();
    if (waitUntil(until))
        return true;
    leaveBehind();
    return false;
}

void Worker::leaveBehind() {
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard lock(state_->mutex);
        if (!state_->finished) {
            state_->leftBehind = true;
            ++threadsLeftBehind;
            if (state_->options.count)
                ++state_->options.count->value_;
        }
    }
    thread_.detach();
}

int Worker::leftBehind() {
    return threadsLeftBehind.load();
}

int endProcess(int status, const std::function<void()> &lastWords) {
    if (Worker::leftBehind() == 0)
        return status;
    if (lastWords)
        lastWords();
    ::_exit(status);
}

} // namespace wanlog
