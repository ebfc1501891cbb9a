#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace wanlog::test {

// Runs the event loop until the condition holds; false when it still does not after timeoutMs. Meant for
// ASSERT_TRUE in a GoogleTest body, where QtTest's own wait macros would only return without a failure.
template <class Condition> [[nodiscard]] bool waitFor(Condition condition, int timeoutMs = 5000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Waits for a condition that other threads bring about, without running the event loop, so that nothing
// queued for this thread is handled meanwhile; false when it still does not hold after timeoutMs.
template <class Condition> [[nodiscard]] bool waitWithoutEvents(Condition condition, int timeoutMs = 10000) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace wanlog::test
