#include "core/monitor.h"

#include "common/deadline.h"
#include "common/text_util.h"
#include "core/channels.h"
#include "core/guarded_application.h"
#include "core/start_up.h"
#include "notify/mqtt/mqtt_channel.h"

#include <QCoreApplication>
#include <QScopeGuard>

#include <algorithm>
#include <exception>
#include <utility>

namespace wanlog {

namespace {

class ScopedFlag {
public:
    explicit ScopedFlag(bool &flag) : flag_(flag) { flag_ = true; }
    ~ScopedFlag() { flag_ = false; }
    ScopedFlag(const ScopedFlag &) = delete;
    ScopedFlag &operator=(const ScopedFlag &) = delete;

private:
    bool &flag_;
};

} // namespace

Monitor::Monitor(QString iniFileName, MonitorOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock_),
      dailyRecord_(clock_, options_.dailyLogFolder),
      http_(HttpClientOptions{.tlsAvailable = options_.sslAvailable,
                              .caFile = options_.caFile,
                              .receiveTimeoutSeconds = options_.receiveTimeoutSeconds,
                              .cancel = options_.cancel}),
      busy_(options_.busy), SslAvailable(options_.sslAvailable) {
    Settings.IniFileName = std::move(iniFileName);
    Timer1.setInterval(kIntervalWithoutConfiguration * 1000);
    connect(&Timer1, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(); }); });
    reloadPoll_.setSingleShot(true);
    connect(&reloadPoll_, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(); }); });
    makeOwnChannels();
}

void Monitor::makeOwnChannels() {
    ChannelContext context;
    context.appendLine = [this](const QString &text, LineLevel level) { appendLine(text, level); };
    if (options_.trace)
        context.trace = [this](const QString &text) { trace(text); };
    context.fetch = [this](const HttpRequest &request) { return fetch(request); };
    context.tlsAvailable = SslAvailable;
    context.caFile = options_.caFile;
    context.guarded = [this](const std::function<void()> &handler) { guarded(handler); };
    context.workDone = [this] { channelWorkDone(); };
    context.busy = busy_;
    context.cancel = options_.cancel;
    context.gaveUp = options_.gaveUp;
    context.statusChanged = [this] { reportChannelStatus(); };
    context.clock = &clock_;
    context.stateFolder = stateFolder();
    context.singlePoll = options_.singlePoll;
    context.clientId = defaultMqttClientId(QCoreApplication::applicationFilePath(),
                                           options_.configurationNamed ? Settings.IniFileName : QString());
    channels_ = makeChannels(context, options_.mqttTimings);
}

QString Monitor::stateFolder() const {
    if (!options_.stateFolder.isEmpty())
        return options_.stateFolder;
    // The service manager's state folder ("StateDirectory="), the first where it names several; each
    // template instance has its own.
    const QString service = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (service.startsWith(u'/'))
        return service;
    return options_.dailyLogFolder;
}

void Monitor::reload() {
    if (channelsPending()) {
        reloadWaiting_ = true;
        return;
    }
    reloadWaiting_ = false;
    const auto done = qScopeGuard([this] { emit reloaded(); });
    IniFile ini;
    try {
        ini = readFileToReload(Settings.IniFileName);
    } catch (const std::exception &e) {
        reloadProblem_ = QString::fromUtf8(e.what());
        appendLine(tr("E: Einstellungen nicht neu geladen, die bisherigen gelten weiter: ") + reloadProblem_,
                   LineLevel::Error);
        return;
    }
    reloadProblem_.clear();
    Timer1.stop();
    // Fresh channels, as at a start: a key that the new file leaves out must not keep its old value.
    for (auto &channel : channels_)
        channel.reset();
    makeOwnChannels();
    MonitorSettings fresh;
    fresh.IniFileName = Settings.IniFileName;
    fresh.PollInterval = 0;
    Settings = std::move(fresh);
    Timer1.setInterval(kIntervalWithoutConfiguration * 1000);
    startUpFrom(&ini, {SslAvailable, options_.sslVersion}, Settings, channels_,
                [this](const QString &line) { appendLine(line, LineLevel::Info); });
    startPolling(true);
    // Many reloads in a row (a script, a signal storm) must not become as many polls of the endpoints.
    const qint64 sinceLast =
        lastPollStartedMs_ ? monotonicMs() - *lastPollStartedMs_ : SettledPolls::kShortestGapMs;
    if (sinceLast >= SettledPolls::kShortestGapMs)
        Timer1Timer();
    else
        reloadPoll_.start(int(SettledPolls::kShortestGapMs - sinceLast));
}

