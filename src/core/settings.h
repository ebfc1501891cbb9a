#pragma once

#include <optional>

#include "notify/channel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace wanlog {

class IniFile;

// What the configuration file sets for the poll itself; each channel keeps its own settings.
struct MonitorSettings {
    QString IniFileName;
    qint32 PollInterval = 0; // seconds; 0 while no file was read
    QStringList EndpointList;
    // Beside each endpoint, where it came from ("[Link] Mine", "built-in"), for a verbose run to name it.
    QStringList endpointNames;
    // [Prog] IPVersion: the one address family every endpoint is asked over, or either.
    IpFamily ipVersion = IpFamily::Any;
    // [Prog] NetworkEvents: a change of the host's addresses, links or default routes brings a poll forward.
    bool networkEvents = true;
    // [Prog] BuiltIn: the built-in endpoints are asked after the configured ones. Off, no third party learns
    // the address from a poll: only the [Link] endpoints are asked.
    bool builtIn = true;
};

inline constexpr qint32 kMinPollInterval = 10;
inline constexpr qint32 kMaxPollInterval = 3600;
inline constexpr qint32 kDefaultPollInterval = 60;
// Seconds between polls while no configuration file was read.
inline constexpr qint32 kIntervalWithoutConfiguration = 15;

// Every section and key that the start-up or a channel reads. The configuration check calls everything else
// unknown, so a key read anywhere must be listed here or in its channel's section().
const QList<KnownSection> &knownConfiguration();

// The endpoints every installation asks after its own, https when TLS can be had. A service whose host
// answers over IPv4 alone gives way, for IPv6, to the host it names for that family.
QStringList builtInEndpoints(bool sslAvailable, IpFamily family = IpFamily::Any);

// "IPv4", "IPv6", or empty for either.
QString familyName(IpFamily family);

// The most a configuration file may hold: a list of some 35,000 endpoints. Above it the file is refused,
// never read into memory.
inline constexpr qint64 kMaxConfigurationBytes = 1024 * 1024;

// Reads the whole file without waiting; throws std::runtime_error with the reason ("Cannot open <path>: …",
// "Cannot read <path>: …") when it exists but can't be read, is no regular file (a FIFO, a device, a
// folder) or holds more than kMaxConfigurationBytes.
QByteArray readConfigurationFile(const QString &path);
// The reason alone (the text after "<path>: "), or empty when the file reads.
QString configurationReadProblem(const QString &path);
// One reading that gives either: the bytes, or the reason alone (as configurationReadProblem() words it).
struct ConfigurationBytes {
    std::optional<QByteArray> bytes;
    QString problem;
};
ConfigurationBytes readConfigurationBytes(const QString &path);

// Fills the settings and configures every channel from the file; returns the start-up report lines that the
// file causes, in order. The report never carries a user name, password, token or statement. With
// `warnings`, every value that falls back to its default or is clamped, and every channel left off by its
// settings, is named there; the running program stays silent about them. Whether https can be had, the
// channels know from the context they were made with.
QStringList applyConfiguration(const IniFile &ini, MonitorSettings &settings, const ChannelList &channels,
                               QStringList *warnings = nullptr);

} // namespace wanlog
