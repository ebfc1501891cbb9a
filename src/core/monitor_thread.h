#pragma once

#include "common/worker.h"
#include "core/monitor.h"

#include <atomic>
#include <functional>
#include <memory>

namespace wanlog {

// The monitor on a thread of its own. A request that waits 90 seconds for an answer, a database that takes
// its time or a daily file that blocks then holds up only this thread: the window keeps answering and a
// stop signal is handled at once. Every call below is made from the owner's thread and carried out on the
// monitor's thread in the order made, one poll at a time; the monitor's signals reach the owner's objects
// queued, in the order they were emitted, so a view sees the order the monitor gives.
class MonitorThread {
public:
    MonitorThread(QString iniFileName, MonitorOptions options);
    // Stops as stop() does, within kStopLimit.
    ~MonitorThread();
    MonitorThread(const MonitorThread &) = delete;
    MonitorThread &operator=(const MonitorThread &) = delete;

    // How long a stop of either program waits for the monitor to give up what it is busy with before its
    // thread is left behind.
    static constexpr std::chrono::seconds kStopLimit{5};

    // The monitor, which lives on the thread. Connect to its signals; call its methods from the owner's
    // thread only before start(), and through run() after it.
    Monitor &monitor() { return *monitor_; }

    // The start-up report and the first poll (Monitor::start()); Monitor::started() follows.
    void start();
    // The manual query. A request made while another still waits its turn adds none.
    void pollNow();
    // Runs `task` on the monitor's thread behind everything asked before; whatever it throws becomes the
    // monitor's "E: " line.
    void run(std::function<void()> task);
    // An error that escaped one of the owner's handlers: an "E: " line as the monitor's own.
    void reportError(const QString &message);

    // Gives up a running poll (the stop flag) and ends the thread: the monitor still does what a change it
    // has shown needs (the launch, the daily line), and is destroyed on its own thread, which releases its
    // channels as any end does. Waits until `deadline`. False when the thread is still inside a call by then
    // (a file that blocks, a driver that does not return): the thread is left behind, and the process must
    // end through endProcess() before anything the monitor may still use is destroyed.
    bool stop(Deadline deadline);

    // The monitor's lastPollAnswered() as it was when the monitor was destroyed; after stop().
    bool lastPollAnswered() const;
    // The monitor's channelsSettled() as it was then.
    bool channelsSettled() const;

    struct Shared;

private:
    // Queues `call` onto the monitor's thread; nothing once stopped.
    void post(std::function<void()> call);

    // What the thread's tasks use: it outlives this object when a stop leaves the thread behind.
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Worker> worker_;
    Monitor *monitor_ = nullptr;
    bool stopped_ = false;
    bool ended_ = false;
};

} // namespace wanlog