Monitor::~Monitor() {
    Timer1.stop();
    // In their order, while the monitor that they report to still exists.
    for (auto &channel : channels_)
        channel.reset();
}

void Monitor::endOfRun() {
    // The lines that could not be written get a last try, which a lock held elsewhere may not hold long:
    // the stop has its limit.
    if (dailyRecord_.waiting() == 0)
        return;
    const BusyScope busy(busy_, "the daily log file", kRequestLimit);
    const DailyRecord::Flushed flushed = dailyRecord_.flush(std::chrono::seconds(1));
    reportWrittenLater(flushed.written);
    if (flushed.lost > 0)
        appendLine(
            tr("Log: %1 Zeile(n) konnte(n) nicht in die Tagesdatei geschrieben werden und gehen verloren.")
                .arg(flushed.lost),
            LineLevel::Error);
}

void Monitor::reportDaily(const DailyRecord::Outcome &outcome) {
    reportWrittenLater(outcome.writtenLater);
    if (outcome.written)
        return;
    // Once per streak: while the obstacle stays, every change would say the same again.
    if (outcome.streakBegins)
        appendLine(QStringLiteral("Log: ") + outcome.failure, LineLevel::Error);
    if (outcome.firstDropped)
        appendLine(tr("Log: Mehr als %1 Zeilen warten auf die Tagesdatei; die ältesten werden verworfen.")
                       .arg(DailyRecord::kMaxWaiting),
                   LineLevel::Error);
    trace(QStringLiteral("Log: the daily line could not be written (%1 lines wait): %2")
              .arg(dailyRecord_.waiting())
              .arg(outcome.failure));
}

void Monitor::reportWrittenLater(int lines) {
    if (lines > 0)
        appendLine(tr("Tagesdatei: %1 zurückgehaltene Zeile(n) nachgetragen.").arg(lines), LineLevel::Info);
}

void Monitor::trace(const QString &text) const {
    // A channel's text may quote an address with its login (a driver's, a library's error): never its
    // password.
    if (options_.trace)
        options_.trace(maskPasswordsInText(text));
}

// "Poll: [Link] Mine http://host/ip: HTTP 200, 12 bytes, 35 ms, 192.0.2.1 (IPv4); this answer is taken".
// The URL is masked here as well as in trace(): one without a scheme ("anna:pw@host/ip") has no "://" for
// the general rule to find.
void Monitor::traceEndpoint(const EndpointAttempt &attempt) const {
    const HttpResult &reply = attempt.reply;
    QString text = QStringLiteral("Poll: ") +
                   Settings.endpointNames.value(attempt.index, QStringLiteral("?")) + u' ' +
                   maskUrlPassword(Settings.EndpointList.value(attempt.index)) + QStringLiteral(": ");
    if (reply.status != 0)
        text += QStringLiteral("HTTP %1, %2 bytes").arg(reply.status).arg(reply.body.size());
    if (!reply.ok)
        text += (reply.status != 0 ? QStringLiteral(", ") : QString()) + reply.error;
    text += QStringLiteral(", %1 ms, ").arg(attempt.took.count());
    if (reply.peerAddress.isEmpty())
        text += QStringLiteral("no address connected");
    else
        text += reply.peerAddress +
                (reply.peerAddress.contains(u':') ? QStringLiteral(" (IPv6)") : QStringLiteral(" (IPv4)"));
    switch (attempt.verdict) {
    case EndpointAttempt::Verdict::Failed:
        text += QStringLiteral("; failed");
        break;
    case EndpointAttempt::Verdict::NotSuccess:
        text += QStringLiteral("; failed, as the status is not 2xx");
        break;
    case EndpointAttempt::Verdict::OtherFamily:
        text += Settings.ipVersion == IpFamily::V4
                    ? QStringLiteral("; failed, as the answer is an IPv6 address and IPVersion is 4")
                    : QStringLiteral("; failed, as the answer is an IPv4 address and IPVersion is 6");
        break;
    case EndpointAttempt::Verdict::NoDigit:
        text += QStringLiteral("; passed over, as the answer does not begin with a digit");
        break;
    case EndpointAttempt::Verdict::Taken:
        text += QStringLiteral("; this answer is taken");
        break;
    }
    if (attempt.verdict != EndpointAttempt::Verdict::Taken &&
        attempt.index + 1 < Settings.EndpointList.size())
        text += QStringLiteral(", the next endpoint is asked");
    trace(text);
}

