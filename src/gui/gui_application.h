#pragma once

#include "common/translation.h"
#include "core/guarded_application.h"

#include <QApplication>

namespace wanlog {

using GuiApplication = GuardedApplication<QApplication>;

// Qt's own dialogs and buttons (the save dialog and its questions, message box buttons) in German, as the
// window program has them under a German locale. Without Qt's translations installed they stay English;
// false then.
inline bool installQtTranslations(QCoreApplication &app) {
    return installTranslations(app, Language::German, QtOwnTexts::Follow);
}

} // namespace wanlog
