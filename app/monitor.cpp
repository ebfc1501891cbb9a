#include "app/monitor.h"

#include "app/ini_file.h"
#include "app/text_util.h"
#include "notify/program_launch.h"
#include "notify/telegram.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <exception>

namespace wanlog {

namespace {
inline constexpr int kDesignedIntervalMs = 15000;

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
} // namespace

Monitor::Monitor(QString iniFileName, MonitorOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)), clock_(options_.clock ? *options_.clock : systemClock_),
      timeCaptions_(options_.locale), dailyLog_(clock_, options_.dailyLogFolder),
      http_(HttpClientOptions{.tlsAvailable = options_.sslAvailable,
                              .caFile = options_.caFile,
                              .receiveTimeoutSeconds = options_.receiveTimeoutSeconds,
                              .totalTimeoutSeconds = options_.totalTimeoutSeconds,
                              .cancel = options_.cancel}),
      busy_(options_.busy ? *options_.busy : ownBusy_), SslAvailable(options_.sslAvailable) {
    Settings.IniFileName = std::move(iniFileName);
    Timer1.setInterval(kDesignedIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, [this] { guarded([this] { Timer1Timer(); }); });
    DB.afterConnect = [this] { DBAfterConnect(); };
}

Monitor::~Monitor() {
    Timer1.stop();
    MqttClient.reset();
    DB.close();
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

    MqttClient.reset();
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
    if (!lines.isEmpty() && trimLow(lines.last()).isEmpty())
        lines.removeLast();
    if (!lines.isEmpty()) {
        const QString firstLine = trimLow(lines.first());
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
    launchProgram(Settings.RunCmd, substituteAddress(splitRunParam(Settings.RunParam), LastFirstLine));
}

bool Monitor::channelsPending() const {
    return MqttClient && MqttClient->isOpen();
}

void Monitor::PublishMqtt() {
    MqttClient.reset();
    if (!mqttActive(Settings))
        return;
    MqttClient = std::make_unique<MqttConnection>(Settings.MqttHost, Settings.MqttPort, options_.mqttTimings);
    try {
        connect(MqttClient.get(), &MqttConnection::connAck, this,
                [this](MqttConnection *sender, int returnCode) {
                    guarded([&] { MqttConnAck(sender, returnCode); });
                });
        connect(MqttClient.get(), &MqttConnection::closed, this, [this] {
            if (!channelsPending())
                emit channelsIdle();
        });
        MqttClient->setClientId(QCoreApplication::applicationFilePath().toUtf8());
        MqttClient->setUserName(Settings.MqttUsername.toUtf8());
        MqttClient->setPassword(Settings.MqttPassword.toUtf8());
        // An unreachable broker is no news: the next change tries again.
        if (!MqttClient->connectToBroker())
            MqttClient.reset();
    } catch (const std::exception &e) {
        appendLine(QStringLiteral("MQTT: ") + QString::fromUtf8(e.what()));
        MqttClient.reset();
    }
}

// The broker's answer is not looked at: a refusal simply means the publish goes nowhere. The payload is read
// now, when the CONNACK is handled, not when the connection was opened.
void Monitor::MqttConnAck(MqttConnection *, int) {
    if (!MqttClient)
        return;
    MqttClient->publish(Settings.MqttTopic.toUtf8(), LastAnswer.toUtf8());
    MqttClient->disconnectFromBroker();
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
    }
}

// Runs inside a successful open; the connection stays open until the next poll closes it.
void Monitor::DBAfterConnect() {
    try {
        const QString statement =
            QString(Settings.DbExecSQL).replace(QStringLiteral("$IP$"), HexLiteral(LastAnswer));
        if (DB.execute(statement) < 1)
            appendLine(QStringLiteral("DB: Befehl hat keinen Datensatz geändert!"));
    } catch (const std::exception &e) {
        appendLine(QStringLiteral("DB: ") + QString::fromUtf8(e.what()));
    }
}

void Monitor::SendTelegram() {
    // Without TLS at start the settings stay empty, so this also keeps the channel off then.
    if (Settings.TelegramToken.isEmpty() || Settings.TelegramChatID.isEmpty() ||
        Settings.TelegramApi.isEmpty())
        return;
    // Fire and forget: the reply is not looked at, and a failure leaves no line anywhere (its text could
    // carry the request's address, and with it the token). The next change sends a new message.
    const BusyScope busy(busy_, "Telegram");
    static_cast<void>(fetch(
        telegramRequest(Settings.TelegramApi, Settings.TelegramToken, Settings.TelegramChatID, LastAnswer)));
}

} // namespace wanlog
