#pragma once

#include <QCoreApplication>
#include <QString>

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

using CoreApplication = GuardedApplication<QCoreApplication>;

} // namespace wanlog
