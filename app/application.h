#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QString>
#include <QTranslator>

#include <exception>
#include <functional>

namespace wanlog {

// An exception must never unwind through the event loop: whatever escapes an event handler is handed to
// the installed handler, which reports it, and the program goes on.
template <class Base> class GuardedApplication : public Base {
public:
    using Base::Base;

    void setExceptionHandler(std::function<void(const QString &)> handler) { handler_ = std::move(handler); }

    bool notify(QObject *receiver, QEvent *event) override {
        try {
            return Base::notify(receiver, event);
        } catch (const std::exception &e) {
            report(QString::fromUtf8(e.what()));
        } catch (...) {
            report(QStringLiteral("Unknown error"));
        }
        return false;
    }

private:
    void report(const QString &message) {
        if (handler_)
            handler_(message);
    }

    std::function<void(const QString &)> handler_;
};

using GuiApplication = GuardedApplication<QApplication>;
using CoreApplication = GuardedApplication<QCoreApplication>;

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
