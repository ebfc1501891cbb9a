#include "notify/launch/launch_channel.h"

#include "common/ini_file.h"
#include "common/system_error.h"
#include "common/text_util.h"
#include "notify/launch/program_launch.h"

#include <cstring>
#include <mutex>

namespace wanlog {

struct LaunchChannel::ChildExitRelay {
    std::mutex mutex;
    LaunchChannel *channel = nullptr;
};

LaunchChannel::LaunchChannel(ChannelContext context)
    : Channel(std::move(context)), childRelay_(std::make_shared<ChildExitRelay>()) {
    childRelay_->channel = this;
}

LaunchChannel::~LaunchChannel() {
    const std::lock_guard<std::mutex> lock(childRelay_->mutex);
    childRelay_->channel = nullptr;
}

KnownSection LaunchChannel::section() const {
    return {QStringLiteral("Run"), {QStringLiteral("Cmd"), QStringLiteral("Param")}};
}

QString LaunchChannel::configure(const IniFile &ini, QStringList *warnings) {
    const QString run = QStringLiteral("Run");
    Settings.RunCmd = ini.readString(run, QStringLiteral("Cmd"));
    Settings.RunParam = ini.readString(run, QStringLiteral("Param"));
    // An address with a login among the arguments (an updater's URL) must not show its password.
    if (!Settings.RunCmd.isEmpty())
        return QStringLiteral("Run: ") + maskPasswordsInText(Settings.RunCmd + u' ' + Settings.RunParam);
    if (anyKeySet(ini))
        warn(warnings, QStringLiteral("program launch off: [Run] Cmd is empty"));
    return {};
}

void LaunchChannel::firstLineChanged(const QString &firstLine) {
    if (active())
        RunProgram(firstLine);
}

void LaunchChannel::RunProgram(const QString &address) {
    const BusyScope busy(context().busy, "the program launch", kRequestLimit);
    const QStringList arguments = substituteAddress(splitRunParam(Settings.RunParam), address);
    if (!tracing()) {
        launchProgram(Settings.RunCmd, arguments);
        return;
    }
    // Runs on the reaper's thread: the channel hears of the end through its own event queue, if it still
    // exists by then.
    auto onExit = [relay = childRelay_](pid_t pid, int waitStatus) {
        const std::lock_guard<std::mutex> lock(relay->mutex);
        if (LaunchChannel *channel = relay->channel)
            QMetaObject::invokeMethod(
                channel, [channel, pid, waitStatus] { channel->childEnded(pid, waitStatus); },
                Qt::QueuedConnection);
    };
    pid_t pid = 0;
    try {
        pid = launchProgram(Settings.RunCmd, arguments, onExit);
    } catch (const LaunchError &e) {
        // The arguments may carry what only the program should see, so the reason is told without them.
        trace(QStringLiteral("Run: cannot start ") + Settings.RunCmd + QStringLiteral(": ") +
              systemErrorText(e.error()));
        throw;
    }
    ++launchedRunning_;
    trace(QStringLiteral("Run: started ") + Settings.RunCmd + QStringLiteral(", process id ") +
          QString::number(pid));
}

void LaunchChannel::childEnded(pid_t pid, int waitStatus) {
    --launchedRunning_;
    trace(QStringLiteral("Run: process %1 %2").arg(pid).arg(describeWaitStatus(waitStatus)));
    if (context().workDone)
        context().workDone();
}

} // namespace wanlog
