#pragma once

#include <QByteArray>
#include <QString>
#include <QTimer>

#include "common/busy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace wanlog {

class Monitor;

// What a line on standard output or standard error means to someone who filters the journal by priority.
enum class LineLevel { Info, Warning, Error };

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", as systemd sets it) names.
bool isJournalStream(int fd, const QByteArray &journalStream);

// "<4>" for a warning and "<3>" for an error when `fd` is the journal (as systemd's JOURNAL_STREAM tells
// at the start), so that "journalctl -p warning" finds the line; empty elsewhere, where a terminal or a
// log file would show the digits.
QByteArray journalPrefix(int fd, LineLevel level);

// An activity line's weight: "E: " (an escaped error, no connection) and "Log: " (the daily file could not
// be written) are errors, a health ping that began to fail a warning, everything else is information.
LineLevel activityLineLevel(const QString &line);

// Tells systemd how the service is, through sd_notify; does nothing when NOTIFY_SOCKET is not set, so the
// program runs the same outside systemd. With WatchdogSec= in the unit, a thread of its own sends WATCHDOG=1
// while the event loop beats (beat()), or while the loop is inside a blocking call (a scope in `busy`)
// that has not yet outlasted the limit that call brought with it; a loop that hangs anyway starves the
// watchdog and systemd ends the process.
class ServiceNotifier {
public:
    explicit ServiceNotifier(const Busy *busy);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    // The start-up is done: READY=1 with a first status line. Only the first call says it.
    void ready(const QString &status);
    // A reload begins (RELOADING=1); readyAgain() ends it.
    void reloading();
    void readyAgain(const QString &status);
    void status(const QString &text);
    // A sign of life from the event loop; called on the loop's thread, often enough (beatInterval()).
    void beat();

    // Zero when systemd watches no watchdog for this process.
    std::chrono::microseconds watchdogInterval() const { return watchdog_; }
    std::chrono::milliseconds beatInterval() const;

    // Whether the watchdog is fed at `nowMs` (monotonic): the loop beat within half the watchdog's time, a
    // call began since the last look (`progressed`), or the call under way is still within its limit.
    struct Look {
        qint64 nowMs = 0;
        qint64 lastBeatMs = 0;
        qint64 staleMs = 0;
        bool progressed = false;
        const char *busyWith = nullptr;
        qint64 callStartMs = 0;
        std::chrono::milliseconds callLimit{0};
    };
    static bool fed(const Look &look);

private:
    void feed();

    const Busy *busy_;
    std::chrono::microseconds watchdog_{0};
    bool readySaid_ = false;
    std::atomic<qint64> lastBeatMs_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread feeder_;
};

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
    // that kept the running settings before everything.
    static QString statusText(const Monitor &monitor);

private:
    Monitor &monitor_;
    ServiceNotifier &service_;
};

} // namespace wanlog
