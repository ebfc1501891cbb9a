#include "notify/database/database_call.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace wanlog {

namespace {

Worker::Count callsLeftBehind;

// A stop is a flag set by a signal handler, which cannot wake a wait: a waiter looks at it this often.
constexpr std::chrono::milliseconds kCancelLookInterval{50};

} // namespace

struct DbCall::State {
    DbConnectionSettings settings;
    AfterConnect afterConnect;

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Connecting;
    MonotonicClock::time_point phaseStarted;
    std::vector<DbReport> reports;
    bool connected = false;
    QString lookingUp; // the server's name while the call looks it up

    void report(DbReport::Kind kind, const QString &text) {
        const std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({kind, text});
    }
    void enter(Phase next) {
        const std::lock_guard<std::mutex> lock(mutex);
        phase = next;
        phaseStarted = MonotonicClock::now();
        changed.notify_all();
    }
};

namespace {

void run(const std::shared_ptr<DbCall::State> &state, const Worker::Control &control) {
    const DbReporter report = [&state](DbReport::Kind kind, const QString &text) {
        state->report(kind, text);
    };
    DbConnection db;
    db.settings = state->settings;
    db.stopRequested = [&control] { return control.stopRequested(); };
    db.lookingUp = [&state](const QString &name) {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->lookingUp = name;
    };
    db.afterConnect = [&] {
        state->enter(DbCall::Phase::Statement);
        if (state->afterConnect)
            state->afterConnect(db, report);
    };
    try {
        db.open();
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        report(DbReport::Kind::Activity, QStringLiteral("DB: ") + text);
        report(DbReport::Kind::Trace, QStringLiteral("DB: cannot connect: ") + text);
    }
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->connected = db.connected();
        state->phase = DbCall::Phase::Finished;
        state->changed.notify_all();
    }
    // The connection stays open until the next poll asks for the close, on the thread that opened it.
    control.waitForStop();
    db.close();
}

} // namespace

DbCall::DbCall(DbConnectionSettings settings, AfterConnect afterConnect) : state_(std::make_shared<State>()) {
    state_->settings = std::move(settings);
    state_->afterConnect = std::move(afterConnect);
    state_->phaseStarted = MonotonicClock::now();
    Worker::Options options;
    options.count = &callsLeftBehind;
    worker_ = std::make_unique<Worker>(
        "wanlog-database", [state = state_](const Worker::Control &control) { run(state, control); },
        std::move(options));
}

// The worker's end asks for the close and leaves a thread that still runs behind.
DbCall::~DbCall() = default;

DbCall::End DbCall::wait(std::chrono::milliseconds connectLimit, std::chrono::milliseconds statementLimit,
                         const std::atomic<bool> *cancel, std::chrono::milliseconds stopGrace, Phase *phase) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    std::optional<MonotonicClock::time_point> stopAt;
    for (;;) {
        if (phase)
            *phase = state_->phase;
        if (state_->phase == Phase::Finished)
            return End::Finished;
        const auto now = MonotonicClock::now();
        if (!stopAt && cancel && cancel->load())
            // A lookup has nothing a moment from its end that the grace could save.
            stopAt = state_->lookingUp.isEmpty() ? now + stopGrace : now;
        if (stopAt && now >= *stopAt)
            return End::Stopped;
        const auto limit = state_->phase == Phase::Connecting ? connectLimit : statementLimit;
        const auto deadline = state_->phaseStarted + limit;
        if (now >= deadline)
            return End::TimedOut;
        MonotonicClock::duration left = std::min(deadline, stopAt.value_or(deadline)) - now;
        if (cancel && !stopAt)
            left = std::min<MonotonicClock::duration>(left, kCancelLookInterval);
        state_->changed.wait_for(lock, left);
    }
}

std::vector<DbReport> DbCall::takeReports() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return std::exchange(state_->reports, {});
}

QString DbCall::lookingUp() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lookingUp;
}

bool DbCall::connected() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->phase == Phase::Finished && state_->connected && !worker_->stopRequested();
}

bool DbCall::close(std::chrono::milliseconds patience) {
    worker_->requestStop();
    return worker_->waitUntil(Deadline::in(patience));
}

bool DbCall::running() const {
    return !worker_->finished();
}

int DbCall::leftBehind() {
    return callsLeftBehind.value();
}

} // namespace wanlog
