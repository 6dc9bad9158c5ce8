#pragma once
// `TFormQXLogin` is the login window's logic apart from its widgets (`LoginView`): start-up and
// settings, the two-page step flow, the sign-in, the update step and the launch of the
// workstation client. Step failures are caught once, by the Next action, and shown under
// "Login Error". `LoginServices` holds the replaceable pieces (installer, processes, sign-on).
#include "auth/authen_info.h"
#include "auth/single_sign_on.h"
#include "common/window_observer.h"
#include "login/checked_site.h"
#include "login/client_launch.h"
#include "login/login_session.h"
#include "login/login_view.h"
#include "platform/error.h"
#include "protocol/login_reply.h"
#include "update/base/run_inputs.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qx {

class TFormQXLogin;
class THTTPClient;
class TXMLResponse;

// How an installer run ended, for the login's error text.
struct InstallOutcome {
    InstallOutcome(bool ok = true) : failed(!ok) {} // NOLINT: a plain true or false says enough
    bool failed = false;
    ErrorKind kind = ErrorKind::General; // of the failure
    int code = 0;                        // errno for FileSystem
};

// Replaceable pieces of the step flow. Unset hooks end the step in the Error
// state with a clear message.
struct LoginServices {
    std::unique_ptr<ClientProcesses> processes; // default: the system's
    // Runs the installer window modally; its outcome (true: ended without error).
    std::function<InstallOutcome(const update::RunInputs&)> runInstaller;
    // Hands a single sign-on user to the authentication component; returns once
    // the authorise call returned (the outcome arrives later, see
    // TFormQXLogin::ButtonNextClick).
    // Unset: the authentication component of `componentFolder` (empty: the
    // program folder), whose result reaches the window through postToUiThread.
    std::function<void(TFormQXLogin&, const TAuthenInfo&)> startSingleSignOn;
    std::string componentFolder;
    PostToUiThread postToUiThread;
};

struct LoginStartOptions {
    std::string programFolder; // the folder of the program file, with "/"
    std::string dataFolder;    // empty: the private temporary folder + "Orvalis/"
    // Tests decide; otherwise IsAdministrator().
    std::optional<bool> isAdmin;
};

// The login window's logic: start-up, settings, the two-page step flow, the
// sign-in, the update decision and the launch of the workstation client.
//
// Thread: the user-interface thread only. Call order: the constructor, then
// FormCreate once; then event handlers in any order as the user acts; the
// window calls FormCloseQuery before it closes and FormClose once when it has
// closed. Host exchanges keep the window responsive, so handlers may run in
// the middle of a step: while a step of the Next action runs, further Next
// actions and host list edits are ignored; Escape and the close button
// interrupt the running exchange (a close then closes when the step ended).
class TFormQXLogin {
public:
    TFormQXLogin(LoginView& view, LoginServices services);
    ~TFormQXLogin();
    TFormQXLogin(const TFormQXLogin&) = delete;
    TFormQXLogin& operator=(const TFormQXLogin&) = delete;

    // Folders, language option, settings, first page. False when the program is
    // not below a COMMON folder: the error was shown and the program must end
    // (nothing will be saved).
    bool FormCreate(const LoginStartOptions& options);
    void FormShow();
    // True when the window may close now; during a step the running exchange is
    // interrupted and the window closes when the step has ended.
    bool FormCloseQuery();
    // Saves the settings (unless the start failed).
    void FormClose();

    // Keys. Each returns true when the key was handled (swallowed).
    enum class Key { Escape, Enter, Up, Down, Other };
    bool FormKeyPress(Key key);
    bool KeyPress(LoginControl sender, Key key, char32_t character);
    bool KeyDown(LoginControl sender, Key key);
    bool EditPasswordKeyUp(Key key);

    void ButtonNextClick();
    void ButtonEditClick();
    void ButtonNextMouseEnter();
    void ButtonNextMouseLeave();
    void TimerPwdFlashTimer();
    void SelectLine(char32_t character);

    // Window steps (also for the single sign-on component).
    void HidePasswordBox();
    void ShowBasicLogin();
    void FlashPasswordBox();
    TAuthenInfo LoadAuthenInfo();
    void StartSingleSignOn(const TAuthenInfo& info);
    bool SignIn();
    // The update step: no failure when no update was due.
    InstallOutcome RunUpdateCheck();
    void FinishLogin(); // update step and launch
    void CheckClientValues(const LoginSession& session);
    // Shows an error under "Login Error" with "Back" (the Next action's handler).
    void ShowLoginError(const std::string& message);

    LoginSession& Session() { return session_; }
    const LoginSession& Session() const { return session_; }
    LoginView& View() { return view_; }
    LoginPage Page() const { return page_; }
    bool Busy() const { return busy_; }
    bool Ended() const { return ended_; }
    // The program's end was requested (no COMMON folder): the caller ends it.
    bool StartFailed() const { return startFailed_; }
    // The text in the window's language (text domain "Login.MainForm").
    static std::string Tr(const std::string& text);
    // Why the program ends when it runs outside an installation tree.
    static std::string OutsideCommonText(const std::string& programFolder);

private:
    void NextAction();
    void LookUpUser();
    void CancelSignOn();
    void ShowFirstPage(const std::string& caption);
    void HandPasswordChange(const LoginReply::PasswordChange& change);
    void InstallAdsIni(THTTPClient& client);
    void SelectedHost(std::string& url, std::string& extra) const;

    LoginView& view_;
    LoginServices services_;
    LoginSession session_;
    LoginPage page_ = LoginPage::First;
    std::uint32_t passwordColour_ = 0xFFFFFF;
    bool busy_ = false;
    bool passwordShown_ = false; // the password box is shown and takes keys
    bool signOnWaiting_ = false; // the browser has the sign-in; Next cancels it
    bool closeAfterStep_ = false;
    bool startFailed_ = false;
    bool ended_ = false;
    bool saved_ = false;
    std::string tempFolderError_;       // why the private temporary folder is unusable
    std::unique_ptr<CheckedSite> site_; // the signed-in site, held from its check on
    WindowTransferObserver exchange_;   // the running exchange's events and "stop now"
    class SignOnWindow;
    std::unique_ptr<SignOnWindow> signOnWindow_;
    std::unique_ptr<SingleSignOn> singleSignOn_; // last: it goes first, before what it calls
};

} // namespace qx
