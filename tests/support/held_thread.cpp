#include "tests/support/held_thread.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <chrono>
#include <future>

#include <sys/ptrace.h>
#include <sys/wait.h>

namespace wanlog::test {

HeldThread::HeldThread(pid_t pid, const QByteArray &name) {
    std::promise<bool> held;
    std::future<bool> heldResult = held.get_future();
    tracer_ = std::thread([this, pid, name, held = std::move(held)]() mutable {
        const pid_t tid = findThread(pid, name);
        int status = 0;
        if (tid <= 0 || ::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
            ::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) {
            held.set_value(false);
            return;
        }
        held.set_value(true);
        for (;;) {
            const pid_t got = ::waitpid(tid, &status, __WALL | WNOHANG);
            if (got == tid && (WIFEXITED(status) || WIFSIGNALED(status)))
                return; // the program ended, and the held thread with it
            if (got < 0 && errno != EINTR)
                return;
            // Any other stop (a signal meant for it) keeps it held.
            if (release_.load()) {
                ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    held_ = heldResult.wait_for(std::chrono::seconds(10)) == std::future_status::ready && heldResult.get();
}

HeldThread::~HeldThread() {
    release_.store(true);
    tracer_.join();
}

pid_t HeldThread::findThread(pid_t pid, const QByteArray &name) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + u'/' + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return pid_t(tid.toInt());
    }
    return -1;
}

} // namespace wanlog::test
