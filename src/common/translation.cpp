#include "common/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace wanlog {

namespace {

bool install(QCoreApplication &app, const QLocale &locale, const QString &name, const QString &folder) {
    auto *translator = new QTranslator(&app);
    if (!translator->load(locale, name, QStringLiteral("_"), folder) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

} // namespace

bool installTranslations(QCoreApplication &app, Language language, QtOwnTexts qtOwn) {
    if (language == Language::German) {
        // The program's texts are German as written; only Qt's own need a translation.
        if (qtOwn == QtOwnTexts::Skip)
            return true;
        return install(app, QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    }
    // Built into the program, so an installation without its data files still speaks English.
    return install(app, QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral("wanlog"),
                   QStringLiteral(":/translations"));
}

} // namespace wanlog
