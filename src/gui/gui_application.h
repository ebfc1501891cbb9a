#pragma once

#include "core/guarded_application.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace wanlog {

using GuiApplication = GuardedApplication<QApplication>;

// Qt's own dialogs and buttons (the save dialog and its questions, message box buttons) speak German like
// the windows around them, whatever the user's locale. Without Qt's translations installed they stay
// English; false then.
inline bool installQtTranslations(QCoreApplication &app) {
    auto *translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::German, QLocale::Germany), QStringLiteral("qtbase"),
                          QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

} // namespace wanlog
