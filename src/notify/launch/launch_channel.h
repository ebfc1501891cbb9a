#pragma once

#include "notify/channel.h"

#include <QObject>

#include <memory>

#include <sys/types.h>

namespace wanlog {

// [Run]: the program started with each new address.
struct LaunchSettings {
    QString RunCmd;
    QString RunParam; // split like a shell's words; $IP$ becomes the address
};

// Starts the configured program when the first line of the answer changes, and does not wait for it. A
// verbose run is told when the program ends, and counts it as work left over until then.
class LaunchChannel : public QObject, public Channel {
public:
    explicit LaunchChannel(ChannelContext context);
    ~LaunchChannel() override;

    KnownSection section() const override;
    QString configure(const IniFile &ini, QStringList *warnings) override;
    bool active() const override { return !Settings.RunCmd.isEmpty(); }
    void firstLineChanged(const QString &firstLine) override;
    bool pending() const override { return launchedRunning_ > 0; }

    const LaunchSettings &settings() const { return Settings; }

private:
    // Throws LaunchError when the program cannot be started.
    void RunProgram(const QString &address);
    void childEnded(pid_t pid, int waitStatus);

    // Lets the thread that reaps launched programs reach this channel only while it exists.
    struct ChildExitRelay;
    std::shared_ptr<ChildExitRelay> childRelay_;
    int launchedRunning_ = 0; // launched programs whose end is still to be told
    LaunchSettings Settings;
};

} // namespace wanlog
