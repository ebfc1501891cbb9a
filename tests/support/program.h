#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace wanlog::test {

// The built program run as a server or a cron job runs it, in a temporary folder of its own that is its
// working folder and holds its configuration and daily files. What it writes is collected as it comes;
// every wait has a limit, and a program still running when the object goes is killed and reaped.
class HeadlessProgram {
public:
    HeadlessProgram();
    ~HeadlessProgram();
    HeadlessProgram(const HeadlessProgram &) = delete;
    HeadlessProgram &operator=(const HeadlessProgram &) = delete;

    // The built program's path.
    static QString binary();
    // What a run gets unless told otherwise: the test's own environment with German messages and without
    // a display, so the run cannot fall back on a window.
    static QProcessEnvironment environment();

    // False when the folder could not be made.
    bool valid() const { return dir_.isValid(); }
    QString folder() const { return dir_.path(); }
    QString path(const QString &name) const { return dir_.filePath(name); }
    // False when the file could not be written whole.
    bool writeFile(const QString &name, const QByteArray &bytes, bool executable = false) const;
    // Empty when the file is missing.
    QByteArray readFile(const QString &name) const;
    // The names of the daily files in the folder, and their lines without the CR LF.
    QStringList dailyFiles() const;
    QStringList dailyLines() const;

    // Starts the built program, or another (a copy of it, a wrapper) with the same folder; false when it
    // did not start within 10 seconds. Output collected from an earlier run is dropped.
    bool start(const QStringList &arguments, const QProcessEnvironment &env = environment());
    bool startProgram(const QString &program, const QStringList &arguments,
                      const QProcessEnvironment &env = environment());

    // Reads what has come so far.
    void collect();
    // Waits until done() holds, reading the output meanwhile; false when it does not within `ms` or the
    // program ended without it.
    bool waitFor(const std::function<bool()> &done, int ms = 20000);
    // Waits until a line of standard output matches.
    bool waitForLine(const QRegularExpression &pattern, int ms = 20000);
    // Whether the program ended by itself, normally, within `ms`; killed when it did not.
    bool waitForEnd(int ms = 60000);
    // SIGTERM, then the same wait as waitForEnd; false too when the program was no longer running.
    bool stop(int ms = 10000);

    QProcess &process() { return process_; }
    int exitCode() const { return process_.exitCode(); }
    qint64 processId() const { return process_.processId(); }
    const QByteArray &output() const { return out_; }
    const QByteArray &errors() const { return err_; }
    // Standard output's lines; a line keeps its CR where the program wrote CR LF.
    QStringList lines() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray out_;
    QByteArray err_;
};

} // namespace wanlog::test
