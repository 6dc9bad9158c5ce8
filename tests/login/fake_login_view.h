/*
 * Stands in for the login window so that the step flow can run without a screen. Setters store the
 * latest value in plain fields, and the reading methods hand the same fields back, so a test plays
 * the user by writing password, loginID or hosts directly. Calls whose number or arguments matter
 * are kept as counters or growing lists, and the two dialog calls return answers the test has set
 * beforehand. Writing a field raises no event: the test calls the matching form method itself.
 */
#pragma once
#include "login/login_view.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qx::test {

// Records what the step flow shows; the boxes are plain fields tests fill.
class FakeLoginView : public LoginView {
public:
    LoginPage page = LoginPage::First;
    std::string authenType = "Getting user login info...", authenInfo = "[Authen Info]";
    bool nextEnabled = true;
    std::string nextCaption = "Next";
    std::uint32_t nextFace = 0, nextText = 0;
    bool editEnabled = true;
    bool passwordVisible = false, passwordEnabled = false;
    std::string password;
    // Keeps the whole sequence and not just the last colour, because the flash is judged by the
    // order of its colours.
    std::vector<std::uint32_t> passwordColours;
    std::string loginID, siteCode;
    bool rememberMe = false, forceChecks = false;
    std::vector<std::string> hosts;
    // -1 means that no host is selected, which the form reports as a missing Host URL.
    int hostIndex = -1;
    std::optional<LoginControl> focus;
    int timerInterval = 0;
    bool timerRunning = false;
    int closeRequests = 0, hides = 0, shows = 0;
    // The host list editor's answer and the password change dialog's.
    std::optional<std::vector<std::string>> editorResult;
    std::vector<std::vector<std::string>> editorCalls;
    bool passwordChangeOk = false;
    std::vector<PasswordChangeRequest> passwordChanges;

    void ShowPage(LoginPage p) override { page = p; }
    void SetAuthenTypeText(const std::string& t) override { authenType = t; }
    void SetAuthenInfoText(const std::string& t) override { authenInfo = t; }
    void SetNextButton(bool enabled, const std::string& caption) override
    {
        nextEnabled = enabled;
        nextCaption = caption;
    }
    void SetNextColours(std::uint32_t face, std::uint32_t text) override
    {
        nextFace = face;
        nextText = text;
    }
    void SetEditButtonEnabled(bool e) override { editEnabled = e; }
    void SetPasswordVisible(bool v) override { passwordVisible = v; }
    void SetPasswordEnabled(bool e) override { passwordEnabled = e; }
    void SetPasswordText(const std::string& t) override { password = t; }
    std::string PasswordText() const override { return password; }
    void SetPasswordColour(std::uint32_t c) override { passwordColours.push_back(c); }
    std::string LoginIDText() const override { return loginID; }
    void SetLoginIDText(const std::string& t) override { loginID = t; }
    std::string SiteCodeText() const override { return siteCode; }
    void SetSiteCodeText(const std::string& t) override { siteCode = t; }
    bool RememberMeChecked() const override { return rememberMe; }
    void SetRememberMeChecked(bool c) override { rememberMe = c; }
    bool ForceFileChecks() const override { return forceChecks; }
    std::vector<std::string> HostEntries() const override { return hosts; }
    void SetHostEntries(const std::vector<std::string>& e) override
    {
        // Replacing the list drops the selection, so a form that wants one has to call
        // SetHostIndex afterwards.
        hosts = e;
        hostIndex = -1;
    }
    int HostIndex() const override { return hostIndex; }
    void SetHostIndex(int i) override { hostIndex = i; }
    void SetFocus(LoginControl c) override { focus = c; }
    void StartFlashTimer(int ms) override
    {
        timerInterval = ms;
        timerRunning = true;
    }
    // timerInterval stays as it was, so the interval can still be checked after the flash has
    // ended.
    void StopFlashTimer() override { timerRunning = false; }
    void CloseWindow() override { ++closeRequests; }
    void HideWindow() override { ++hides; }
    void ShowWindow() override { ++shows; }
    std::optional<std::vector<std::string>> EditHostList(const std::vector<std::string>& lines) override
    {
        editorCalls.push_back(lines);
        // An unset result stands for a cancelled editor, an empty list for one in which the user
        // removed the entries.
        return editorResult;
    }
    bool RunPasswordChange(const PasswordChangeRequest& r) override
    {
        passwordChanges.push_back(r);
        return passwordChangeOk;
    }
};

} // namespace qx::test
