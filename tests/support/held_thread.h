#pragma once

#include <QByteArray>

#include <atomic>
#include <thread>

#include <sys/types.h>

namespace wanlog::test {

// The thread the monitor runs on, by the name it gives itself.
inline const QByteArray kMonitorThread = "wanlog-monitor";

// Holds one thread of a running program where it stands, as a call that never returns would hold it, while
// the rest of the process goes on: the thread is stopped under ptrace. Every ptrace call must come from the
// tracing thread, so one thread of the test's own does all of it, and lets go (or reaps the held thread once
// the program has ended) when the object goes.
class HeldThread {
public:
    // Holds the thread of process `pid` named `name`; see held().
    HeldThread(pid_t pid, const QByteArray &name);
    ~HeldThread();
    HeldThread(const HeldThread &) = delete;
    HeldThread &operator=(const HeldThread &) = delete;

    bool held() const { return held_; }

private:
    static pid_t findThread(pid_t pid, const QByteArray &name);

    std::atomic<bool> release_{false};
    bool held_ = false;
    std::thread tracer_;
};

} // namespace wanlog::test
