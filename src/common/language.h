#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace wanlog {

// The language of everything the program shows a person: its window, the activity log, the service's status
// and the manual. German is the language the texts are written in; English is their translation.
enum class Language { German, English };

// The choice the environment makes, as gettext reads it: LC_ALL, else LC_MESSAGES, else LANG names the
// locale; where that is unset, "C" or "POSIX" nothing was chosen and the texts stay German (scripts and
// systems that set nothing see what they always saw). Otherwise LANGUAGE's list, where set, goes first: its
// first German or English entry decides. A German locale gives German, every other locale English.
Language languageFrom(const QProcessEnvironment &environment);

// The process's choice, read once at the first call.
Language uiLanguage();

// "de" or "en": for file and folder names of the translations and the manual.
QString languageCode(Language language);

} // namespace wanlog
