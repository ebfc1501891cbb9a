#pragma once

#include "common/worker.h"
#include "notify/database/database.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace wanlog {

// A line that a database call reports, kept until the thread that waits for the call hands it on.
struct DbReport {
    enum class Kind { Activity, Trace };
    Kind kind;
    QString text;
};

// Hands a report line to the call's record; safe on the call's own thread.
using DbReporter = std::function<void(DbReport::Kind, const QString &)>;

// The database work of one change (connect, then the statement that `afterConnect` runs) on a thread of its
// own. A driver's own limits are per read, so a peer that drips its bytes stretches them for as long as it
// likes; only a wait in wall-clock time on another thread bounds the call whatever the peer does. A call
// that is left behind (its deadline passed, or a stop came) ends its thread by itself once the driver
// returns, and closes its connection then.
class DbCall {
public:
    enum class Phase { Connecting, Statement, Finished };
    enum class End {
        Finished, // the work ended on its own; its reports tell how
        TimedOut, // the phase's limit passed; the call is left behind
        Stopped,  // a stop was asked for; the call is left behind
    };

    using AfterConnect = std::function<void(DbConnection &, const DbReporter &)>;

    // Starts the thread. Throws std::system_error when no thread can be started.
    DbCall(DbConnectionSettings settings, AfterConnect afterConnect);
    // Asks the thread to close the connection and leaves it to do so.
    ~DbCall();
    DbCall(const DbCall &) = delete;
    DbCall &operator=(const DbCall &) = delete;

    // Waits until the work ends, the phase's limit passes (each phase has its own, counted from its start)
    // or `stopGrace` has passed since `cancel` was set: a statement a moment from its end is still let end.
    // Sets `phase` to the phase the call was in when the wait ended.
    End wait(std::chrono::milliseconds connectLimit, std::chrono::milliseconds statementLimit,
             const std::atomic<bool> *cancel, std::chrono::milliseconds stopGrace, Phase *phase = nullptr);
    // The reports so far, in order; each is handed out once.
    std::vector<DbReport> takeReports();
    // The server's name while the call looks it up; empty before and after. A stop during the lookup ends
    // wait() at once, without the grace.
    QString lookingUp() const;
    // Whether the work ended with the connection open.
    bool connected() const;
    // Asks the thread to close the connection; waits at most `patience` for it. True when it has ended.
    bool close(std::chrono::milliseconds patience);
    // Whether the thread still runs.
    bool running() const;

    // Calls left behind whose threads still run, in the whole process (each is also one of
    // Worker::leftBehind(), through which the process ends without unloading the driver under it).
    static int leftBehind();

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<Worker> worker_;
};

} // namespace wanlog
