#pragma once

#include "common/language.h"

class QCoreApplication;

namespace wanlog {

// Whether Qt's own texts (its dialogs and message box buttons) follow the program's language too: only a
// program with a window shows any.
enum class QtOwnTexts { Skip, Follow };

// Makes `language` the one the process's texts appear in, before the first of them is made. German is the
// language the texts are written in and needs no translation of the program's own; English loads the
// translation built into the program. With QtOwnTexts::Follow Qt's own texts go along: German from Qt's
// translations where the system has them (Debian's qt6-translations-l10n), English as Qt writes them.
// False when a translation that was needed could not be installed; the texts then stay as written.
bool installTranslations(QCoreApplication &app, Language language, QtOwnTexts qtOwn = QtOwnTexts::Skip);

} // namespace wanlog
