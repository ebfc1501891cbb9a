#include "notify/channel.h"

#include "common/ini_file.h"

#include <algorithm>

namespace wanlog {

bool Channel::anyKeySet(const IniFile &ini) const {
    const KnownSection known = section();
    return std::any_of(known.keys.begin(), known.keys.end(),
                       [&](const QString &key) { return !ini.readString(known.name, key).isEmpty(); });
}

void Channel::appendLine(const QString &text, LineLevel level) const {
    if (context_.appendLine)
        context_.appendLine(text, level);
}

void Channel::trace(const QString &text) const {
    if (context_.trace)
        context_.trace(text);
}

} // namespace wanlog
