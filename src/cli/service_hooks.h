#pragma once

#include "cli/service_notify.h"

#include <QString>

namespace wanlog {

class Monitor;

// Ties a monitor to the service manager: READY=1 as the first poll begins (after the start-up report), the
// status line after every poll, the beat of the monitor's event loop for the watchdog, and the reload that
// SIGHUP asks for. All of it runs on the monitor's thread: that is the loop a hang would stop. Made before
// the monitor's thread runs any of its work.
class ServiceHooks {
public:
    ServiceHooks(Monitor &monitor, ServiceNotifier &service);
    ServiceHooks(const ServiceHooks &) = delete;
    ServiceHooks &operator=(const ServiceHooks &) = delete;

    // On the monitor's thread. READY=1 follows once the reload has been applied or refused.
    void reload();
    // "192.0.2.7 at 15.12.26 20:55:01, next poll at 20:56:01": the last answer's first line, its time and
    // the next poll's time; a poll that no endpoint answered says so before the last address, and a reload
    // that kept the running settings before everything; the channels that show a state add it at the end
    // ("; DNS: retrying in 40 s (no answer)").
    static QString statusText(const Monitor &monitor);

private:
    Monitor &monitor_;
    ServiceNotifier &service_;
    QString lastStatus_;
};

} // namespace wanlog
