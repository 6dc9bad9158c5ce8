/*
 * Shows messages and questions in modal Qt boxes and passes beeps, event handling and the busy
 * cursor to Qt. It keeps no state: status messages are dropped and InterruptRequested answers
 * false. Wait is inherited, so it sleeps in slices and calls ProcessEvents between them. A
 * QApplication must exist before a box is shown.
 */
#include "login/app/interim_ui.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>

namespace qx {
namespace {
class InterimUI final : public UserInterface {
public:
    void ShowMessageBox(MessageBoxType type, const std::string& title, const std::string& text,
                        MessageButtons buttons) override
    {
        QMessageBox box(type == MessageBoxType::Error     ? QMessageBox::Critical
                        : type == MessageBoxType::Warning ? QMessageBox::Warning
                        : type == MessageBoxType::Information ? QMessageBox::Information
                                                              : QMessageBox::NoIcon,
                        QString::fromStdString(title), QString::fromStdString(text),
                        buttons == MessageButtons::Abort ? QMessageBox::Abort : QMessageBox::Ok);
        // Runs a nested event loop until the box is closed, so other window events can be handled
        // before this returns.
        box.exec();
    }
    AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) override
    {
        const auto b = QMessageBox::warning(nullptr, QString::fromStdString(title), QString::fromStdString(text),
                                            QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore);
        // Any result other than Retry or Ignore counts as Abort.
        return b == QMessageBox::Retry ? AbortRetryIgnore::Retry
               : b == QMessageBox::Ignore ? AbortRetryIgnore::Ignore : AbortRetryIgnore::Abort;
    }
    void Beep() override { QApplication::beep(); }
    void ProcessEvents() override { QCoreApplication::processEvents(); }
    void SetBusyCursor(bool busy) override
    {
        // Qt stacks override cursors, so each true needs its own false: after two calls with true,
        // one with false still leaves the wait cursor.
        if (busy)
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        else
            QGuiApplication::restoreOverrideCursor();
    }
    void ShowStatus(const std::string&, bool) override {}
    void HideStatus() override {}
    bool InterruptRequested() override { return false; }
    void EndProgram(int exitCode) override { std::exit(exitCode); }
};
} // namespace
std::unique_ptr<UserInterface> MakeInterimQtUserInterface() { return std::make_unique<InterimUI>(); }
} // namespace qx
