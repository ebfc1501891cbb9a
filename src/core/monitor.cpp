#include "core/monitor.h"

#include "common/ini_file.h"
#include "common/text_util.h"
#include "notify/program_launch.h"
#include "notify/telegram.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstring>
#include <exception>
#include <mutex>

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

// Names the blocking call that the poll is in, for as long as it lasts.
class BusyScope {
public:
    BusyScope(std::atomic<const char *> &busy, const char *what) : busy_(busy) { busy_.store(what); }
    ~BusyScope() { busy_.store(nullptr); }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    std::atomic<const char *> &busy_;
};

// The token travels in the request's path; a reply or an error text that repeats it must not show it.
QString withoutToken(QString text, const QString &token) {
    if (token.isEmpty())
        return text;
    text = maskSecret(text, token);
    text.replace(QStringLiteral("bot") + token, QStringLiteral("bot*****"));
    return text;
}

// What became of the sendMessage request, in one line.
QString telegramOutcome(const HttpResult &result, const QString &token) {
    constexpr qsizetype kLongestDescription = 300;
    QString text;
    if (result.status == 0) {
        text = QStringLiteral("Telegram: no reply from the API: ") + result.error;
    } else {
        const TelegramReply reply = parseTelegramReply(result.body);
        text = QStringLiteral("Telegram: HTTP %1").arg(result.status);
        if (!reply.description.isEmpty())
            text +=
                QStringLiteral(", the API says: ") + reply.description.simplified().left(kLongestDescription);
        else if (reply.ok)
            text += QStringLiteral(", message sent");
        else
            text += QStringLiteral(", the reply holds no description");
        if (!result.ok && !result.body.isEmpty())
            text += QStringLiteral(" (the reply broke off: ") + result.error + u')';
    }
    return withoutToken(text, token);
}

} // namespace

struct Monitor::ChildExitRelay {
    std::mutex mutex;
    Monitor *monitor = nullptr;
};

Monitor::Monitor(QString iniFileName, MonitorOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock_),
      timeCaptions_(options_.locale), dailyLog_(clock_, options_.dailyLogFolder),
      http_(HttpClientOptions{.tlsAvailable = options_.sslAvailable,
                              .caFile = options_.caFile,
                              .receiveTimeoutSeconds = options_.receiveTimeoutSeconds,
                              .totalTimeoutSeconds = options_.totalTimeoutSeconds,
                              .cancel = options_.cancel}),
      busy_(options_.busy ? *options_.busy : ownBusy_), childRelay_(std::make_shared<ChildExitRelay>()),
      SslAvailable(options_.sslAvailable) {
    childRelay_->monitor = this;
    Settings.IniFileName = std::move(iniFileName);
    Timer1.setInterval(kIntervalWithoutConfiguration * 1000);
    connect(&Timer1, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(); }); });
    DB.afterConnect = [this] { DBAfterConnect(); };
}

Monitor::~Monitor() {
    {
        const std::lock_guard<std::mutex> lock(childRelay_->mutex);
        childRelay_->monitor = nullptr;
    }
    Timer1.stop();
    releaseMqtt();
    DB.close();
}

void Monitor::trace(const QString &text) const {
    if (options_.trace)
        options_.trace(text);
}

void Monitor::appendLine(const QString &text) {
    emit activityLine(text);
}

void Monitor::ApplicationException(const QString &message) {
    Timer1.stop();
    emit errorEscaped();
    appendLine(QStringLiteral("E: ") + message);
    Timer1.start();
}

void Monitor::guarded(const std::function<void()> &handler) {
    try {
        handler();
    } catch (const std::exception &e) {
        ApplicationException(QString::fromUtf8(e.what()));
    } catch (...) {
        ApplicationException(QStringLiteral("Unknown error"));
    }
}

