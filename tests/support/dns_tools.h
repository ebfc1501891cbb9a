#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <sys/types.h>

namespace wanlog::test {

// What the name servers that tests start share: their tools, their process, and reading a record back.

// A program of the name servers' packages, looked for in /usr/sbin and /usr/bin; empty when missing.
QString nameServerTool(const char *name);

// Runs a tool to its end within ten seconds, `input` on its standard input; its standard output, or nothing
// when it failed.
std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments,
                                  const QByteArray &input = {});

// Starts a server in the foreground in a process group of its own that dies with the test process, its
// output appended to `logPath`; -1 when it could not be started.
pid_t startServerProcess(const std::vector<QByteArray> &argv, const QString &logPath);
// True once the process has ended and was reaped.
bool serverProcessEnded(pid_t pid);
// Ends the process group (SIGTERM, then SIGKILL after ten seconds) and reaps the process.
void stopServerProcess(pid_t pid);

// The name's records of the type as dig reads them from 127.0.0.1:port without recursion ("192.0.2.7"),
// one per line, sorted; empty when there are none.
QString digLookUp(quint16 port, const QString &name, const QString &type);

// Sends nsupdate's commands (without "server" and "send", which are added) to 127.0.0.1:port signed with
// the key file; true when nsupdate reports success. For changes behind the program's back.
bool runNsupdate(quint16 port, const QString &keyFile, const QByteArray &commands);

bool writeTestFile(const QString &path, const QByteArray &bytes);

} // namespace wanlog::test
