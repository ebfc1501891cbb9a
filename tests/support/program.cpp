#include "tests/support/program.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

namespace wanlog::test {

HeadlessProgram::HeadlessProgram() = default;

HeadlessProgram::~HeadlessProgram() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

QString HeadlessProgram::binary() {
    return QStringLiteral(WANLOG_BINARY);
}

QProcessEnvironment HeadlessProgram::environment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    // LANGUAGE would pick the messages' language over the locale.
    env.remove(QStringLiteral("LANGUAGE"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

bool HeadlessProgram::writeFile(const QString &name, const QByteArray &bytes, bool executable) const {
    QFile f(path(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return !executable || f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

QByteArray HeadlessProgram::readFile(const QString &name) const {
    QFile f(path(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList HeadlessProgram::dailyFiles() const {
    return QDir(folder()).entryList({QStringLiteral("*_Log.txt")}, QDir::Files);
}

QStringList HeadlessProgram::dailyLines() const {
    QStringList lines;
    for (const QString &name : dailyFiles())
        lines += QString::fromUtf8(readFile(name)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    return lines;
}

bool HeadlessProgram::start(const QStringList &arguments, const QProcessEnvironment &env) {
    return startProgram(binary(), arguments, env);
}

bool HeadlessProgram::startProgram(const QString &program, const QStringList &arguments,
                                   const QProcessEnvironment &env) {
    out_.clear();
    err_.clear();
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(dir_.path());
    process_.start(program, arguments);
    return process_.waitForStarted(10000);
}

void HeadlessProgram::collect() {
    out_ += process_.readAllStandardOutput();
    err_ += process_.readAllStandardError();
}

bool HeadlessProgram::waitFor(const std::function<bool()> &done, int ms) {
    const QDeadlineTimer deadline(ms);
    collect();
    while (!done()) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
            return false;
        process_.waitForReadyRead(50);
        collect();
    }
    return true;
}

bool HeadlessProgram::waitForLine(const QRegularExpression &pattern, int ms) {
    return waitFor([&] { return !lines().filter(pattern).isEmpty(); }, ms);
}

bool HeadlessProgram::waitForEnd(int ms) {
    const bool ended = process_.state() == QProcess::NotRunning || process_.waitForFinished(ms);
    if (!ended) {
        process_.kill();
        process_.waitForFinished(10000);
    }
    collect();
    return ended && process_.exitStatus() == QProcess::NormalExit;
}

bool HeadlessProgram::stop(int ms) {
    if (process_.state() != QProcess::Running)
        return false;
    process_.terminate();
    return waitForEnd(ms);
}

QStringList HeadlessProgram::lines() const {
    QStringList lines = QString::fromUtf8(out_).split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace wanlog::test
