#include "app/settings.h"

#include "app/ini_file.h"
#include "app/text_util.h"
#include "notify/telegram.h"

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
                               DbConnectionSettings &db) {
    QStringList report;

    s.PollInterval =
        std::clamp(ini.readInteger(QStringLiteral("Prog"), QStringLiteral("Intervall"), kDefaultPollInterval),
                   kMinPollInterval, kMaxPollInterval);

    for (const QString &key : ini.keys(QStringLiteral("Link"))) {
        const QString url = ini.readString(QStringLiteral("Link"), key);
        if (!url.isEmpty())
            s.EndpointList.append(url);
    }

    s.RunCmd = ini.readString(QStringLiteral("Run"), QStringLiteral("Cmd"));
    s.RunParam = ini.readString(QStringLiteral("Run"), QStringLiteral("Param"));
    if (!s.RunCmd.isEmpty())
        report.append(QStringLiteral("Run: ") + s.RunCmd + u' ' + s.RunParam);

    const QString mqtt = QStringLiteral("MQTT");
    s.MqttHost = ini.readString(mqtt, QStringLiteral("Host"));
    s.MqttPort = ini.readInteger(mqtt, QStringLiteral("Port"), 0);
    s.MqttTopic = ini.readString(mqtt, QStringLiteral("Topic"));
    s.MqttUsername = ini.readString(mqtt, QStringLiteral("Username"));
    s.MqttPassword = ini.readString(mqtt, QStringLiteral("Password"));
    if (!s.MqttHost.isEmpty() && s.MqttPort >= 1 && s.MqttPort <= 65535 && !s.MqttTopic.isEmpty())
        // Joined, not chained through arg(), which would expand "%1" inside a host such as "fe80::1%2".
        report.append(QStringLiteral("MQTT: ") + s.MqttHost + u':' + QString::number(s.MqttPort) + u':' +
                      s.MqttTopic);

    if (sslAvailable) {
        const QString telegram = QStringLiteral("Telegram");
        s.TelegramToken = ini.readString(telegram, QStringLiteral("Token"));
        s.TelegramChatID = ini.readString(telegram, QStringLiteral("ChatID"));
        const QString api = ini.readString(telegram, QStringLiteral("Api"));
        s.TelegramApi = telegramApiBase(api.isEmpty() ? QStringLiteral(WANLOG_TELEGRAM_API) : api);
        if (!s.TelegramToken.isEmpty() && !s.TelegramChatID.isEmpty() && !s.TelegramApi.isEmpty())
            report.append(QStringLiteral("Telegram: aktiv."));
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
    if (index < 0)
        return report;
    db.Protocol = protocols.at(index);
    db.HostName = ini.readString(dbSection, QStringLiteral("HostName"));
    db.Port = ini.readInteger(dbSection, QStringLiteral("Port"), 0);
    db.Database = ini.readString(dbSection, QStringLiteral("Database"));
    db.User = ini.readString(dbSection, QStringLiteral("User"));
    db.Password = ini.readString(dbSection, QStringLiteral("Password"));
    db.LibraryLocation = ini.readString(dbSection, QStringLiteral("LibraryLocation"));
    s.DbExecSQL = trimLow(ini.readString(dbSection, QStringLiteral("ExecSQL")));

    if (db.Database.isEmpty() || !startsWithStatementWord(s.DbExecSQL) ||
        (index >= 1 && db.HostName.isEmpty()))
        db.Protocol.clear();
    if (!db.Protocol.isEmpty()) {
        report.append(QStringLiteral("DB: ") + connectionSummary(db));
        // The value that replaces the placeholder later is already a complete SQL literal.
        s.DbExecSQL.replace(QStringLiteral("\"$IP$\""), QStringLiteral("$IP$"));
    }
    return report;
}

} // namespace wanlog
