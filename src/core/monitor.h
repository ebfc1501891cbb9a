#pragma once

#include "common/clock.h"
#include "common/line_level.h"
#include "core/daily_log.h"
#include "core/network_polls.h"
#include "core/poll.h"
#include "core/settings.h"
#include "net/http_client.h"
#include "notify/channel.h"
#include "notify/mqtt/mqtt_connection.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace wanlog {

struct MonitorOptions {
    const Clock *clock = nullptr; // the system clock when null
    bool sslAvailable = false;
    QString sslVersion; // shown in the start-up report when TLS is available
    QString caFile;     // trusted roots in place of the system's bundle (SSL_CERT_FILE); empty: the system's
    QString dailyLogFolder; // the working folder when empty
    // Where channels keep what outlasts a run; when empty, the service's $STATE_DIRECTORY, otherwise the
    // daily files' folder.
    QString stateFolder;
    // Set to give up a running poll's requests and a channel's wait: the program is to end.
    std::atomic<bool> *cancel = nullptr;
    // Where a blocking call of the poll names itself and its limit while it lasts ("the database"), for a
    // stop or a watchdog on another thread that must say or judge what holds the monitor; none when null.
    Busy *busy = nullptr;
    MqttTimings mqttTimings; // shorter keep-alive intervals in tests
    // The longest wait for each receive of an endpoint's answer; shorter in tests of endpoints that stall.
    long receiveTimeoutSeconds = HttpClientOptions{}.receiveTimeoutSeconds;
    // One poll only: a run that must end after its poll, however long that poll took.
    bool singlePoll = false;
    // Appended after the start-up report when the configuration file is missing; nothing when empty.
    QString missingConfigurationLine;
    // Appended after the start-up report when the file was read; nothing when empty.
    QString configurationLine;
    // The file was named with --config rather than found by the search: the run's MQTT client identifier
    // then tells it apart from the program's other runs (defaultMqttClientId()).
    bool configurationNamed = false;
    // Told in plain words what each channel did with a change ("MQTT: refused by the broker: 5 not
    // authorised"), on the monitor's thread; never a password, a token, a request address or a statement.
    // Null keeps the channels as quiet as ever. When set, a launched program counts as a channel's work
    // left over (channelsPending()) until it ends, so its exit status can be told.
    std::function<void(const QString &)> trace;
    // Told what a stop gave up while it was still busy ("the database"); on the monitor's thread.
    std::function<void(const QString &)> gaveUp;
};

// The monitor without a window: settings, start-up sequence, timer, poll, activity lines and the daily log
// file. The main window and the headless runner are two views over it.
class Monitor : public QObject {
    Q_OBJECT
public:
    explicit Monitor(QString iniFileName, MonitorOptions options = {}, QObject *parent = nullptr);
    ~Monitor() override;

    // Reads the configuration, reports, completes the endpoint list, starts the timer and polls once.
    void FormShow();
    // FormShow() with whatever escapes it reported, then started().
    void start();
    // One poll; a call while a poll runs returns at once.
    void Timer1Timer();
    // The manual query: restarts the interval from now and polls.
    void pollNow();
    // Reads the configuration file again as FormShow() does (report, channels, endpoints, interval) and
    // polls; the last answer stays, so an unchanged answer is no change. A channel that still has work from
    // the last poll finishes it first. A file that cannot be read or holds no section changes nothing: the
    // running settings stay, and an "E: " line and reloadProblem() say why. The poll keeps the distance
    // to the one before that polls for a network change keep; reloaded() follows in every case.
    void reload();
    // Why the last reload kept the running settings; empty once one applied.
    QString reloadProblem() const { return reloadProblem_; }

    // The run ends: daily lines that still wait for their file get a last try, and those that cannot be
    // written are told as lost. Before the monitor is destroyed, while whoever hears its lines still does.
    void endOfRun();

    // One activity line and its weight, which the journal's priority follows and the window does not show.
    void appendLine(const QString &text, LineLevel level);
    // Where every error that escapes a handler ends: one "E: " line, and the interval starts anew.
    void ApplicationException(const QString &message);
    // Runs a handler so that whatever it throws reaches ApplicationException.
    void guarded(const std::function<void()> &handler);

