#include "core/monitor_thread.h"

#include <QEventLoop>
#include <QMetaObject>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace wanlog {

struct MonitorThread::Shared {
    std::thread thread;
    // Receives the tasks on the thread; the monitor itself must not be deleted by one of its own events.
    QObject *anchor = nullptr;
    QEventLoop *loop = nullptr;
    Monitor *monitor = nullptr;
    std::atomic<bool> ownCancel{false};
    std::atomic<bool> *cancel = nullptr;
    std::atomic<bool> pollAsked{false};
    std::atomic<bool> lastPollAnswered{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool made = false;
    bool ended = false;
};

MonitorThread::MonitorThread(QString iniFileName, MonitorOptions options)
    : shared_(std::make_shared<Shared>()) {
    HttpClient::setUpLibrary();
    Shared &shared = *shared_;
    shared.cancel = options.cancel ? options.cancel : &shared.ownCancel;
    options.cancel = shared.cancel;
    // A thread of the standard library, not a QThread: only it can be joined, and only a joined thread has
    // run the clean-up of what libraries (the TLS library's per-thread state) kept for it.
    shared.thread = std::thread([&shared, &iniFileName, &options] {
        // Named for whoever looks at the threads ("top -H", a debugger, a test that must hold this one).
        ::pthread_setname_np(::pthread_self(), "wanlog-monitor");
        QEventLoop loop;
        // Made on its thread, so that its timer, sockets and channels belong to that thread from the start.
        auto *anchor = new QObject;
        auto *monitor = new Monitor(iniFileName, std::move(options));
        {
            const std::lock_guard lock(shared.mutex);
            shared.loop = &loop;
            shared.anchor = anchor;
            shared.monitor = monitor;
            shared.made = true;
        }
        shared.changed.notify_all();
        loop.exec();
        delete anchor;
        const std::lock_guard lock(shared.mutex);
        shared.ended = true;
        shared.changed.notify_all();
    });
    std::unique_lock lock(shared.mutex);
    shared.changed.wait(lock, [&shared] { return shared.made; });
    monitor_ = shared.monitor;
}

MonitorThread::~MonitorThread() {
    if (!stopped_)
        stop(QDeadlineTimer(kCloseLimitMs));
}

void MonitorThread::post(std::function<void()> call) {
    if (!stopped_)
        QMetaObject::invokeMethod(shared_->anchor, std::move(call), Qt::QueuedConnection);
}

void MonitorThread::run(std::function<void()> task) {
    post([monitor = monitor_, task = std::move(task)] { monitor->guarded(task); });
}

void MonitorThread::start() {
    post([monitor = monitor_] { monitor->start(); });
}

void MonitorThread::pollNow() {
    if (shared_->pollAsked.exchange(true))
        return;
    run([shared = shared_.get()] {
        shared->pollAsked = false;
        shared->monitor->pollNow();
    });
}

void MonitorThread::reportError(const QString &message) {
    post([monitor = monitor_, message] { monitor->ApplicationException(message); });
}

bool MonitorThread::stop(QDeadlineTimer deadline) {
    if (stopped_)
        return !leftBehind_.load();
    stopped_ = true;
    shared_->cancel->store(true);
    // Behind the poll that runs, if any: it ends first, with what the change it has shown still needs.
    QMetaObject::invokeMethod(
        shared_->anchor,
        [shared = shared_] {
            shared->lastPollAnswered = shared->monitor->lastPollAnswered();
            delete shared->monitor;
            shared->monitor = nullptr;
            shared->loop->quit();
        },
        Qt::QueuedConnection);
    bool ended = false;
    {
        std::unique_lock lock(shared_->mutex);
        const auto hasEnded = [this] { return shared_->ended; };
        if (deadline.isForever()) {
            shared_->changed.wait(lock, hasEnded);
            ended = true;
        } else {
            ended = shared_->changed.wait_for(
                lock, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())), hasEnded);
        }
    }
    monitor_ = nullptr;
    if (ended) {
        shared_->thread.join();
        return true;
    }
    // The thread may use its shared state for as long as it lives: that stays, for good.
    shared_->thread.detach();
    leftBehind_ = true;
    static auto *const keptForGood = new std::vector<std::shared_ptr<Shared>>;
    keptForGood->push_back(shared_);
    return false;
}

bool MonitorThread::lastPollAnswered() const {
    return shared_->lastPollAnswered.load();
}

} // namespace wanlog
