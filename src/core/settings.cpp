#include "core/settings.h"

#include "common/ini_file.h"
#include "common/text_util.h"
#include "notify/telegram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>

namespace wanlog {

namespace {

QString quoteSummaryItem(const QString &item) {
    if (!item.contains(u':') && !item.contains(u'"'))
        return item;
    QString doubled = item;
    doubled.replace(u'"', QStringLiteral("\"\""));
    return u'"' + doubled + u'"';
}

bool startsWithStatementWord(const QString &sql) {
    const QString head = sql.left(7);
    return sameAsciiName(head, QStringLiteral("UPDATE ")) || sameAsciiName(head, QStringLiteral("INSERT "));
}

} // namespace

const QList<KnownSection> &knownConfiguration() {
    static const QList<KnownSection> sections{
        {QStringLiteral("Prog"), {QStringLiteral("Intervall")}},
        {QStringLiteral("Link"), {}, true},
        {QStringLiteral("Run"), {QStringLiteral("Cmd"), QStringLiteral("Param")}},
        {QStringLiteral("MQTT"),
         {QStringLiteral("Host"), QStringLiteral("Port"), QStringLiteral("Topic"), QStringLiteral("Username"),
          QStringLiteral("Password")}},
        {QStringLiteral("Telegram"),
         {QStringLiteral("Token"), QStringLiteral("ChatID"), QStringLiteral("Api")}},
        // Timeout: the time limit of the database connection and of its statement.
        {QStringLiteral("DB"),
         {QStringLiteral("Protocol"), QStringLiteral("HostName"), QStringLiteral("Port"),
          QStringLiteral("Database"), QStringLiteral("User"), QStringLiteral("Password"),
          QStringLiteral("LibraryLocation"), QStringLiteral("ExecSQL"), QStringLiteral("Timeout")}},
    };
    return sections;
}

const QStringList &DbProtocols() {
    static const QStringList protocols{QStringLiteral("sqlite-3"),
                                       QStringLiteral("MariaDB-10"),
                                       QStringLiteral("mysql-5"),
                                       QStringLiteral("postgresql-9"),
                                       QStringLiteral("FreeTDS_MsSQL>=2005"),
                                       QStringLiteral("ado"),
                                       QStringLiteral("asa"),
                                       QStringLiteral("firebird"),
                                       QStringLiteral("interbase"),
                                       QStringLiteral("oracle"),
                                       QStringLiteral("sybase")};
    return protocols;
}

QString iniPathForProgram(const QString &programPath) {
    const QFileInfo info(programPath);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString folder = programPath.left(programPath.size() - name.size());
    return folder + stem + QStringLiteral(".ini");
}

QString userConfigurationPath() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // XDG's rule: a relative path in the variable is invalid and is passed over.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/wanlog/wanlog.ini"));
}

QStringList configurationSearchPath(const QString &programPath) {
    return {iniPathForProgram(programPath), userConfigurationPath()};
}

QString firstExisting(const QStringList &candidates) {
    for (const QString &path : candidates)
        if (QFileInfo::exists(path))
            return path;
    return {};
}

bool mqttActive(const MonitorSettings &settings) {
    return !settings.MqttHost.isEmpty() && settings.MqttPort >= 1 && settings.MqttPort <= 65535 &&
           !settings.MqttTopic.isEmpty();
}

QStringList builtInEndpoints(bool sslAvailable) {
    const QString scheme = sslAvailable ? QStringLiteral("https://") : QStringLiteral("http://");
    return {scheme + QStringLiteral(WANLOG_HOST_OWN "/wanlog.php"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE1 "/ip"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE2 "/plain"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE3 "/ip")};
}

QString connectionSummary(const DbConnectionSettings &db) {
    QStringList items{quoteSummaryItem(db.Protocol)};
    if (!db.HostName.isEmpty())
        items.append(quoteSummaryItem(db.HostName));
    if (db.Port > 0)
        items.append(QString::number(db.Port));
    if (!db.Database.isEmpty())
        items.append(quoteSummaryItem(db.Database));
    return items.join(u':');
}

