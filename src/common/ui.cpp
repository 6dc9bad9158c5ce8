/*
 * Keeps the one UserInterface in use in a static slot and supplies the console form that fills it
 * at first. Callers reach it through UI(), and ReplaceUserInterface swaps it. The console form
 * writes to standard error and answers questions without waiting for input.
 */
#include "common/ui.h"

#include "platform/clock.h"

#include <cstdio>
#include <cstdlib>

namespace qx {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const char* const kApplicationTitle = "Orvalis: Login";

namespace {

class ConsoleUserInterface final : public UserInterface {
public:
    void ShowMessageBox(MessageBoxType, const std::string& title, const std::string& text, MessageButtons) override
    {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }
    AbortRetryIgnore AskAbortRetryIgnore(const std::string& title, const std::string& text) override
    {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        return AbortRetryIgnore::Abort; // nobody to ask
    }
    void Beep() override {}
    void ProcessEvents() override {}
    void SetBusyCursor(bool) override {}
    void ShowStatus(const std::string& message, bool) override { std::fprintf(stderr, "%s\n", message.c_str()); }
    void HideStatus() override {}
    bool InterruptRequested() override { return interrupt_; }
    void SetInterruptRequested(bool on) override { interrupt_ = on; }
    void EndProgram(int exitCode) override { std::exit(exitCode); }

private:
    bool interrupt_ = false;
};

std::unique_ptr<UserInterface>& Slot()
{
    static std::unique_ptr<UserInterface> ui = MakeConsoleUserInterface();
    return ui;
}

} // namespace

void UserInterface::Wait(int ms)
{
    if (ms <= 0)
        return;
    // 600 ms is slept as 250, 250 and 100, with events processed after each slice.
    const int slice = ms < 250 ? ms : 250;
    for (int slept = 0; slept < ms; slept += slice) {
        platform::Clock().SleepMs(slice < ms - slept ? slice : ms - slept);
        ProcessEvents();
    }
}

std::unique_ptr<UserInterface> MakeConsoleUserInterface() { return std::make_unique<ConsoleUserInterface>(); }

UserInterface& UI() { return *Slot(); }

// The new object must not be null, because UI() dereferences the slot unchecked. References taken
// from UI() earlier refer to the returned object and last only as long as it does.
std::unique_ptr<UserInterface> ReplaceUserInterface(std::unique_ptr<UserInterface> ui)
{
    auto old = std::move(Slot());
    Slot() = std::move(ui);
    return old;
}

} // namespace qx
