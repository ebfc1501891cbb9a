#include "core/config_location.h"

#include "common/system_error.h"
#include "core/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace wanlog {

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

ConfigurationChoice chooseConfiguration(bool configGiven, const QString &configFile,
                                        const QString &programPath) {
    if (configGiven)
        return {QFileInfo(configFile).absoluteFilePath(), {}, false, true};
    const QStringList candidates = configurationSearchPath(programPath);
    const QString found = firstExisting(candidates);
    if (!found.isEmpty())
        return {found, {}, true};
    return {candidates.first(), candidates};
}

QString missingConfigurationLine(const QStringList &searched) {
    return QCoreApplication::translate("Configuration", "INI: Keine Datei gefunden, gesucht: ") +
           searched.join(QStringLiteral(", "));
}

QString configurationReadLine(const QString &path) {
    return QStringLiteral("INI: ") + path;
}

QString missingConfigurationText(const QStringList &searched) {
    QStringList quoted;
    for (const QString &path : searched)
        quoted.append(u'\'' + path + u'\'');
    return QStringLiteral("no configuration file %1; a run polls every %2 seconds, asks only the built-in "
                          "endpoints and passes nothing on")
        .arg(quoted.join(QStringLiteral(" or ")), QString::number(kIntervalWithoutConfiguration));
}

QString configurationFileProblem(const QString &path) {
    return configurationReadProblem(path);
}

} // namespace wanlog
