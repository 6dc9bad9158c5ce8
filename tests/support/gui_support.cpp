#include "support/gui_support.h"

#include <QAccessible>

#include <QTest>
#include <QTimer>
#include <memory>

namespace qx::test {

bool WaitUntil(const std::function<bool()>& ready, int timeoutMs) { return QTest::qWaitFor(ready, timeoutMs); }

void TypeInto(QWidget* w, const QString& text)
{
    ASSERT_NE(w, nullptr);
    w->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(w, text);
}

QWidget* Focused() { return QApplication::focusWidget(); }

void PressKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    if (!w)
        w = Focused();
    if (!w)
        w = QApplication::activeWindow();
    ASSERT_NE(w, nullptr) << "no widget to receive the key";
    QTest::keyClick(w, key, modifiers);
}

OnModal::OnModal(std::function<void(QWidget*)> act, int timeoutMs)
    : seen_(std::make_shared<bool>(false)), alive_(std::make_shared<bool>(true))
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    auto elapsed = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, act = std::move(act), seen = seen_, alive = alive_, elapsed, timeoutMs] {
                         *elapsed += 10;
                         QWidget* modal = QApplication::activeModalWidget();
                         if (*alive && modal && modal->isVisible()) {
                             *seen = true;
                             timer->stop();
                             timer->deleteLater();
                             act(modal);
                         } else if (!*alive || *elapsed >= timeoutMs) {
                             timer->stop();
                             timer->deleteLater();
                         }
                     });
    timer->start();
}

OnModal::~OnModal() { *alive_ = false; }

std::string HeardName(QWidget* w)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name).toStdString() : std::string("(not accessible)");
}

std::string HeardLabel(QWidget* w)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a)
        return {};
    for (const auto& [other, relation] : a->relations(QAccessible::Label))
        if (other)
            return other->text(QAccessible::Name).toStdString();
    return {};
}

} // namespace qx::test