void Monitor::appendLine(const QString &text, LineLevel level) {
    emit activityLine(text, level);
}

void Monitor::ApplicationException(const QString &message) {
    Timer1.stop();
    emit errorEscaped();
    appendLine(QStringLiteral("E: ") + maskPasswordsInText(message), LineLevel::Error);
    Timer1.start();
}

void Monitor::guarded(const std::function<void()> &handler) {
    runGuarded(handler, [this](const QString &message) { ApplicationException(message); });
}

void Monitor::FormShow() {
    const bool read = startUp(Settings.IniFileName, {SslAvailable, options_.sslVersion}, Settings, channels_,
                              [this](const QString &line) { appendLine(line, LineLevel::Info); });
    startPolling(read);
    Timer1Timer();
}

void Monitor::startPolling(bool configurationRead) {
    if (configurationRead && !options_.configurationLine.isEmpty())
        appendLine(options_.configurationLine, LineLevel::Info);
    if (configurationRead)
        Timer1.setInterval(Settings.PollInterval * 1000);
    else if (!options_.missingConfigurationLine.isEmpty())
        appendLine(options_.missingConfigurationLine, LineLevel::Info);
    watchNetwork();
    Timer1.start();
}

void Monitor::start() {
    guarded([this] { FormShow(); });
    emit started(channelsPending());
}

void Monitor::watchNetwork() {
    if (std::exchange(networkDecided_, true) || options_.singlePoll || !Settings.networkEvents)
        return;
    auto polls = std::make_unique<NetworkPolls>();
    try {
        polls->open();
    } catch (const std::runtime_error &e) {
        appendLine(tr("Netz: Änderungen werden nicht gemeldet (%1); es fragt nur der Zeitgeber ab.")
                       .arg(QString::fromStdString(e.what())),
                   LineLevel::Info);
        return;
    }
    connect(this, &Monitor::pollStarted, polls.get(), &NetworkPolls::pollStarted);
    connect(this, &Monitor::pollEnded, polls.get(), &NetworkPolls::pollEnded);
    connect(polls.get(), &NetworkPolls::pollDue, this, [this](const QString &reason) {
        guarded([this, &reason] {
            trace(QStringLiteral("Network: ") + reason + QStringLiteral("; polling now"));
            pollNow();
            for (const auto &channel : channels_)
                channel->networkChanged();
        });
    });
    networkPolls_ = std::move(polls);
}

void Monitor::pollNow() {
    Timer1.stop();
    Timer1.start();
    Timer1Timer();
}

HttpResult Monitor::fetch(const HttpRequest &request) const {
    return fetcher_ ? fetcher_(request) : http_.perform(request);
}

