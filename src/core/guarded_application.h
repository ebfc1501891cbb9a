#pragma once

#include <QCoreApplication>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

namespace wanlog {

// Runs a handler that Qt calls and hands whatever it throws to `report` as one line: an exception must
// never unwind through Qt's signal and event code. The one guard of the programs: the event loop's (below),
// the monitor's and the help window's handlers all go through it.
template <class Handler, class Report> void runGuarded(Handler &&handler, Report &&report) {
    try {
        handler();
    } catch (const std::exception &e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(QStringLiteral("Unknown error"));
    }
}

// Whatever escapes an event handler is handed to the installed handler, which reports it, and the program
// goes on.
template <class Base> class GuardedApplication : public Base {
public:
    using Base::Base;

    void setExceptionHandler(std::function<void(const QString &)> handler) { handler_ = std::move(handler); }

    bool notify(QObject *receiver, QEvent *event) override {
        bool handled = false;
        runGuarded([&] { handled = Base::notify(receiver, event); },
                   [this](const QString &message) { report(message); });
        return handled;
    }

private:
    void report(const QString &message) {
        if (handler_)
            handler_(message);
    }

    std::function<void(const QString &)> handler_;
};

using CoreApplication = GuardedApplication<QCoreApplication>;

} // namespace wanlog
