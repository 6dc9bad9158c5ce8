/*
 * Carries out the program's user-interface calls with Qt: modal message boxes, a timed wait, the
 * busy cursor and at most one status window. The status window's Cancel sets interrupt_ through a
 * callback, and that flag stays set until SetInterruptRequested clears it. Message boxes and Wait
 * run nested event loops, so other handlers can run before these calls return. ShowStatus turns
 * the busy cursor on just for a window with Cancel, while HideStatus turns it off whenever a
 * window is held.
 */
#include "common/qt/qt_user_interface.h"

#include "common/qt/status_window.h"
#include "platform/clock.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace qx::qt {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
} // namespace

QtUserInterface::QtUserInterface() = default;

QtUserInterface::~QtUserInterface()
{
    // The window's Cancel callback captures this object, so the window must not outlive it.
    status_.reset();
    if (busy_)
        QApplication::restoreOverrideCursor();
}

void QtUserInterface::ShowMessageBox(MessageBoxType type, const std::string& title, const std::string& text,
                                     MessageButtons buttons)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (type) {
    case MessageBoxType::Error: icon = QMessageBox::Critical; break;
    case MessageBoxType::Warning: icon = QMessageBox::Warning; break;
    case MessageBoxType::Information: icon = QMessageBox::Information; break;
    case MessageBoxType::Plain: break;
    }
    const auto button = buttons == MessageButtons::Abort ? QMessageBox::Abort : QMessageBox::Ok;
    QMessageBox box(icon, Q(title), Q(text), button, QApplication::activeWindow());
    // Host texts are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(button);
    // One button is both default and escape, so Enter, Escape and the close button end the box
    // alike and there is no answer to return.
    box.setEscapeButton(button);
    box.exec();
}

AbortRetryIgnore QtUserInterface::AskAbortRetryIgnore(const std::string& title, const std::string& text)
{
    QMessageBox box(QMessageBox::Warning, Q(title), Q(text),
                    QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Retry);
    // Closing the box stops rather than skips the file.
    box.setEscapeButton(QMessageBox::Abort);
    switch (box.exec()) {
    case QMessageBox::Retry: return AbortRetryIgnore::Retry;
    case QMessageBox::Ignore: return AbortRetryIgnore::Ignore;
    default: return AbortRetryIgnore::Abort;
    }
}

void QtUserInterface::Beep() { QApplication::beep(); }

void QtUserInterface::ProcessEvents() { QApplication::processEvents(); }

void QtUserInterface::Wait(int ms)
{
    if (ms <= 0)
        return;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // Qt's default coarse timer may be off by about 5 percent, which adds up in long waits.
    timer.setTimerType(Qt::PreciseTimer);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    auto& clock = platform::Clock();
    // The difference taken below is unsigned, so it stays right if the 32-bit count wraps: from
    // 0xFFFFFFF0 to 0x10 is 32.
    const std::uint32_t before = clock.TickCountMs();
    timer.start(ms);
    loop.exec();
    if (!timedOut)
        return; // the application is ending
    // A clock that moves only when slept on (the tests' clock) moves now; the
    // system clock has moved with the wait and needs at most a millisecond.
    const std::uint32_t moved = clock.TickCountMs() - before;
    // Wait(50) on a clock that stood still gives moved 0 and sleeps 50; at 49 it sleeps 1 more,
    // and from 50 up not at all.
    if (moved < static_cast<std::uint32_t>(ms))
        clock.SleepMs(static_cast<int>(static_cast<std::uint32_t>(ms) - moved));
}

void QtUserInterface::SetBusyCursor(bool busy)
{
    // A state, not a stack: the override cursor is pushed once and popped once.
    if (busy && !busy_)
        QApplication::setOverrideCursor(Qt::WaitCursor);
    else if (!busy && busy_)
        QApplication::restoreOverrideCursor();
    busy_ = busy;
    ProcessEvents();
}

void QtUserInterface::ShowStatus(const std::string& message, bool showCancel)
{
    // A visible window keeps its message and the new one is dropped. A window the user closed is
    // merely hidden, so it is replaced.
    if (status_ && status_->isVisible())
        return;
    status_.reset();
    if (showCancel)
        SetBusyCursor(true);
    status_ = std::make_unique<StatusWindow>(message, showCancel, [this] { interrupt_ = true; });
    status_->show();
    ProcessEvents();
}

void QtUserInterface::HideStatus()
{
    // A window the user closed is still held, so the cursor is restored for it too.
    if (!status_)
        return;
    status_->hide();
    status_.reset();
    SetBusyCursor(false);
}

void QtUserInterface::EndProgram(int exitCode)
{
    // std::_Exit runs no destructors or exit handlers and need not flush C streams, so they are
    // flushed first.
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

QtUserInterface& InstallQtUserInterface()
{
    auto ui = std::make_unique<QtUserInterface>();
    // Taken before ui gives up ownership; good only while the installed object lives.
    QtUserInterface& ref = *ui;
    ReplaceUserInterface(std::move(ui));
    return ref;
}

} // namespace qx::qt