void Monitor::FormShow() {
    if (SslAvailable)
        appendLine(QStringLiteral("SSL: ") + options_.sslVersion);
    if (QFileInfo::exists(Settings.IniFileName)) {
        const IniFile ini = IniFile::parse(readConfigurationFile(Settings.IniFileName));
        const QStringList report = applyConfiguration(ini, SslAvailable, Settings, DB.settings);
        Timer1.setInterval(Settings.PollInterval * 1000);
        for (const QString &line : report)
            appendLine(line);
    } else if (!options_.missingConfigurationLine.isEmpty()) {
        appendLine(options_.missingConfigurationLine);
    }
    Settings.EndpointList.append(builtInEndpoints(SslAvailable));
    Timer1.start();
    Timer1Timer();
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
    ScopedFlag running(polling_);
    polled_ = true;

    releaseMqtt();
    if (DB.connected())
        DB.close();

    lastPollAnswered_ = false;
    const SearchResult found = searchEndpoints(Settings.EndpointList, [this](const HttpRequest &request) {
        const BusyScope busy(busy_, "the address poll");
        return fetch(request);
    });
    // A poll cut short by a stop request has nothing true to report.
    if (options_.cancel && options_.cancel->load())
        return;

    lastPollAnswered_ = found.success;

    const QDateTime now = clock_.now();
    const QTime time = now.time();
    LastTimeCaption = timeCaptions_.last(now.date(), time);
    // Wall-clock arithmetic, as the label reads: the interval added to the time of day, wrapping at midnight.
    NextTimeCaption = timeCaptions_.next(time.addMSecs(Timer1.interval()));
    emit timesChanged(LastTimeCaption, NextTimeCaption);

    if (!found.success) {
        if (LastPollOk)
            appendLine(QStringLiteral("E: Keine Internetverbindung."));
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
            appendLine(LastTimeCaption + QStringLiteral(": ") + LastAnswer);
            PublishMqtt();
            SendTelegram();
            WriteDatabase();
        }
        if (firstLine != LastFirstLine) {
            LastFirstLine = firstLine;
            RunProgram();
            try {
                const BusyScope busy(busy_, "the daily log file");
                dailyLog_.addLine(LastTimeCaption + QStringLiteral(": ") + LastFirstLine);
            } catch (const std::exception &e) {
                appendLine(QStringLiteral("Log: ") + QString::fromUtf8(e.what()));
            }
        }
    }
    LastPollOk = true;
}

void Monitor::RunProgram() {
    if (Settings.RunCmd.isEmpty())
        return;
    const BusyScope busy(busy_, "the program launch");
    const QStringList arguments = substituteAddress(splitRunParam(Settings.RunParam), LastFirstLine);
    if (!options_.trace) {
        launchProgram(Settings.RunCmd, arguments);
        return;
    }
    // Runs on the reaper's thread: the monitor hears of the end through its own event queue, if it still
    // exists by then.
    auto onExit = [relay = childRelay_](pid_t pid, int waitStatus) {
        const std::lock_guard<std::mutex> lock(relay->mutex);
        if (Monitor *monitor = relay->monitor)
            QMetaObject::invokeMethod(
                monitor, [monitor, pid, waitStatus] { monitor->childEnded(pid, waitStatus); },
                Qt::QueuedConnection);
    };
    pid_t pid = 0;
    try {
        pid = launchProgram(Settings.RunCmd, arguments, onExit);
    } catch (const LaunchError &e) {
        // The arguments may carry what only the program should see, so the reason is told without them.
        trace(QStringLiteral("Run: cannot start ") + Settings.RunCmd + QStringLiteral(": ") +
              QString::fromLocal8Bit(std::strerror(e.error())));
        throw;
    }
    ++launchedRunning_;
    trace(QStringLiteral("Run: started ") + Settings.RunCmd + QStringLiteral(", process id ") +
          QString::number(pid));
}

void Monitor::childEnded(pid_t pid, int waitStatus) {
    --launchedRunning_;
    trace(QStringLiteral("Run: process %1 %2").arg(pid).arg(describeWaitStatus(waitStatus)));
    if (!channelsPending())
        emit channelsIdle();
}

bool Monitor::channelsPending() const {
    // A verbose run also waits to tell how the broker's connection ended.
    return (MqttClient && MqttClient->isOpen()) || (options_.trace && mqttEndUntold_) || launchedRunning_ > 0;
}

void Monitor::releaseMqtt() {
    if (MqttClient && MqttClient->isOpen())
        trace(QStringLiteral("MQTT: closed the connection before the broker answered"));
    MqttClient.reset();
    mqttEndUntold_ = false;
}

void Monitor::mqttClosed(const MqttConnection *client) {
    switch (client->closeReason()) {
    case MqttCloseReason::Disconnected:
        trace(QStringLiteral("MQTT: disconnected"));
        break;
    case MqttCloseReason::KeepAliveGaveUp:
        trace(QStringLiteral("MQTT: the broker did not answer in time; the keep-alive gave up and "
                             "disconnected"));
        break;
    case MqttCloseReason::Lost:
        trace(QStringLiteral("MQTT: the broker closed the connection"));
        break;
    }
}

