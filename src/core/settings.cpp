#include "core/settings.h"

#include "common/ini_file.h"
#include "common/system_error.h"
#include "core/channels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace wanlog {

const QList<KnownSection> &knownConfiguration() {
    static const QList<KnownSection> sections = [] {
        QList<KnownSection> known{{QStringLiteral("Prog"), {QStringLiteral("Intervall")}},
                                  {QStringLiteral("Link"), {}, true}};
        for (const auto &channel : makeChannels())
            known.append(channel->section());
        return known;
    }();
    return sections;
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

QStringList builtInEndpoints(bool sslAvailable) {
    const QString scheme = sslAvailable ? QStringLiteral("https://") : QStringLiteral("http://");
    return {scheme + QStringLiteral(WANLOG_HOST_OWN "/wanlog.php"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE1 "/ip"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE2 "/plain"),
            scheme + QStringLiteral(WANLOG_HOST_SERVICE3 "/ip")};
}

QByteArray readConfigurationFile(const QString &path) {
    QFile file(path);
    errno = 0;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot open %1: %2")
                                     .arg(path, fileFailureReason(path, errno, file.errorString()))
                                     .toStdString());
    errno = 0;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2")
                                     .arg(path, fileFailureReason(path, errno, file.errorString()))
                                     .toStdString());
    return bytes;
}

QStringList applyConfiguration(const IniFile &ini, bool sslAvailable, MonitorSettings &s,
                               const ChannelList &channels, QStringList *warnings) {
    const qint32 interval = readIntegerSetting(ini, QStringLiteral("Prog"), QStringLiteral("Intervall"),
                                               kDefaultPollInterval, warnings);
    s.PollInterval = std::clamp(interval, kMinPollInterval, kMaxPollInterval);
    if (s.PollInterval != interval)
        warn(warnings, QStringLiteral("[Prog] Intervall %1 is outside %2 to %3; %4 seconds are used")
                           .arg(QString::number(interval), QString::number(kMinPollInterval),
                                QString::number(kMaxPollInterval), QString::number(s.PollInterval)));

    for (const QString &key : ini.keys(QStringLiteral("Link"))) {
        const QString url = ini.readString(QStringLiteral("Link"), key);
        if (!url.isEmpty()) {
            s.EndpointList.append(url);
            s.endpointNames.append(QStringLiteral("[Link] ") + key);
        } else {
            warn(warnings, QStringLiteral("[Link] %1 is empty and not asked").arg(key));
        }
    }

    QStringList report;
    for (const auto &channel : channels) {
        const QString line = channel->configure(ini, sslAvailable, warnings);
        if (!line.isEmpty())
            report.append(line);
    }
    return report;
}

} // namespace wanlog
