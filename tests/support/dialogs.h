#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace wanlog::test {

// Clicks the link to `target` in the view, as a person would: scrolled into sight, pressed on its text.
inline void clickLink(QTextBrowser &view, const QString &target) {
    QTextCursor cursor(view.document());
    for (; !cursor.atEnd(); cursor.movePosition(QTextCursor::NextCharacter)) {
        QTextCursor next = cursor;
        next.movePosition(QTextCursor::NextCharacter);
        if (next.charFormat().isAnchor() && next.charFormat().anchorHref() == target)
            break;
    }
    ASSERT_FALSE(cursor.atEnd()) << target.toStdString();
    cursor.movePosition(QTextCursor::NextCharacter);
    view.setTextCursor(cursor);
    view.ensureCursorVisible();
    const QRect at = view.cursorRect(cursor);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, at.center() - QPoint(2, 0));
}

// Hands the next modal dialog of kind T that opens to `act`, which must close it. A dialog that does not
// come within five seconds fails the test; whatever modal dialog is open then is closed, so nothing hangs.
template <class T> void onNextDialog(std::function<void(T *)> act, const QWidget *notThis = nullptr) {
    auto *poll = new QTimer(qApp);
    const QDeadlineTimer deadline(5000);
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
        auto *dialog = qobject_cast<T *>(QApplication::activeModalWidget());
        if (dialog && dialog != notThis && dialog->isVisible()) {
            poll->deleteLater();
            poll->stop();
            act(dialog);
        } else if (deadline.hasExpired()) {
            poll->deleteLater();
            poll->stop();
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " opened";
            if (auto *open = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                open->reject();
        }
    });
    poll->start(10);
}

} // namespace wanlog::test
