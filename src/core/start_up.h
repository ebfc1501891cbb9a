#pragma once

#include "common/ini_file.h"
#include "core/settings.h"

#include <functional>

namespace wanlog {

// What is known about TLS before the start: whether it can be had, and the library's version for the report.
struct TlsState {
    bool available = false;
    QString version;
};

// The start the window, the headless run and the configuration check share: the TLS line, then the
// configuration file's settings, channels and report lines, then the built-in endpoints after the configured
// ones (unless [Prog] BuiltIn is 0). Each report line goes to `report` the moment it is known, so the lines
// before a file that exists but cannot be read (which throws std::runtime_error) still reach the user. With
// `warnings`, the names the reading passes over come first, then the values that fall back and the channels
// left off. Returns whether a configuration file was read.
bool startUp(const QString &iniFileName, const TlsState &tls, MonitorSettings &settings,
             const ChannelList &channels, const std::function<void(const QString &)> &report,
             QStringList *warnings = nullptr);

// The same start with the file already read (`ini`), or without one (null).
void startUpFrom(const IniFile *ini, const TlsState &tls, MonitorSettings &settings,
                 const ChannelList &channels, const std::function<void(const QString &)> &report,
                 QStringList *warnings = nullptr);

// The file a reload is to apply. Throws std::runtime_error, saying why, when it cannot be read or holds no
// section at all: then it is no configuration (moved away, half copied, overwritten), and the running
// settings are worth more than a start without any.
IniFile readFileToReload(const QString &iniFileName);
// The same refusal of bytes already read from the file `iniFileName`, parsed.
IniFile configurationToReload(const QString &iniFileName, const QByteArray &bytes);

} // namespace wanlog
