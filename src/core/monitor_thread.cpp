#include "core/monitor_thread.h"

#include <QEventLoop>
#include <QMetaObject>

#include <future>

namespace wanlog {

struct MonitorThread::Shared {
    // Receives the tasks on the thread; the monitor itself must not be deleted by one of its own events.
    QObject *anchor = nullptr;
    QEventLoop *loop = nullptr;
    Monitor *monitor = nullptr;
    std::atomic<bool> ownCancel{false};
    std::atomic<bool> *cancel = nullptr;
    std::atomic<bool> pollAsked{false};
    std::atomic<bool> lastPollAnswered{false};
    std::atomic<bool> channelsSettled{true};
};

MonitorThread::MonitorThread(QString iniFileName, MonitorOptions options)
    : shared_(std::make_shared<Shared>()) {
    HttpClient::setUpLibrary();
    shared_->cancel = options.cancel ? options.cancel : &shared_->ownCancel;
    options.cancel = shared_->cancel;
    std::promise<void> made;
    // The work holds the shared state: a thread left behind keeps it for as long as it runs.
    auto work = [shared = shared_, &made, &iniFileName, &options](const Worker::Control &) {
        QEventLoop loop;
        // Made on its thread, so that its timer, sockets and channels belong to that thread from the start.
        auto *anchor = new QObject;
        shared->monitor = new Monitor(iniFileName, std::move(options));
        shared->loop = &loop;
        shared->anchor = anchor;
        made.set_value();
        loop.exec();
        delete anchor;
    };
    // The stop comes behind the poll that runs, if any: it ends first, with what the change it has shown
    // still needs, and the monitor is destroyed on its own thread.
    Worker::Options workerOptions;
    workerOptions.onStop = [shared = shared_] {
        shared->cancel->store(true);
        QMetaObject::invokeMethod(
            shared->anchor,
            [shared] {
                shared->lastPollAnswered = shared->monitor->lastPollAnswered();
                shared->monitor->endOfRun();
                shared->channelsSettled = shared->monitor->channelsSettled();
                delete shared->monitor;
                shared->monitor = nullptr;
                shared->loop->quit();
            },
            Qt::QueuedConnection);
    };
    // Named for whoever looks at the threads ("top -H", a debugger, a test that must hold this one).
    worker_ = std::make_unique<Worker>("wanlog-monitor", std::move(work), std::move(workerOptions));
    made.get_future().wait();
    monitor_ = shared_->monitor;
}

MonitorThread::~MonitorThread() {
    if (!stopped_)
        stop(Deadline::in(kStopLimit));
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

bool MonitorThread::stop(Deadline deadline) {
    if (stopped_)
        return ended_;
    stopped_ = true;
    monitor_ = nullptr;
    ended_ = worker_->stop(deadline);
    return ended_;
}

bool MonitorThread::channelsSettled() const {
    return shared_->channelsSettled.load();
}

bool MonitorThread::lastPollAnswered() const {
    return shared_->lastPollAnswered.load();
}

} // namespace wanlog