QByteArray readConfigurationFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()).toStdString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    return bytes;
}

QStringList applyConfiguration(const IniFile &ini, bool sslAvailable, MonitorSettings &s,
                               DbConnectionSettings &db, QStringList *warnings) {
    QStringList report;
    const auto warn = [warnings](const QString &text) {
        if (warnings)
            warnings->append(text);
    };
    // An integer key as the channels read it; a value that is there but no whole number is worth a warning.
    const auto readInteger = [&](const QString &section, const QString &key, qint32 fallback) {
        const std::optional<QString> text = ini.value(section, key);
        if (text && !parseInt32(*text))
            warn(QStringLiteral("[%1] %2 '%3' is not a whole number; %4 is used")
                     .arg(section, key, *text, QString::number(fallback)));
        return ini.readInteger(section, key, fallback);
    };

    const qint32 interval =
        readInteger(QStringLiteral("Prog"), QStringLiteral("Intervall"), kDefaultPollInterval);
    s.PollInterval = std::clamp(interval, kMinPollInterval, kMaxPollInterval);
    if (s.PollInterval != interval)
        warn(QStringLiteral("[Prog] Intervall %1 is outside %2 to %3; %4 seconds are used")
                 .arg(QString::number(interval), QString::number(kMinPollInterval),
                      QString::number(kMaxPollInterval), QString::number(s.PollInterval)));

    for (const QString &key : ini.keys(QStringLiteral("Link"))) {
        const QString url = ini.readString(QStringLiteral("Link"), key);
        if (!url.isEmpty())
            s.EndpointList.append(url);
        else
            warn(QStringLiteral("[Link] %1 is empty and not asked").arg(key));
    }

    s.RunCmd = ini.readString(QStringLiteral("Run"), QStringLiteral("Cmd"));
    s.RunParam = ini.readString(QStringLiteral("Run"), QStringLiteral("Param"));
    if (!s.RunCmd.isEmpty())
        report.append(QStringLiteral("Run: ") + s.RunCmd + u' ' + s.RunParam);
    else if (ini.hasSection(QStringLiteral("Run")))
        warn(QStringLiteral("program launch off: [Run] Cmd is empty"));

    const QString mqtt = QStringLiteral("MQTT");
    s.MqttHost = ini.readString(mqtt, QStringLiteral("Host"));
    s.MqttPort = readInteger(mqtt, QStringLiteral("Port"), 0);
    s.MqttTopic = ini.readString(mqtt, QStringLiteral("Topic"));
    s.MqttUsername = ini.readString(mqtt, QStringLiteral("Username"));
    s.MqttPassword = ini.readString(mqtt, QStringLiteral("Password"));
    const bool mqttPortOk = s.MqttPort >= 1 && s.MqttPort <= 65535;
    if (mqttActive(s)) {
        // Joined, not chained through arg(), which would expand "%1" inside a host such as "fe80::1%2".
        report.append(QStringLiteral("MQTT: ") + s.MqttHost + u':' + QString::number(s.MqttPort) + u':' +
                      s.MqttTopic);
    } else if (ini.hasSection(mqtt)) {
        if (s.MqttHost.isEmpty())
            warn(QStringLiteral("MQTT off: [MQTT] Host is empty"));
        if (!mqttPortOk)
            warn(QStringLiteral("MQTT off: [MQTT] Port %1 is not in 1 to 65535").arg(s.MqttPort));
        if (s.MqttTopic.isEmpty())
            warn(QStringLiteral("MQTT off: [MQTT] Topic is empty"));
    }

    const QString telegram = QStringLiteral("Telegram");
    if (sslAvailable) {
        s.TelegramToken = ini.readString(telegram, QStringLiteral("Token"));
        s.TelegramChatID = ini.readString(telegram, QStringLiteral("ChatID"));
        const QString api = ini.readString(telegram, QStringLiteral("Api"));
        s.TelegramApi = telegramApiBase(api.isEmpty() ? QStringLiteral(WANLOG_TELEGRAM_API) : api);
        if (!s.TelegramToken.isEmpty() && !s.TelegramChatID.isEmpty() && !s.TelegramApi.isEmpty()) {
            report.append(QStringLiteral("Telegram: aktiv."));
        } else if (ini.hasSection(telegram)) {
            if (s.TelegramToken.isEmpty())
                warn(QStringLiteral("Telegram off: [Telegram] Token is empty"));
            if (s.TelegramChatID.isEmpty())
                warn(QStringLiteral("Telegram off: [Telegram] ChatID is empty"));
            if (s.TelegramApi.isEmpty())
                warn(QStringLiteral("Telegram off: [Telegram] Api '%1' is no https:// address with a host")
                         .arg(api));
        }
    } else if (ini.hasSection(telegram)) {
        warn(QStringLiteral("Telegram off: TLS (OpenSSL 3) is not available, [Telegram] is not read"));
    }

    const QString dbSection = QStringLiteral("DB");
    if (!ini.hasSection(dbSection))
        return report;
    db.Protocol = ini.readString(dbSection, QStringLiteral("Protocol"));
    const QStringList &protocols = DbProtocols();
    qsizetype index = -1;
    for (qsizetype i = 0; i < protocols.size(); ++i) {
        if (sameAsciiName(protocols.at(i), db.Protocol)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        if (db.Protocol.isEmpty())
            warn(QStringLiteral("DB off: [DB] Protocol is empty"));
        else
            warn(QStringLiteral("DB off: [DB] Protocol '%1' is none of %2")
                     .arg(db.Protocol, protocols.join(QStringLiteral(", "))));
        return report;
    }
    db.Protocol = protocols.at(index);
    db.HostName = ini.readString(dbSection, QStringLiteral("HostName"));
    db.Port = readInteger(dbSection, QStringLiteral("Port"), 0);
    db.Database = ini.readString(dbSection, QStringLiteral("Database"));
    db.User = ini.readString(dbSection, QStringLiteral("User"));
    db.Password = ini.readString(dbSection, QStringLiteral("Password"));
    db.LibraryLocation = ini.readString(dbSection, QStringLiteral("LibraryLocation"));
    const qint32 timeout = readInteger(dbSection, QStringLiteral("Timeout"), kDefaultDbTimeout);
    db.Timeout = std::clamp(timeout, 1, kMaxDbTimeout);
    if (db.Timeout != timeout)
        warn(QStringLiteral("[DB] Timeout %1 is outside 1 to %2; %3 seconds are used")
                 .arg(QString::number(timeout), QString::number(kMaxDbTimeout), QString::number(db.Timeout)));
    s.DbExecSQL = trimBlanks(ini.readString(dbSection, QStringLiteral("ExecSQL")));

    const bool noDatabase = db.Database.isEmpty();
    const bool badStatement = !startsWithStatementWord(s.DbExecSQL);
    const bool noHost = index >= 1 && db.HostName.isEmpty();
    if (noDatabase || badStatement || noHost) {
        // The statement itself is never shown: it may name what a report must not.
        if (noDatabase)
            warn(QStringLiteral("DB off: [DB] Database is empty"));
        if (badStatement)
            warn(QStringLiteral("DB off: [DB] ExecSQL does not begin with \"UPDATE \" or \"INSERT \""));
        if (noHost)
            warn(QStringLiteral("DB off: [DB] HostName is empty, which only %1 allows")
                     .arg(protocols.first()));
        db.Protocol.clear();
    }
    if (!db.Protocol.isEmpty()) {
        report.append(QStringLiteral("DB: ") + connectionSummary(db));
        // The value that replaces the placeholder later is already a complete SQL literal.
        s.DbExecSQL.replace(QStringLiteral("\"$IP$\""), QStringLiteral("$IP$"));
    }
    return report;
}

} // namespace wanlog
