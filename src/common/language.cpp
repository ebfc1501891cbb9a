#include "common/language.h"

#include <QStringList>

namespace wanlog {

namespace {

// "de_AT.UTF-8@euro" -> "de".
QString languagePart(const QString &locale) {
    qsizetype end = 0;
    while (end < locale.size() && locale.at(end).isLetter())
        ++end;
    return locale.left(end).toLower();
}

bool setsNothing(const QString &locale) {
    return locale.isEmpty() || locale == QLatin1String("C") || locale == QLatin1String("POSIX") ||
           locale.startsWith(QLatin1String("C."));
}

} // namespace

Language languageFrom(const QProcessEnvironment &environment) {
    QString locale;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment.value(QLatin1String(name));
        if (!locale.isEmpty())
            break;
    }
    if (setsNothing(locale))
        return Language::German;
    const QStringList wanted = environment.value(QStringLiteral("LANGUAGE")).split(QLatin1Char(':'));
    for (const QString &entry : wanted) {
        const QString language = languagePart(entry);
        if (language == QLatin1String("de"))
            return Language::German;
        if (language == QLatin1String("en"))
            return Language::English;
    }
    return languagePart(locale) == QLatin1String("de") ? Language::German : Language::English;
}

Language uiLanguage() {
    static const Language chosen = languageFrom(QProcessEnvironment::systemEnvironment());
    return chosen;
}

QString languageCode(Language language) {
    return language == Language::German ? QStringLiteral("de") : QStringLiteral("en");
}

} // namespace wanlog
