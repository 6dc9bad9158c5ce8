#pragma once
#include "common/ui.h"

#include <memory>

namespace qx::qt {

class StatusWindow;

// The user interface of the windowed program: Qt message boxes, the
// application beep, the override cursor and the status window. Lives on the
// user-interface thread and needs a QApplication for its whole life.
class QtUserInterface final : public UserInterface {
public:
    QtUserInterface();
    ~QtUserInterface() override;

    void ShowMessageBox(MessageBoxType type, const std::string& title, const std::string& text,
                        MessageButtons buttons) override;
    AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) override;
    void Beep() override;
    void ProcessEvents() override;
    // A nested event loop ended by a timer: events are handled as they arrive.
    void Wait(int ms) override;
    void SetBusyCursor(bool busy) override;
    void ShowStatus(const std::string& message, bool showCancel) override;
    void HideStatus() override;
    bool InterruptRequested() override { return interrupt_; }
    void SetInterruptRequested(bool on) override { interrupt_ = on; }
    // Ends the program at once, without closing windows or saving anything.
    void EndProgram(int exitCode) override;

    // The current status window, or null (tests).
    StatusWindow* CurrentStatus() const { return status_.get(); }
    bool Busy() const { return busy_; }

private:
    std::unique_ptr<StatusWindow> status_;
    bool busy_ = false;
    bool interrupt_ = false;
};

// Installs a QtUserInterface as the program's user interface and returns it.
QtUserInterface& InstallQtUserInterface();

} // namespace qx::qt
