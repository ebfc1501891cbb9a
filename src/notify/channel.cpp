#include "notify/channel.h"

#include "common/ini_file.h"

#include <algorithm>

namespace wanlog {

bool Channel::anyKeySet(const IniFile &ini) const {
    const KnownSection known = section();
    return std::any_of(known.keys.begin(), known.keys.end(),
                       [&](const QString &key) { return !ini.readString(known.name, key).isEmpty(); });
}

void Channel::appendLine(const QString &text) const {
    if (context_.appendLine)
        context_.appendLine(text);
}

void Channel::trace(const QString &text) const {
    if (context_.trace)
        context_.trace(text);
}

void warn(QStringList *warnings, const QString &text) {
    if (warnings)
        warnings->append(text);
}

qint32 readIntegerSetting(const IniFile &ini, const QString &section, const QString &key, qint32 fallback,
                          QStringList *warnings) {
    const std::optional<QString> text = ini.value(section, key);
    if (text && !parseInt32(*text))
        warn(warnings, QStringLiteral("[%1] %2 '%3' is not a whole number; %4 is used")
                           .arg(section, key, *text, QString::number(fallback)));
    return ini.readInteger(section, key, fallback);
}

} // namespace wanlog
