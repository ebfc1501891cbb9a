#include "core/config_check.h"

#include "common/text_util.h"
#include "core/channels.h"
#include "core/config_location.h"
#include "core/settings.h"
#include "core/start_up.h"
#include "notify/launch/launch_channel.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace wanlog {

namespace {

// What keeps the program of [Run] from starting, or nothing. The launch takes a name with a "/" as it
// stands and looks a bare name up in PATH, as posix_spawnp does.
QString launchProblem(const QString &command) {
    if (!command.contains(u'/')) {
        if (QStandardPaths::findExecutable(command).isEmpty())
            return QStringLiteral("is found in no folder of PATH (%1)").arg(qEnvironmentVariable("PATH"));
        return {};
    }
    const QFileInfo info(command);
    if (!info.exists())
        return QStringLiteral("does not exist");
    if (info.isDir())
        return QStringLiteral("is a folder");
    if (::access(QFile::encodeName(command).constData(), X_OK) != 0)
        return QStringLiteral("is not executable");
    return {};
}

// The reading removes one pair of enclosing quotes from every value, before Param is split into arguments:
// "sagt ""Hallo""" then reaches the program as sagt and Hallo"". Only the line as written shows it: the
// first Param line of a [Run] section, as the reading takes the first.
bool paramEnclosedInQuotes(const QByteArray &file) {
    bool inRun = false;
    for (const QByteArray &rawLine : file.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inRun = line.toLower() == "[run]";
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (!inRun || line.startsWith(';') || equals < 0 || line.left(equals).trimmed().toLower() != "param")
            continue;
        const auto enclosed = [](const QByteArray &value) {
            return value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                   value.back() == value.front();
        };
        // One more pair around a value that is meant to begin and end with a quote is the remedy.
        const QByteArray value = line.mid(equals + 1).trimmed();
        return enclosed(value) && !enclosed(value.mid(1, value.size() - 2));
    }
    return false;
}

} // namespace

ConfigurationCheck checkConfiguration(const QString &iniFileName, const CheckedFile *file, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched) {
    ConfigurationCheck check;
    MonitorSettings settings;
    ChannelContext context;
    context.tlsAvailable = sslAvailable;
    const ChannelList channels = makeChannels(context);
    startUpFrom(
        file ? &file->ini : nullptr, {sslAvailable, sslVersion}, settings, channels,
        [&check](const QString &line) { check.report.append(line); }, &check.warnings);
    if (!file) {
        check.warnings.append(
            missingConfigurationText(searched.isEmpty() ? QStringList{iniFileName} : searched));
    } else {
        check.file = iniFileName;
        const LaunchSettings &launch = findChannel<LaunchChannel>(channels)->settings();
        if (!launch.RunCmd.isEmpty()) {
            const QString problem = launchProblem(launch.RunCmd);
            if (!problem.isEmpty())
                check.warnings.append(
                    QStringLiteral("[Run] Cmd '%1' %2; the launch fails at every change of the address")
                        .arg(maskPasswordsInText(launch.RunCmd), problem));
        }
        if (paramEnclosedInQuotes(file->bytes))
            check.warnings.append(QStringLiteral(
                "[Run] Param begins and ends with a quote: the reading removes that pair before Param is "
                "split into arguments, so it keeps nothing together; to keep it, enclose the value in one "
                "more pair"));
    }
    check.endpoints = settings.EndpointList;
    return check;
}

ConfigurationCheck checkConfiguration(const QString &iniFileName, bool sslAvailable,
                                      const QString &sslVersion, const QStringList &searched) {
    if (!QFileInfo::exists(iniFileName))
        return checkConfiguration(iniFileName, nullptr, sslAvailable, sslVersion, searched);
    CheckedFile file;
    file.bytes = readConfigurationFile(iniFileName);
    file.ini = IniFile::parse(file.bytes);
    return checkConfiguration(iniFileName, &file, sslAvailable, sslVersion, searched);
}

} // namespace wanlog
