#pragma once

#include "common/deadline.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace wanlog {

// Work on a thread of its own that may not come back in time: a database driver deaf to its limits, a
// write to a pipe nobody reads, an event loop inside such a call. The owner waits for it only up to a limit
// and otherwise leaves it behind; the thread keeps the work and what it captured for as long as it runs,
// ends by itself once the work returns, and counts as left behind until then. A process with such a thread
// ends through endProcess(), never through the ordinary teardown the thread may still be using.
//
// Used from the owner's thread; the work sees its worker only through Control.
class Worker {
public:
    struct State;

    // What the work sees of its worker.
    class Control {
    public:
        bool stopRequested() const;
        // Sleeps until a stop is requested or `until` passes; true when a stop was requested.
        bool waitForStop(Deadline until = Deadline::never()) const;

    private:
        friend class Worker;
        explicit Control(State &state) : state_(state) {}
        State &state_;
    };
    using Work = std::function<void(const Control &)>;

    // Threads of one kind left behind that still run (the database calls, say), beside the process's count.
    class Count {
    public:
        int value() const { return value_.load(); }

    private:
        friend class Worker;
        std::atomic<int> value_{0};
    };

    struct Options {
        // Runs on the thread that asks for the stop, once, to wake work that waits somewhere of its own (an
        // event loop, a queue of its own).
        std::function<void()> onStop;
        // Also counts this worker's thread while it is left behind.
        Count *count = nullptr;
    };

    // Starts `work` on a new thread named `name` (up to 15 characters, as "top -H" and a debugger show it).
    // Throws std::system_error when no thread can be had.
    Worker(const char *name, Work work, Options options);
    Worker(const char *name, Work work);
    // Asks for a stop and leaves a thread that still runs behind; never waits.
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void requestStop();
    bool stopRequested() const;
    // Whether the work has returned.
    bool finished() const;

    // Waits until the work returns or `until` passes; true when it has returned.
    bool waitUntil(Deadline until);
    // Asks for a stop and waits until `until`; a thread still running then is left behind. True when the
    // work has returned.
    bool stop(Deadline until);
    // Gives the thread up without waiting: it ends by itself when its work returns.
    void leaveBehind();

    // Threads left behind that still run, in the whole process.
    static int leftBehind();

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The end of the process, decided in this one place. When a thread was left behind (see Worker), it may be
// inside a driver, the kernel or a library: `lastWords` writes what must still go out, without waiting on a
// reader, and the process ends at once with `status`, before any destructor, atexit handler or library
// unload could pull something from under that thread. Otherwise it returns `status` for the ordinary
// return. Call it before anything such a thread may use is destroyed.
int endProcess(int status, const std::function<void()> &lastWords = {});

} // namespace wanlog
