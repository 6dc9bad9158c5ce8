#pragma once
// `LoginView`: the login window as the step flow sees it, implemented by the Qt window and faked
// by tests. It runs the modal dialogs (host list editor, password change) and holds keys typed
// while the host is asked who the user is.
#include "auth/password_change.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qx {

enum class LoginPage { First, Second };

// The controls the step flow moves the focus to or names as a key's sender.
enum class LoginControl { HostList, LoginID, SiteCode, Password, ButtonNext, ButtonEdit };

// What the host hands over when the password must be changed.
struct PasswordChangeRequest : PasswordChangeInput {
    bool IsQXLogin = true;
};

// The login window as the step flow sees it. TFormQXLogin calls it on the
// user-interface thread only, from its own handlers; the view calls nothing
// back from inside these calls except through the modal dialogs it runs
// (EditHostList, RunPasswordChange), whose event loops may deliver further
// events to TFormQXLogin (it guards itself against re-entry).
// Colours are 0xRRGGBB.
class LoginView {
public:
    virtual ~LoginView() = default;

    virtual void ShowPage(LoginPage page) = 0;
    virtual void SetAuthenTypeText(const std::string& text) = 0; // LabelAuthenType
    virtual void SetAuthenInfoText(const std::string& text) = 0; // LabelAuthenInfo
    virtual void SetNextButton(bool enabled, const std::string& caption) = 0;
    virtual void SetNextColours(std::uint32_t face, std::uint32_t text) = 0;
    virtual void SetEditButtonEnabled(bool enabled) = 0;

    // The password box: shown with its label, enabled, text, background.
    virtual void SetPasswordVisible(bool visible) = 0;
    virtual void SetPasswordEnabled(bool enabled) = 0;
    virtual void SetPasswordText(const std::string& text) = 0;
    virtual std::string PasswordText() const = 0;
    virtual void SetPasswordColour(std::uint32_t colour) = 0;

    virtual std::string LoginIDText() const = 0;
    virtual void SetLoginIDText(const std::string& text) = 0;
    virtual std::string SiteCodeText() const = 0;
    virtual void SetSiteCodeText(const std::string& text) = 0;
    virtual bool RememberMeChecked() const = 0;
    virtual void SetRememberMeChecked(bool checked) = 0;
    virtual bool ForceFileChecks() const = 0;

    // The host list: entries and the selected index (-1: none).
    virtual std::vector<std::string> HostEntries() const = 0;
    virtual void SetHostEntries(const std::vector<std::string>& entries) = 0;
    virtual int HostIndex() const = 0;
    virtual void SetHostIndex(int index) = 0;

    virtual void SetFocus(LoginControl control) = 0;
    // The password flash timer (repeating until stopped).
    virtual void StartFlashTimer(int intervalMs) = 0;
    virtual void StopFlashTimer() = 0;

    // Asks the window to close; it then calls FormCloseQuery and FormClose.
    virtual void CloseWindow() = 0;
    virtual void HideWindow() = 0;
    virtual void ShowWindow() = 0;

    // The host list editor, modal: the edited lines, or nothing when cancelled.
    virtual std::optional<std::vector<std::string>> EditHostList(const std::vector<std::string>& lines) = 0;
    // The password change dialog, modal: true when it ended with OK.
    virtual bool RunPasswordChange(const PasswordChangeRequest& request) = 0;
    // Keys typed while the host is asked who the user is: from HoldTypedKeys
    // the view keeps them from every field; EndHoldingKeys hands them to the
    // password box when it shows (toPassword) or drops them. A hidden field
    // never takes them.
    virtual void HoldTypedKeys() {}
    virtual void EndHoldingKeys(bool /*toPassword*/) {}
    // The window's native handle (the owner of the component's windows), 0 when none.
    virtual std::uint64_t NativeWindowHandle() const { return 0; }
};

} // namespace qx
