#include "app/daily_log.h"

#include "app/clock.h"
#include "app/text_util.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <stdexcept>

namespace wanlog {

namespace {
[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error(QStringLiteral("%1 %2: %3").arg(what, path, reason).toStdString());
}
} // namespace

DailyLog::DailyLog(const Clock &clock, QString folder) : clock_(clock), folder_(std::move(folder)) {}

QString DailyLog::currentFileName() const {
    const QString name = clock_.now().date().toString(QStringLiteral("yyMMdd")) + QStringLiteral("_Log.txt");
    return folder_.isEmpty() ? name : QDir(folder_).filePath(name);
}

void DailyLog::addLine(const QString &line) const {
    const QString path = currentFileName();
    QStringList lines;
    QFile existing(path);
    if (existing.exists()) {
        if (!existing.open(QIODevice::ReadOnly))
            fail(QStringLiteral("Cannot open"), path, existing.errorString());
        const QByteArray bytes = existing.readAll();
        if (existing.error() != QFileDevice::NoError)
            fail(QStringLiteral("Cannot read"), path, existing.errorString());
        lines = bytesToLines(bytes);
    }
    // The line may carry an endpoint's text; whoever cats the file must not get its escape sequences.
    lines.append(escapeControls(line));

    QSaveFile out(path);
    // Unbuffered, so a short write (disk full, size limit) shows at write() instead of vanishing in a flush
    // that still reports success.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail(QStringLiteral("Cannot create"), path, out.errorString());
    const QByteArray bytes = joinLines(lines).toUtf8();
    if (out.write(bytes) != bytes.size() || !out.commit())
        fail(QStringLiteral("Cannot write"), path, out.errorString());
}

} // namespace wanlog