void Monitor::Timer1Timer() {
    // A tick that came due while the one poll of a single run went on must not start another.
    if (polling_ || (options_.singlePoll && polled_))
        return;
    // Also when the poll ends early or by an exception, and only once it no longer counts as running, so a
    // handler may start the next one.
    const auto ended = qScopeGuard([this] {
        emit pollEnded();
        reportChannelStatus();
    });
    ScopedFlag running(polling_);
    polled_ = true;
    reloadPoll_.stop();
    lastPollStartedMs_ = monotonicMs();
    emit pollStarted();

    for (const auto &channel : channels_)
        channel->beforePoll();

    lastPollAnswered_ = false;
    std::function<void(const EndpointAttempt &)> observe;
    if (options_.trace)
        observe = [this](const EndpointAttempt &attempt) { traceEndpoint(attempt); };
    std::optional<QString> cutShort; // the stop ended a request, inside the lookup of this host (or after)
    const SearchResult found = searchEndpoints(
        Settings.EndpointList,
        [this, &cutShort](const HttpRequest &request) {
            const BusyScope busy(busy_, "the address poll", kRequestLimit);
            // Only the address poll keeps to one family: a channel's peer is reached however it can be.
            HttpRequest pinned = request;
            pinned.family = Settings.ipVersion;
            HttpResult result = fetch(pinned);
            if (result.stopped)
                cutShort = result.lookingUp;
            return result;
        },
        observe, Settings.ipVersion);
    // A poll cut short by a stop request has nothing true to report, but what it gave up.
    if (options_.cancel && options_.cancel->load()) {
        if (cutShort && options_.gaveUp)
            options_.gaveUp(cutShort->isEmpty()
                                ? QStringLiteral("the address poll")
                                : QStringLiteral("the address poll's lookup of ") + *cutShort);
        return;
    }

    lastPollAnswered_ = found.success;
    // Told after the change is through, also when a launch that failed cut it short.
    const QString answeredLine =
        found.success && !found.lines.isEmpty() ? trimBlanks(found.lines.first()) : QString();
    const auto polled = qScopeGuard([this, &found, &answeredLine] {
        for (const auto &channel : channels_)
            channel->pollDone(found.success, answeredLine);
    });

    const QDateTime now = clock_.now();
    const QTime time = now.time();
    LastTimeCaption = timeCaptions_.last(now.date(), time);
    // Wall-clock arithmetic, as the label reads: the interval added to the time of day, wrapping at midnight.
    NextTimeCaption = timeCaptions_.next(time.addMSecs(Timer1.interval()));
    emit timesChanged(LastTimeCaption, NextTimeCaption);

    if (!found.success && !found.noSocket.isEmpty()) {
        // The network was never asked, so this says nothing about it: the outage rule keeps its state,
        // and the reason is told once, not at every poll while the shortage lasts.
        if (found.noSocket != lastNoSocket_)
            appendLine(QStringLiteral("E: ") + found.noSocket, LineLevel::Error);
        lastNoSocket_ = found.noSocket;
        return;
    }
    lastNoSocket_.clear();
    if (!found.success) {
        if (LastPollOk)
            appendLine(tr("E: Keine Internetverbindung."), LineLevel::Error);
        LastPollOk = false;
        return;
    }

    QStringList lines = found.lines;
    if (!lines.isEmpty() && trimBlanks(lines.last()).isEmpty())
        lines.removeLast();
    if (!lines.isEmpty()) {
        const QString firstLine = trimBlanks(lines.first());
        emit answerShown(firstLine);

        const QString answer = answerText(lines);
        if (answer != LastAnswer) {
            LastAnswer = answer;
            appendLine(LastTimeCaption + QStringLiteral(": ") + LastAnswer, LineLevel::Info);
            for (const auto &channel : channels_)
                channel->answerChanged(LastAnswer);
        }
        if (firstLine != LastFirstLine) {
            LastFirstLine = firstLine;
            // A program that cannot be started ends the change with its "E: " line, as any error does, but
            // the daily line, the one lasting record of the change, is written all the same, after it.
            std::exception_ptr launchFailed;
            try {
                for (const auto &channel : channels_)
                    channel->firstLineChanged(LastFirstLine);
            } catch (...) {
                launchFailed = std::current_exception();
            }
            if (launchFailed)
                guarded([&launchFailed] { std::rethrow_exception(launchFailed); });
            {
                const BusyScope busy(busy_, "the daily log file", kRequestLimit);
                reportDaily(dailyRecord_.add(LastTimeCaption + QStringLiteral(": ") + LastFirstLine));
            }
            if (launchFailed)
                return;
        }
    }
    LastPollOk = true;
}

void Monitor::channelWorkDone() {
    if (channelsPending())
        return;
    emit channelsIdle();
    if (reloadWaiting_)
        QTimer::singleShot(0, this, [this] { guarded([this] { reload(); }); });
}

std::chrono::milliseconds Monitor::channelsPendingLimit() const {
    std::chrono::milliseconds longest(0);
    for (const auto &channel : channels_)
        longest = std::max(longest, channel->pendingLimit());
    return longest;
}

bool Monitor::channelsSettled() const {
    return std::all_of(channels_.begin(), channels_.end(),
                       [](const auto &channel) { return channel->settled(); });
}

void Monitor::reportChannelStatus() {
    QStringList shown;
    for (const ChannelStatus &status : channelStatus()) {
        if (!status.shown.isEmpty())
            shown.append(status.shown);
    }
    emit channelStatusChanged(shown.join(u'\n'));
}

QList<ChannelStatus> Monitor::channelStatus() const {
    QList<ChannelStatus> all;
    for (const auto &channel : channels_) {
        ChannelStatus status = channel->status();
        if (!status.line.isEmpty() || !status.shown.isEmpty())
            all.append(std::move(status));
    }
    return all;
}

bool Monitor::channelsPending() const {
    return std::any_of(channels_.begin(), channels_.end(),
                       [](const auto &channel) { return channel->pending(); });
}

} // namespace wanlog