void Monitor::PublishMqtt() {
    releaseMqtt();
    if (!mqttActive(Settings))
        return;
    const QString broker = Settings.MqttHost + u':' + QString::number(Settings.MqttPort);
    MqttClient = std::make_unique<MqttConnection>(Settings.MqttHost, Settings.MqttPort, options_.mqttTimings);
    try {
        connect(MqttClient.get(), &MqttConnection::connAck, this,
                [this](MqttConnection *sender, int returnCode) {
                    guarded([&] { MqttConnAck(sender, returnCode); });
                });
        connect(MqttClient.get(), &MqttConnection::closed, this, [this, client = MqttClient.get()] {
            mqttEndUntold_ = false;
            mqttClosed(client);
            if (!channelsPending())
                emit channelsIdle();
        });
        MqttClient->setClientId(QCoreApplication::applicationFilePath().toUtf8());
        MqttClient->setUserName(Settings.MqttUsername.toUtf8());
        MqttClient->setPassword(Settings.MqttPassword.toUtf8());
        // An unreachable broker is no news: the next change tries again.
        if (!MqttClient->connectToBroker()) {
            trace(QStringLiteral("MQTT: cannot connect to ") + broker + QStringLiteral(": ") +
                  MqttClient->connectError());
            MqttClient.reset();
        } else {
            mqttEndUntold_ = true;
            trace(QStringLiteral("MQTT: connected to ") + broker +
                  QStringLiteral(", waiting for the CONNACK"));
        }
    } catch (const std::exception &e) {
        appendLine(QStringLiteral("MQTT: ") + QString::fromUtf8(e.what()));
        trace(QStringLiteral("MQTT: cannot connect to ") + broker + QStringLiteral(": ") +
              QString::fromUtf8(e.what()));
        MqttClient.reset();
    }
}

// The broker's answer does not change what is sent: a refusal simply means the publish goes nowhere. The
// payload is read now, when the CONNACK is handled, not when the connection was opened.
void Monitor::MqttConnAck(MqttConnection *, int returnCode) {
    if (!MqttClient)
        return;
    const QString code = QString::number(returnCode) + u' ' + mqtt::connAckMeaning(returnCode);
    trace(returnCode == 0 ? QStringLiteral("MQTT: accepted by the broker: ") + code
                          : QStringLiteral("MQTT: refused by the broker: ") + code);
    MqttClient->publish(Settings.MqttTopic.toUtf8(), LastAnswer.toUtf8());
    MqttClient->disconnectFromBroker();
    // Only a DISCONNECT that went out says the PUBLISH before it went out too.
    if (returnCode == 0 && MqttClient->closeReason() == MqttCloseReason::Disconnected)
        trace(QStringLiteral("MQTT: published %1 bytes to topic ").arg(LastAnswer.toUtf8().size()) +
              Settings.MqttTopic);
}

void Monitor::WriteDatabase() {
    if (DB.settings.Protocol.isEmpty())
        return;
    const BusyScope busy(busy_, "the database");
    if (DB.connected())
        DB.close();
    try {
        DB.open();
    } catch (const std::exception &e) {
        appendLine(QStringLiteral("DB: ") + QString::fromUtf8(e.what()));
        trace(QStringLiteral("DB: cannot connect: ") + QString::fromUtf8(e.what()));
    }
}

// Runs inside a successful open; the connection stays open until the next poll closes it.
void Monitor::DBAfterConnect() {
    trace(QStringLiteral("DB: connected (") + DB.settings.Protocol + u')');
    QString statement;
    try {
        statement = QString(Settings.DbExecSQL).replace(QStringLiteral("$IP$"), HexLiteral(LastAnswer));
        const qint64 rows = DB.execute(statement);
        if (rows < 1)
            appendLine(QStringLiteral("DB: Befehl hat keinen Datensatz geändert!"));
        if (rows < 0)
            trace(QStringLiteral("DB: the statement ran; the driver cannot tell how many rows it changed"));
        else
            trace(
                QStringLiteral("DB: the statement changed %1 %2").arg(rows).arg(rows == 1 ? "row" : "rows"));
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        appendLine(QStringLiteral("DB: ") + text);
        trace(QStringLiteral("DB: the statement failed: ") + withoutStatement(text, statement));
    }
}

void Monitor::SendTelegram() {
    // Without TLS at start the settings stay empty, so this also keeps the channel off then.
    if (Settings.TelegramToken.isEmpty() || Settings.TelegramChatID.isEmpty() ||
        Settings.TelegramApi.isEmpty())
        return;
    // Fire and forget: the reply changes nothing, and a failure leaves no activity line (its text could carry
    // the request's address, and with it the token); only a verbose run is told, the token masked. The next
    // change sends a new message.
    const BusyScope busy(busy_, "Telegram");
    const HttpResult result = fetch(
        telegramRequest(Settings.TelegramApi, Settings.TelegramToken, Settings.TelegramChatID, LastAnswer));
    if (options_.trace)
        trace(telegramOutcome(result, Settings.TelegramToken));
}

} // namespace wanlog
