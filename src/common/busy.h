#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>

namespace wanlog {

// What a thread is inside of while it blocks, and how long that call may last by its own limits: for a
// stop or a watchdog on another thread that must say or judge what holds it. Written by BusyScope on the
// busy thread, read anywhere.
class Busy {
public:
    // The call under way ("the database"); null while none is.
    const char *what() const { return what_.load(std::memory_order_acquire); }
    // The longest the call under way may last by its own limits.
    std::chrono::milliseconds limit() const { return std::chrono::milliseconds(limitMs_.load()); }
    // The calls begun so far, so a watchdog that samples now and then can tell a new call (the next
    // endpoint's request) from one that has lasted since.
    unsigned long calls() const { return calls_.load(); }

private:
    friend class BusyScope;
    std::atomic<const char *> what_{nullptr};
    std::atomic<qint64> limitMs_{0};
    std::atomic<unsigned long> calls_{0};
};

// One blocking call, from its start to its end: it names itself and brings its own time limit.
class BusyScope {
public:
    BusyScope(Busy *busy, const char *what, std::chrono::milliseconds limit) : busy_(busy) {
        if (!busy_)
            return;
        busy_->calls_.fetch_add(1);
        // The limit before the name: whoever sees the name sees this call's limit or a later one's.
        busy_->limitMs_.store(limit.count());
        busy_->what_.store(what, std::memory_order_release);
    }
    ~BusyScope() {
        if (busy_)
            busy_->what_.store(nullptr, std::memory_order_release);
    }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    Busy *busy_;
};

} // namespace wanlog
