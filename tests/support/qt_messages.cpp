#include "tests/support/qt_messages.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace wanlog::test {

namespace {
// Drivers may speak from threads of their own.
QMutex mutex;
QStringList recorded;

void record(QtMsgType, const QMessageLogContext &, const QString &message) {
    {
        const QMutexLocker lock(&mutex);
        recorded.append(message);
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
}
} // namespace

void QtMessageLog::SetUp() {
    qInstallMessageHandler(record);
}

void QtMessageLog::TearDown() {
    qInstallMessageHandler(nullptr);
}

QStringList QtMessageLog::messages() {
    const QMutexLocker lock(&mutex);
    return recorded;
}

void QtMessageLog::clear() {
    const QMutexLocker lock(&mutex);
    recorded.clear();
}

} // namespace wanlog::test
