#include "common/deadline.h"
#include "common/worker.h"

#include "tests/support/wait.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <memory>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace wanlog;

namespace {

// Whether a thread of this process has the name.
bool threadNamed(const QByteArray &name) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return true;
    }
    return false;
}

// Held shut until the test opens it: work that does not come back until then, whatever it is asked.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

} // namespace

// A limit past the clock's end is never, not a point that wraps round into the past (where a wait on it
// returns at once, over and over); an ordinary one lies ahead, one already gone has passed. poll() is given
// -1 for never, nothing for a point passed, and a wait that fits its int for one weeks away.
TEST(Deadline, ALimitPastTheClocksEndIsNever) {
    using namespace std::chrono;
    const struct {
        const char *name;
        Deadline deadline;
        bool never;
        bool passed;
    } rows[] = {
        {"a second", Deadline::in(seconds(1)), false, false},
        {"a day", Deadline::in(hours(24)), false, false},
        {"fifty days, more milliseconds than poll() takes", Deadline::in(hours(24 * 50)), false, false},
        {"the most milliseconds", Deadline::in(milliseconds::max()), true, false},
        {"the most microseconds", Deadline::in(microseconds::max()), true, false},
        {"the most nanoseconds", Deadline::in(nanoseconds::max()), true, false},
        {"a quarter of 2^63-1 microseconds, as a watchdog time once gave",
         Deadline::in(microseconds(9223372036854775807LL / 4)), true, false},
        {"the most hours", Deadline::in(hours::max()), true, false},
        {"gone", Deadline::in(-seconds(1)), false, true},
        {"now", Deadline::in(seconds(0)), false, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.deadline.isNever(), row.never);
        EXPECT_EQ(row.deadline.passed(), row.passed);
        if (row.never) {
            EXPECT_EQ(row.deadline.pollTimeout(), -1);
        } else if (row.passed) {
            EXPECT_EQ(row.deadline.pollTimeout(), 0);
        } else {
            const milliseconds before = row.deadline.remaining();
            const int wait = row.deadline.pollTimeout();
            EXPECT_GT(before, milliseconds(0));
            EXPECT_GT(wait, 0);
            if (before.count() > std::numeric_limits<int>::max()) {
                EXPECT_EQ(wait, std::numeric_limits<int>::max());
            } else {
                EXPECT_LE(wait, before.count());
            }
        }
    }
}

TEST(Worker, WorkThatReturnsWithinTheWaitIsJoined) {
    std::atomic<bool> ran{false};
    Worker::Count count;
    Worker::Options options;
    options.count = &count;
    Worker worker(
        "wanlog-test-ok", [&ran](const Worker::Control &) { ran = true; }, std::move(options));
    ASSERT_TRUE(worker.waitUntil(Deadline::in(std::chrono::seconds(30))));
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(worker.finished());
    EXPECT_EQ(Worker::leftBehind(), 0);
    EXPECT_EQ(count.value(), 0);
}

// The work ignores the stop, as a driver deaf to its limits does: the wait ends at its limit, the thread is
// left behind with what it holds, counted until it returns, and then counted no more.
TEST(Worker, WorkPastTheWaitIsLeftBehindAndCountedUntilItReturns) {
    Gate gate;
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> heldSeen = held;
    Worker::Count count;
    std::atomic<bool> returned{false};
    {
        Worker::Options options;
        options.count = &count;
        Worker worker(
            "wanlog-late",
            [opened = gate.opened, held = std::move(held), &returned](const Worker::Control &) {
                opened.wait();
                returned = *held == 7;
            },
            std::move(options));
        EXPECT_TRUE(test::waitWithoutEvents([] { return threadNamed("wanlog-late"); }));
        EXPECT_FALSE(worker.waitUntil(Deadline::in(std::chrono::milliseconds(200))));
        EXPECT_FALSE(worker.finished());
        EXPECT_EQ(Worker::leftBehind(), 0) << "waited for, not yet left behind";
        EXPECT_FALSE(worker.stop(Deadline::in(std::chrono::milliseconds(100))));
        EXPECT_EQ(Worker::leftBehind(), 1);
        EXPECT_EQ(count.value(), 1);
    }
    // The worker is gone; its thread still holds what the work captured.
    EXPECT_FALSE(heldSeen.expired());
    EXPECT_EQ(Worker::leftBehind(), 1);
    gate.open.set_value();
    ASSERT_TRUE(test::waitWithoutEvents([&] { return Worker::leftBehind() == 0 && count.value() == 0; }));
    EXPECT_TRUE(returned.load());
    ASSERT_TRUE(test::waitWithoutEvents([&] { return heldSeen.expired(); }));
}

// A stop asked for from another thread while the owner waits without a limit: the work that waits for it
// returns, the owner's wait ends, and the wake-up runs once however often the stop is asked.
TEST(Worker, StopAskedWhileTheOwnerWaitsEndsTheWork) {
    std::atomic<int> wakeUps{0};
    std::promise<void> started;
    auto startedSeen = started.get_future();
    Worker::Options options;
    options.onStop = [&wakeUps] { ++wakeUps; };
    Worker worker(
        "wanlog-test-stop",
        [&started](const Worker::Control &control) {
            started.set_value();
            EXPECT_TRUE(control.waitForStop());
            EXPECT_TRUE(control.stopRequested());
        },
        std::move(options));
    ASSERT_EQ(startedSeen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto stopper = std::async(std::launch::async, [&worker] {
        // By then the work waits for the stop, on a loaded machine too in all likelihood; if not yet, it
        // finds the stop already asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        worker.requestStop();
        worker.requestStop();
    });
    stopper.get();
    EXPECT_TRUE(worker.waitUntil(Deadline::in(std::chrono::seconds(30))));
    EXPECT_TRUE(worker.stopRequested());
    EXPECT_EQ(wakeUps.load(), 1);
    EXPECT_EQ(Worker::leftBehind(), 0);
}

// A wait for the stop that is given a time ends with it, and says that no stop came.
TEST(Worker, WorkThatWaitsForAStopUntilAGivenTimeGoesOnWithout) {
    std::atomic<int> answer{-1};
    Worker worker("wanlog-test-time", [&answer](const Worker::Control &control) {
        answer = control.waitForStop(Deadline::in(std::chrono::milliseconds(50))) ? 1 : 0;
    });
    ASSERT_TRUE(worker.waitUntil(Deadline::in(std::chrono::seconds(30))));
    EXPECT_EQ(answer.load(), 0);
}

// The end of the process: with nothing left behind the status comes back for the ordinary return; with a
// thread left behind the last words are written and the process ends there, with that status.
TEST(Worker, TheProcessEndsAtOnceOnlyWhenAThreadWasLeftBehind) {
    EXPECT_EQ(endProcess(3, [] { ADD_FAILURE() << "last words without a thread left behind"; }), 3);

    int words[2];
    ASSERT_EQ(::pipe(words), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(words[0]);
        auto *stuck = new Worker("wanlog-test-stuck", [](const Worker::Control &) { ::pause(); });
        stuck->leaveBehind();
        endProcess(7, [&] { [[maybe_unused]] auto n = ::write(words[1], "bye", 3); });
        ::_exit(99); // endProcess came back
    }
    ::close(words[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char said[8] = {};
    const ssize_t got = ::read(words[0], said, sizeof said);
    ::close(words[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(QByteArray(said, int(std::max<ssize_t>(got, 0))), "bye");
}
