#include "cli/service_hooks.h"

#include "core/monitor.h"

#include <QTimer>

namespace wanlog {

ServiceHooks::ServiceHooks(Monitor &monitor, ServiceNotifier &service)
    : monitor_(monitor), service_(service) {
    QObject::connect(&monitor, &Monitor::pollStarted, &monitor, [this] {
        service_.ready(monitor_.lastTimeCaptionText().isEmpty() ? QStringLiteral("first poll running")
                                                                : statusText(monitor_));
    });
    // Told once the poll has run to its end, when the first line and the captions are all up to date.
    QObject::connect(&monitor, &Monitor::pollEnded, &monitor, [this] {
        if (monitor_.lastTimeCaptionText().isEmpty())
            return;
        lastStatus_ = statusText(monitor_);
        service_.status(lastStatus_);
    });
    // A DNS try that came back between polls: "systemctl status" shows it now, not a poll later.
    QObject::connect(&monitor, &Monitor::channelStatusChanged, &monitor, [this](const QString &) {
        if (monitor_.lastTimeCaptionText().isEmpty())
            return;
        // Also told after every poll, which has just said the same.
        const QString text = statusText(monitor_);
        if (text != lastStatus_)
            service_.status(lastStatus_ = text);
    });
    // Only once the reload is applied (a busy channel may hold it back) or refused, with the status after it.
    QObject::connect(&monitor, &Monitor::reloaded, &monitor,
                     [this] { service_.readyAgain(statusText(monitor_)); });
    if (service_.watchdogInterval().count() > 0) {
        // The timer belongs to the monitor's thread and ends with the monitor.
        QMetaObject::invokeMethod(
            &monitor,
            [this] {
                auto *beat = new QTimer(&monitor_);
                QObject::connect(beat, &QTimer::timeout, &monitor_, [this] { service_.beat(); });
                beat->start(service_.beatInterval());
            },
            Qt::BlockingQueuedConnection);
    }
}

void ServiceHooks::reload() {
    service_.reloading();
    monitor_.guarded([this] { monitor_.reload(); });
}

QString ServiceHooks::statusText(const Monitor &monitor) {
    // Said until a reload applies, so "systemctl status" shows that the file on disk is not what runs.
    const QString refused = monitor.reloadProblem().isEmpty()
                                ? QString()
                                : QStringLiteral("reload refused (%1); ").arg(monitor.reloadProblem());
    const QString address = monitor.lastFirstLine();
    const QString next = QStringLiteral("next poll at ") + monitor.nextTimeCaptionText();
    if (monitor.lastTimeCaptionText().isEmpty())
        return refused + QStringLiteral("first poll running");
    QString channels;
    for (const ChannelStatus &status : monitor.channelStatus()) {
        if (!status.line.isEmpty())
            channels += QStringLiteral("; ") + status.line;
    }
    if (!monitor.lastPollOk())
        return refused +
               QStringLiteral("no endpoint answered at %1; last address %2, %3")
                   .arg(monitor.lastTimeCaptionText(), address.isEmpty() ? QStringLiteral("none") : address,
                        next) +
               channels;
    return refused + QStringLiteral("%1 at %2, %3").arg(address, monitor.lastTimeCaptionText(), next) +
           channels;
}

} // namespace wanlog
