#pragma once
#include <QApplication>
#include <QString>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>
#include <string>

// Helpers for tests of the real Qt windows on the offscreen platform. GUI test
// programs get their QApplication from gui_main.cpp (qx_gui_test in CMake).
namespace qx::test {

// Runs the event loop until `ready` holds or `timeoutMs` passed; true when it held.
bool WaitUntil(const std::function<bool()>& ready, int timeoutMs = 5000);

// The child of `root` with this object name and type, or null.
template <class T = QWidget>
T* Find(QWidget* root, const char* objectName)
{
    return root ? root->findChild<T*>(QString::fromLatin1(objectName)) : nullptr;
}

// Gives `w` the keyboard focus and types `text` into it, key by key.
void TypeInto(QWidget* w, const QString& text);
// Presses one key on `w` (the focus widget of the active window when null).
void PressKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// The widget that has the keyboard focus.
QWidget* Focused();
// What a screen reader reads as the control's name: its own accessible name,
// else the text of the label that names it (its buddy).
std::string HeardName(QWidget* w);
// The text of the label a screen reader announces for the control (the label
// whose buddy it is, as a "labelled by" relation); "" when none.
std::string HeardLabel(QWidget* w);

// Calls `act` with the next modal window that opens, from inside its event
// loop (for example while a test calls exec() or a handler shows a dialog).
// The action runs once; a test that expects it checks ModalSeen() afterwards.
class OnModal {
public:
    explicit OnModal(std::function<void(QWidget*)> act, int timeoutMs = 5000);
    ~OnModal();
    OnModal(const OnModal&) = delete;
    OnModal& operator=(const OnModal&) = delete;
    bool Seen() const { return *seen_; }

private:
    std::shared_ptr<bool> seen_;
    std::shared_ptr<bool> alive_;
};

// The top-level windows of a type that are visible now.
template <class T>
std::vector<T*> VisibleTopLevels()
{
    std::vector<T*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible())
            out.push_back(t);
    return out;
}

} // namespace qx::test