    // Replaces the network for tests; the HTTP client otherwise.
    void setFetcher(Fetcher fetcher) { fetcher_ = std::move(fetcher); }

    const MonitorSettings &settings() const { return Settings; }
    // The channels in the order a change reaches them (findChannel<T>() picks one out).
    const ChannelList &channels() const { return channels_; }
    QString lastAnswer() const { return LastAnswer; }
    QString lastFirstLine() const { return LastFirstLine; }
    bool lastPollOk() const { return LastPollOk; }
    // Whether an endpoint delivered a body in the latest poll, also when the poll was abandoned afterwards.
    bool lastPollAnswered() const { return lastPollAnswered_; }
    // True while a channel still has work after the poll returned: an MQTT connection waits for its
    // CONNACK, publishes or disconnects. channelsIdle() is emitted when the last of it is done.
    bool channelsPending() const;
    // The longest a single poll should wait for that work (zero: the run decides).
    std::chrono::milliseconds channelsPendingLimit() const;
    // Whether the latest change reached everything the channels can tell of (every DNS name holds it).
    bool channelsSettled() const;
    // How the channels that have something to show stand, in their order.
    QList<ChannelStatus> channelStatus() const;
    QString lastTimeCaptionText() const { return LastTimeCaption; }
    QString nextTimeCaptionText() const { return NextTimeCaption; }
    const QTimer &timer() const { return Timer1; }

signals:
    void activityLine(const QString &text, wanlog::LineLevel level);
    void timesChanged(const QString &lastTime, const QString &nextTime);
    void answerShown(const QString &firstLine);
    // A poll begins (the first one right after the start-up report).
    void pollStarted();
    // The poll that began has ended, however it ended.
    void pollEnded();
    // start() is done. `channelsPending`: a channel still has work from the first poll (channelsIdle()
    // follows when it is done).
    void started(bool channelsPending);
    // Before the "E: " line of an error that escaped a handler; a view ends its busy state here.
    void errorEscaped();
    // The channels' work left over from a poll is done (see channelsPending()).
    void channelsIdle();
    // A reload asked for has been applied, or refused (see reloadProblem()).
    void reloaded();
    // How the channels stand changed (a DNS try came back), or a poll ended: what the window shows of them,
    // in the language of the process, one channel a line; empty while none has anything to show.
    void channelStatusChanged(const QString &shown);

private:
    HttpResult fetch(const HttpRequest &request) const;

    void trace(const QString &text) const;
    QString stateFolder() const;
    void reportChannelStatus();
    void traceEndpoint(const EndpointAttempt &attempt) const;
    void channelWorkDone();
    void makeOwnChannels();
    // Once per run: a change of the network brings a poll forward, unless switched off or a single poll.
    void watchNetwork();
    // The interval of the settings just read (or the missing file's line), the network watched, the timer
    // started: what follows the start-up report.
    void startPolling(bool configurationRead);
    // The activity lines a daily line's outcome calls for: a failing streak once, lines written later.
    void reportDaily(const DailyRecord::Outcome &outcome);
    void reportWrittenLater(int lines);

    MonitorOptions options_;
    SystemClock systemClock_;
    const Clock &clock_;
    TimeCaptions timeCaptions_;
    DailyRecord dailyRecord_;
    HttpClient http_;
    Fetcher fetcher_;
    bool polling_ = false;
    bool polled_ = false;
    Busy *busy_ = nullptr;
    bool lastPollAnswered_ = false;
    // The reason last told for a poll that could not open a socket; empty once a poll asks the network.
    QString lastNoSocket_;
    bool reloadWaiting_ = false;
    QString reloadProblem_;
    // A reload's poll that has to wait for the shortest distance to the poll before it.
    QTimer reloadPoll_;
    std::optional<qint64> lastPollStartedMs_; // monotonic
    bool networkDecided_ = false;
    std::unique_ptr<NetworkPolls> networkPolls_;

    MonitorSettings Settings;
    bool SslAvailable = false;
    QTimer Timer1;
    ChannelList channels_;
    QString LastAnswer;
    QString LastFirstLine;
    bool LastPollOk = true;
    QString LastTimeCaption;
    QString NextTimeCaption;
};

} // namespace wanlog
