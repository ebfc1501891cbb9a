#pragma once

#include "notify/database.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace wanlog {

class IniFile;

// What the configuration file sets; filled once at start-up and only read afterwards.
struct MonitorSettings {
    QString IniFileName;
    qint32 PollInterval = 0; // seconds; 0 while no file was read
    QStringList EndpointList;
    QString RunCmd;
    QString RunParam;
    QString MqttHost;
    qint32 MqttPort = 0;
    QString MqttTopic;
    QString MqttUsername;
    QString MqttPassword;
    QString TelegramToken;
    QString TelegramChatID;
    QString
        TelegramApi; // https base address without trailing slash; empty when the configured one is unusable
    QString DbExecSQL;
};

inline constexpr qint32 kMinPollInterval = 10;
inline constexpr qint32 kMaxPollInterval = 3600;
inline constexpr qint32 kDefaultPollInterval = 60;
// Seconds between polls while no configuration file was read.
inline constexpr qint32 kIntervalWithoutConfiguration = 15;

// A section of the configuration file and the keys that Wanlog knows in it.
struct KnownSection {
    QString name;
    QStringList keys;    // as the manual spells them
    bool anyKey = false; // every key name counts ([Link])
};

// Every section and key that the start-up or a channel reads. The configuration check calls everything else
// unknown, so a key read anywhere must be listed here.
const QList<KnownSection> &knownConfiguration();

// The accepted protocol names in their canonical spelling; only the first may go without a host.
const QStringList &DbProtocols();

// "/opt/wanlog/wanlog" -> "/opt/wanlog/wanlog.ini"; "C:/Tools/monitor.exe" -> "C:/Tools/monitor.ini".
QString iniPathForProgram(const QString &programPath);

// The user's own configuration: $XDG_CONFIG_HOME/wanlog/wanlog.ini, where XDG_CONFIG_HOME counts only when it
// is an absolute path; otherwise ~/.config/wanlog/wanlog.ini.
QString userConfigurationPath();

// Where a start without --config looks, in this order: beside the program (so an unpacked copy keeps its own
// file), then the user's configuration folder (for the installed program, whose folder is no user's).
QStringList configurationSearchPath(const QString &programPath);

// The first of `candidates` that exists, or nothing.
QString firstExisting(const QStringList &candidates);

// Host, port 1 ... 65535 and topic all given: the MQTT channel publishes, and the start-up report says so.
bool mqttActive(const MonitorSettings &settings);

// The endpoints every installation asks after its own, https when TLS can be had.
QStringList builtInEndpoints(bool sslAvailable);

// "protocol:host:port:database" with the empty parts left out and risky parts quoted.
QString connectionSummary(const DbConnectionSettings &db);

// Reads the whole file; throws std::runtime_error with the system's reason when it exists but can't be read.
QByteArray readConfigurationFile(const QString &path);

// Fills the settings from the file and returns the start-up report lines that the file causes, in order.
// The report never carries a user name, password, token or statement. With `warnings`, every value that
// falls back to its default or is clamped, and every channel left off by its settings, is named there;
// the running program stays silent about them.
QStringList applyConfiguration(const IniFile &ini, bool sslAvailable, MonitorSettings &settings,
                               DbConnectionSettings &db, QStringList *warnings = nullptr);

} // namespace wanlog
