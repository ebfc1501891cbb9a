#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <stdexcept>

#include <sys/types.h>

namespace wanlog {

// Raised when the program cannot be started; its message is "Failed to execute <command line> : <errno>".
class LaunchError : public std::runtime_error {
public:
    LaunchError(const std::string &message, int error) : std::runtime_error(message), error_(error) {}
    // The system's error number, which says why without naming the arguments.
    int error() const { return error_; }

private:
    int error_;
};

// Told once, on the thread that reaps the children, how a launched program ended: its pid and the status
// that waitpid() gave.
using ChildExitHandler = std::function<void(pid_t pid, int waitStatus)>;

// Splits the parameter text into arguments: commas and codes <= 32 separate, "..." groups with "" for a
// quote, empty items between commas and after a final comma.
QStringList splitRunParam(const QString &param);

// Replaces every "$IP$" in each argument by the address; the address never splits or adds an argument.
QStringList substituteAddress(const QStringList &arguments, const QString &address);

// The command line as it would be written for a system that takes one line: every part quoted by the
// usual rules. Used for the error message only.
QString quotedCommandLine(const QString &program, const QStringList &arguments);

// Starts the program with an argument vector and no shell, does not wait, and reaps the child so no zombie
// remains. Throws LaunchError when the program cannot be started. Returns the child's pid; onExit, when
// given, hears how it ended.
// The child gets standard input, output and error and no other descriptor of this process.
pid_t launchProgram(const QString &program, const QStringList &arguments, ChildExitHandler onExit = {});

// How a wait status reads: "exited with status 3", "was ended by signal 9 (Killed)".
QString describeWaitStatus(int waitStatus);

// Launched programs still running, whose end one shared thread waits for.
std::size_t childrenWaitedFor();

} // namespace wanlog
