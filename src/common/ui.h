#pragma once
// `UserInterface`: what the program's logic needs from the screen (message boxes, waits that keep
// windows alive, the busy cursor, the status window, the user's stop request), so the same logic
// runs under Qt, on the console and in tests with a scripted fake. `UI()` is the one in use.
#include <memory>
#include <string>

namespace qx {

enum class MessageBoxType { Error, Warning, Information, Plain };
enum class MessageButtons { Ok, Abort };
enum class AbortRetryIgnore { Abort, Retry, Ignore };

// What the program's logic needs from the user interface. The Qt program
// implements it; tests install a scripted fake; without either, a console
// form writes messages to standard error.
class UserInterface {
public:
    virtual ~UserInterface() = default;
    // A modal message box; `title` is "Error", "Warning", "Information" or the
    // application's title.
    virtual void ShowMessageBox(MessageBoxType type, const std::string& title, const std::string& text,
                                MessageButtons buttons) = 0;
    virtual AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) = 0;
    virtual void Beep() = 0;
    // Handles pending window events so that windows repaint and react during waits.
    virtual void ProcessEvents() = 0;
    // Waits `ms` milliseconds while window events are handled as they arrive,
    // so that windows repaint and answer input and screen readers during the
    // wait. This form sleeps in slices of at most 250 ms between event
    // processing; a windowed interface runs its event loop instead.
    virtual void Wait(int ms);
    virtual void SetBusyCursor(bool busy) = 0;
    // The "Please Wait..." status window (at most one). ShowStatus keeps a
    // visible window and its message; with showCancel it also offers Cancel
    // (which requests an interrupt) and sets the busy cursor. HideStatus
    // destroys the window and restores the normal cursor; without a window it
    // does nothing.
    virtual void ShowStatus(const std::string& message, bool showCancel) = 0;
    virtual void HideStatus() = 0;
    // True once the user asked to stop a running transfer.
    virtual bool InterruptRequested() = 0;
    // Set by a window that wants the running transfer stopped (Escape, close,
    // the status window's Cancel); cleared by the step that starts a transfer.
    virtual void SetInterruptRequested(bool on) = 0;
    // Ends the program; a fake records the code instead.
    virtual void EndProgram(int exitCode) = 0;
};

std::unique_ptr<UserInterface> MakeConsoleUserInterface();

UserInterface& UI();
// Installs another user interface and returns the one it replaces.
std::unique_ptr<UserInterface> ReplaceUserInterface(std::unique_ptr<UserInterface> ui);

extern const char* const kApplicationTitle; // "Orvalis: Login"

} // namespace qx
