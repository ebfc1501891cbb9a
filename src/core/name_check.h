#pragma once

#include <QString>
#include <QStringList>

namespace wanlog {

class IniFile;

// The configuration's names against those the start-up and the channels read (knownConfiguration()).

// What a run passes over without a word: unknown sections and keys (with the nearest known name when one is
// close), a key that stands again after its first line, and lines that are no key line of a section. Names
// and line numbers only, never a value.
QStringList unknownNameWarnings(const IniFile &ini);

// The known name closest to `name`, compared without regard to ASCII case, or empty when none is close: one
// typing slip in a short name, two in a longer one, or one name cut short of the other.
QString nearestName(const QString &name, const QStringList &known);

} // namespace wanlog
