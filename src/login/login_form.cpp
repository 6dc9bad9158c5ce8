/*
 * Drives the sign-in window through two pages: the first takes host, login ID and site code, the
 * second takes a password or follows a single sign-on. What the Next button does depends on page_,
 * signOnWaiting_ and session_.BackPending, tested in that order by NextAction, so a change of page
 * has to keep these in step. ButtonNextClick lets one step run at a time, and closing the window
 * waits for that step. SignIn sends the login, checks the reply and fills session_ and site_;
 * FinishLogin relies on both to update the site and start the client.
 */
#include "login/login_form.h"

#include "common/dates.h"
#include "common/failure_text.h"
#include "common/fileops.h"
#include "common/install_tree.h"
#include "common/messages.h"
#include "common/password.h"
#include "common/system.h"
#include "common/text.h"
#include "common/translation.h"
#include "common/ui.h"
#include "login/settings.h"
#include "login/trusted_component.h"
#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/folder_index.h"
#include "platform/ini_file.h"
#include "platform/win_error.h"
#include "protocol/host_text.h"
#include "protocol/http_client.h"
#include "update/backup/run_record.h"
#include "update/base/diag_log.h"
#include "update/branding.h"
#include "update/soft_install.h"
#include "update/waiting_updates.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

namespace {

bool IsWithinFolder(const std::string& path, const std::string& folder)
{
    // The ending slash keeps "/data/site2/x" from counting as inside "/data/site". The folder
    // itself does not count either, as the path must be longer. Both sides are compared as text,
    // so they must be resolved already.
    const std::string top = AddBackslash(folder);
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0;
}

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kFlashStart = 0x00FF00;
constexpr std::uint32_t kFlashMiddle = 0xB4FFB4;
constexpr std::uint32_t kFlashEnd = 0xF0FFF0;
constexpr std::uint32_t kNextFace = 0x3E9EFF;
constexpr std::uint32_t kNextHoverFace = 0x208FFF;
constexpr std::uint32_t kNextText = 0xF0F0F0;
constexpr std::uint32_t kNextHoverText = 0xFFFFFF;
constexpr int kFlashIntervalMs = 80;
const char* const kDefaultAuthority = "https://login.microsoftonline.com/";

// Characters, not bytes: a password of two accented letters has two.
std::size_t CharCount(const std::string& text)
{
    std::size_t n = 0;
    // UTF-8 continuation bytes look like 10xxxxxx and are skipped. "é" is C3 A9: C3 & C0 gives C0
    // and counts, A9 & C0 gives 80 and does not, so the result is 1.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// Host values that become part of a path must be one plain name.
bool IsPlainName(const std::string& value)
{
    if (value == "." || value == "..")
        return false;
    for (unsigned char c : value)
        if (c == '/' || c == '\\' || c < 32 || c == 127)
            return false;
    // An empty value gets this far and passes, so a caller that needs a name must test for empty
    // itself, as SignIn does.
    return true;
}

// Runs `f` when leaving the scope, however it is left.
template <class F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    // Also runs while an exception is unwinding. A destructor is noexcept by default, so an f that
    // throws would end the program.
    ~Finally() { f_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F f_;
};

} // namespace

std::string TFormQXLogin::Tr(const std::string& text) { return Translate("Login.MainForm", text); }

std::string TFormQXLogin::OutsideCommonText(const std::string& programFolder)
{
    const std::string folder = programFolder.size() > 1 ? RemoveBackslash(programFolder) : programFolder;
    return Format(Tr("qxlogin was not started from a folder named COMMON: %s"), {folder});
}

// The window as single sign-on sees it.
class TFormQXLogin::SignOnWindow final : public SingleSignOnWindow {
public:
    explicit SignOnWindow(TFormQXLogin& form) : form_(form) {}
    void SetAuthenInfoText(const std::string& text) override { form_.view_.SetAuthenInfoText(text); }
    void SignOnAuthorized(const std::string& tenantID, const std::string& clientID) override
    {
        // The sign-in follows in 2 seconds: nothing to cancel or press meanwhile.
        form_.signOnWaiting_ = false;
        form_.view_.SetNextButton(false, "...");
        // With signOnWaiting_ and BackPending both down, the next RunNextAction reaches SignIn,
        // which sends the two IDs stored below as String5 and String6.
        form_.session_.BackPending = false;
        form_.session_.TenantID = tenantID;
        form_.session_.ClientID = clientID;
    }
    void SignOnRefused() override
    {
        form_.signOnWaiting_ = false;
        form_.session_.BackPending = true;
        form_.view_.SetNextButton(true, Tr("Back"));
        form_.view_.SetFocus(LoginControl::ButtonNext); // Return goes back
    }
    void SignOnWaiting() override
    {
        form_.signOnWaiting_ = true;
        form_.view_.SetAuthenInfoText(Tr("Finish signing in in your web browser"));
        form_.view_.SetNextButton(true, Tr("Cancel"));
        form_.view_.SetFocus(LoginControl::ButtonNext); // Return cancels
    }
    bool SettingsFileFound() const override { return form_.session_.SettingsFileFound; }
    std::uint64_t OwnerWindowHandle() const override { return form_.view_.NativeWindowHandle(); }
    // Goes through the button's own handler, so the busy_, ended_ and startFailed_ guards hold for
    // an automatic step as well.
    void RunNextAction() override { form_.ButtonNextClick(); }

private:
    TFormQXLogin& form_;
};

TFormQXLogin::TFormQXLogin(LoginView& view, LoginServices services) : view_(view), services_(std::move(services))
{
    if (!services_.processes)
        services_.processes = MakeSystemClientProcesses();
}

TFormQXLogin::~TFormQXLogin() = default;

void TFormQXLogin::StartSingleSignOn(const TAuthenInfo& info)
{
    // Both objects are made at the first single sign-on and reused afterwards. The window is made
    // first because the sign-on object is handed a reference to it.
    if (!singleSignOn_) {
        signOnWindow_ = std::make_unique<SignOnWindow>(*this);
        const std::string folder =
            services_.componentFolder.empty() ? session_.ProgramFolder : AddBackslash(services_.componentFolder);
        singleSignOn_ =
            std::make_unique<SingleSignOn>(*signOnWindow_, folder, services_.postToUiThread,
                                           [](const std::string& path) { CheckComponent(path, "qxlogin"); });
    }
    singleSignOn_->StartSingleSignOn(info);
}

// Prepares folders, settings and the first page. A false return means the program folder lies
// outside a COMMON tree: the message has been shown, and startFailed_ then keeps the buttons from
// working and FormClose from saving settings that were never loaded.
bool TFormQXLogin::FormCreate(const LoginStartOptions& options)
{
    session_.StoredPassword.clear();
    std::string lang;
    if (GetCmdLineOption("/Lang=", lang))
        session_.LangOption = lang;
    if (!session_.LangOption.empty())
        SetLanguage(session_.LangOption);
    session_.IsAdmin = options.isAdmin ? *options.isAdmin : IsAdministrator();
    if (!options.dataFolder.empty()) {
        session_.DataFolder = AddBackslash(options.dataFolder);
    } else {
        try {
            session_.DataFolder = GetTempFolder() + "Orvalis/";
        } catch (const Error& e) {
            // Reported when a step needs the folder; the window still opens.
            tempFolderError_ = e.what();
        }
    }
    if (!session_.DataFolder.empty())
        MakeFolder(session_.DataFolder); // a failure shows when a download needs it
    session_.ProgramFolder = AddBackslash(options.programFolder);
    const auto root = FindRootFolder(session_.ProgramFolder);
    if (!root) {
        ShowMsg(OutsideCommonText(session_.ProgramFolder), kMsgError);
        startFailed_ = true;
        return false;
    }
    // The package's tree, or one this user cannot write, is not where this
    // user's sites go: they live in the user's own installation root.
    session_.RootFolder = ChooseInstallationRoot(session_.ProgramFolder, *root);
    SetInstallationRoot(session_.RootFolder);
    session_.SettingsFile = session_.ProgramFolder + "qxlogin.ini";
    session_.UserSettingsFile = UserSettingsFileFor(session_.SettingsFile);
    session_.PasswordFile = PrivateSettingsFile();
    session_.TerminalServer = FileFound(session_.ProgramFolder + "terminalserver.flg");
    if (SettingsFound(session_)) {
        const LoadedSettings loaded = LoadSettings(session_);
        view_.SetRememberMeChecked(loaded.rememberMe);
        if (loaded.rememberMe) {
            view_.SetLoginIDText(loaded.user);
            view_.SetSiteCodeText(loaded.siteCode);
        }
        view_.SetHostEntries(loaded.hosts);
        view_.SetHostIndex(loaded.selected);
    }
    session_.BackPending = false;
    page_ = LoginPage::First;
    view_.ShowPage(page_);
    view_.SetNextButton(true, Tr("Next"));
    view_.SetNextColours(kNextFace, kNextText);
    HidePasswordBox();
    return true;
}

void TFormQXLogin::FormShow()
{
    if (!startFailed_ && view_.HostIndex() >= 0 && page_ == LoginPage::First)
        view_.SetFocus(LoginControl::LoginID);
}

bool TFormQXLogin::FormCloseQuery()
{
    if (!busy_)
        return true;
    // The window cannot close while a step still uses it, so the close is refused, the exchange is
    // asked to stop, and closeAfterStep_ makes ButtonNextClick close the window once the step has
    // returned.
    exchange_.RequestStop();
    closeAfterStep_ = true;
    return false;
}

void TFormQXLogin::FormClose()
{
    // A second call does nothing. ended_ is set before the rest so that a late click or sign-on
    // step finds ButtonNextClick already shut.
    if (ended_)
        return;
    ended_ = true;
    view_.StopFlashTimer();
    if (singleSignOn_)
        singleSignOn_->Abandon(); // a late result or a pending Next must not reach a closed window
    if (startFailed_)
        return;
    WindowSettings w;
    w.rememberMe = view_.RememberMeChecked();
    w.user = view_.LoginIDText();
    w.siteCode = view_.SiteCodeText();
    w.password = view_.PasswordText();
    w.hosts = view_.HostEntries();
    w.selected = view_.HostIndex();
    try {
        SaveSettings(session_, w);
        saved_ = true;
    } catch (const std::exception& e) {
        ShowMsg(e.what(), kMsgError);
    }
}

// Escape does one of three things: it stops a running exchange, goes from the second page back to
// the first, or closes the window from the first page. The busy test comes first, since leaving
// the page during an exchange would pull it from under the running step.
bool TFormQXLogin::FormKeyPress(Key key)
{
    if (key != Key::Escape)
        return false;
    if (busy_) {
        exchange_.RequestStop(); // the running exchange ends as interrupted
        return true;
    }
    if (page_ == LoginPage::Second) {
        // Also forgets a pending "Back": the next Next signs in.
        session_.BackPending = false;
        signOnWaiting_ = false;
        if (singleSignOn_)
            singleSignOn_->Abandon();
        ShowFirstPage(Tr("Continue"));
        view_.SetAuthenTypeText("...");
    } else {
        view_.CloseWindow();
    }
    return true;
}

bool TFormQXLogin::KeyPress(LoginControl sender, Key key, char32_t ch)
{
    if (sender == LoginControl::HostList && ((ch >= 41 && ch <= 90) || (ch >= 'a' && ch <= 'z'))) {
        SelectLine(ch);
        key = Key::Enter;
    }
    if (key != Key::Enter)
        return false;
    switch (sender) {
    case LoginControl::LoginID: view_.SetFocus(LoginControl::SiteCode); break;
    case LoginControl::SiteCode:
    case LoginControl::Password: ButtonNextClick(); break;
    default: break;
    }
    return true;
}

// Down goes from host list to login ID to site code and round to the host list; Up goes the other
// way. From another control the arrow is still reported as handled, but the focus stays.
bool TFormQXLogin::KeyDown(LoginControl sender, Key key)
{
    if (key != Key::Up && key != Key::Down)
        return false;
    const bool down = key == Key::Down;
    switch (sender) {
    case LoginControl::HostList: view_.SetFocus(down ? LoginControl::LoginID : LoginControl::SiteCode); break;
    case LoginControl::LoginID: view_.SetFocus(down ? LoginControl::SiteCode : LoginControl::HostList); break;
    case LoginControl::SiteCode: view_.SetFocus(down ? LoginControl::HostList : LoginControl::LoginID); break;
    default: break;
    }
    return true;
}

// The button opens at two characters, so "é1" is enough although it is three bytes long. The true
// result for Up reports that key as handled.
bool TFormQXLogin::EditPasswordKeyUp(Key key)
{
    // After an error the button goes back; typing must not relabel it.
    if (!busy_ && !session_.BackPending)
        view_.SetNextButton(CharCount(view_.PasswordText()) >= 2, Tr("Continue"));
    return key == Key::Up;
}

// Picks the next host whose first character after its last slash matches, ignoring case for A to
// Z. With the entries alpha, beta and apex and index 0, "a" selects index 2, and another "a" wraps
// round to 0. With no match the selection is cleared.
void TFormQXLogin::SelectLine(char32_t ch)
{
    const auto entries = view_.HostEntries();
    if (entries.empty())
        return;
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    auto matches = [&](const std::string& entry) {
        if (IsBlank(entry))
            return false;
        const auto slash = entry.rfind('/');
        const std::size_t at = slash == std::string::npos ? 0 : slash + 1;
        if (at >= entry.size())
            return false;
        const unsigned char c = static_cast<unsigned char>(entry[at]);
        return c < 0x80 && lower(c) == lower(ch);
    };
    const int count = static_cast<int>(entries.size());
    for (int i = view_.HostIndex() + 1; i < count; ++i)
        if (matches(entries[static_cast<std::size_t>(i)])) {
            view_.SetHostIndex(i);
            return;
        }
    for (int i = 0; i < count; ++i)
        if (matches(entries[static_cast<std::size_t>(i)])) {
            view_.SetHostIndex(i);
            return;
        }
    view_.SetHostIndex(-1);
}

void TFormQXLogin::ButtonEditClick()
{
    if (busy_ || ended_ || startFailed_)
        return; // the list cannot change during a sign-in
    const auto edited = view_.EditHostList(view_.HostEntries());
    if (!edited)
        return;
    view_.SetHostEntries(*edited);
    view_.SetHostIndex(-1);
    if (!edited->empty()) {
        view_.SetHostIndex(0);
        view_.SetFocus(LoginControl::LoginID);
    }
}

void TFormQXLogin::ButtonNextMouseEnter() { view_.SetNextColours(kNextHoverFace, kNextHoverText); }

void TFormQXLogin::ButtonNextMouseLeave() { view_.SetNextColours(kNextFace, kNextText); }

void TFormQXLogin::FlashPasswordBox()
{
    passwordColour_ = kFlashStart;
    view_.SetPasswordColour(passwordColour_);
    view_.StartFlashTimer(kFlashIntervalMs);
}

// passwordColour_ is the only record of how far the flash has come. FlashPasswordBox sets the
// start colour, the first tick at 80 ms sets the middle one, and the second at 160 ms stops the
// timer and sets the end colour, which stays.
void TFormQXLogin::TimerPwdFlashTimer()
{
    if (passwordColour_ == kFlashMiddle) {
        view_.StopFlashTimer();
        passwordColour_ = kFlashEnd;
    } else {
        passwordColour_ = kFlashMiddle;
    }
    view_.SetPasswordColour(passwordColour_);
}

void TFormQXLogin::HidePasswordBox()
{
    passwordShown_ = false;
    view_.SetPasswordVisible(false);
    view_.SetPasswordEnabled(false);
    // SignIn reads this box whatever the sign-on type, so text left in it would be sent along with
    // a single sign-on.
    view_.SetPasswordText("");
}

void TFormQXLogin::ShowBasicLogin()
{
    view_.SetAuthenTypeText(Tr("Orvalis - Basic Login"));
    view_.SetAuthenInfoText(Tr("Enter your Orvalis password."));
    view_.SetPasswordVisible(true);
    view_.SetPasswordEnabled(true);
    view_.SetPasswordText(session_.StoredPassword);
    view_.SetFocus(LoginControl::Password);
    view_.SetNextButton(CharCount(session_.StoredPassword) > 2, Tr("Continue"));
    passwordShown_ = true;
}

void TFormQXLogin::ShowFirstPage(const std::string& caption)
{
    page_ = LoginPage::First;
    view_.ShowPage(page_);
    view_.SetFocus(LoginControl::LoginID);
    view_.SetNextButton(true, caption);
}

void TFormQXLogin::ShowLoginError(const std::string& message)
{
    view_.SetAuthenTypeText(Tr("Login Error"));
    view_.SetAuthenInfoText(message);
    session_.BackPending = true;
    view_.SetNextButton(true, Tr("Back"));
    view_.SetFocus(LoginControl::ButtonNext); // Return goes back
}

void TFormQXLogin::ButtonNextClick()
{
    if (busy_ || ended_ || startFailed_)
        return; // a step is running: one sign-in at a time
    busy_ = true;
    exchange_.Reset();
    // NextAction reports errors itself instead of letting them out, so busy_ is cleared after a
    // failed step too; an exception leaving it would keep the button dead.
    NextAction();
    exchange_.Reset(); // a late Escape must not stop a later transfer
    busy_ = false;
    // Set by FormCloseQuery or by a client that has started. busy_ must be down by now, because
    // FormCloseQuery refuses to close while it is set.
    if (closeAfterStep_) {
        closeAfterStep_ = false;
        view_.CloseWindow();
    }
}

void TFormQXLogin::NextAction()
{
    try {
        if (page_ == LoginPage::First) {
            signOnWaiting_ = false;
            // The page changes before the lookup starts, so an error from LookUpUser is shown on
            // the second page, where Back is the way out.
            page_ = LoginPage::Second;
            view_.ShowPage(page_);
            passwordColour_ = kWhite;
            view_.SetPasswordColour(kWhite);
            view_.SetAuthenTypeText(Tr("Getting user login info..."));
            view_.SetAuthenInfoText("...");
            view_.SetNextButton(false, "...");
            HidePasswordBox();
            LookUpUser();
        } else if (signOnWaiting_) {
            CancelSignOn();
        } else if (session_.BackPending) {
            session_.BackPending = false;
            if (singleSignOn_)
                singleSignOn_->Abandon();
            ShowFirstPage(Tr("Next"));
            view_.SetAuthenTypeText(Tr("Getting user login info..."));
            view_.SetAuthenInfoText("...");
        } else {
            view_.SetEditButtonEnabled(false);
            Finally enableEdit([this] { view_.SetEditButtonEnabled(true); });
            // False is not an error: the password was wrong or had to be changed, SignIn has dealt
            // with the window, and the page stays open for another try.
            if (!SignIn())
                return;
            FinishLogin();
        }
    } catch (const Error& e) {
        ShowLoginError(TextForPeople(e, session_.HostURL, "Login.MainForm"));
    } catch (const std::exception& e) {
        ShowLoginError(e.what());
    }
}

void TFormQXLogin::CancelSignOn()
{
    signOnWaiting_ = false;
    if (singleSignOn_)
        singleSignOn_->Abandon();
    ShowFirstPage(Tr("Next"));
    view_.SetAuthenTypeText(Tr("Getting user login info..."));
    view_.SetAuthenInfoText("...");
}

void TFormQXLogin::LookUpUser()
{
    // A fast typist goes on typing the password while the host answers.
    view_.HoldTypedKeys();
    bool released = false;
    // Covers the sign-on path and an exception from LoadAuthenInfo: unless the password box took
    // the keys, holding ends here and they are thrown away.
    Finally drop([&] {
        if (!released)
            view_.EndHoldingKeys(false); // no password box follows: the keys go nowhere
    });
    const TAuthenInfo info = LoadAuthenInfo();
    if (info.AuthType == "BASIC") {
        ShowBasicLogin();
        // Raised before the keys are let go, so that the guard above does not end the holding a
        // second time.
        released = true;
        view_.EndHoldingKeys(passwordShown_);
        // Keys typed ahead count as typed now (the length rule of a released key).
        if (view_.PasswordText() != session_.StoredPassword)
            view_.SetNextButton(CharCount(view_.PasswordText()) >= 2, Tr("Continue"));
    } else if (services_.startSingleSignOn) {
        services_.startSingleSignOn(*this, info);
    } else {
        StartSingleSignOn(info);
    }
}

void TFormQXLogin::SelectedHost(std::string& url, std::string& extra) const
{
    const int index = view_.HostIndex();
    const auto entries = view_.HostEntries();
    url.clear();
    extra.clear();
    // With no valid selection both results stay empty and the callers report it. An entry
    // "hostA;east" gives the address "hostA" and the extra text "east".
    if (index >= 0 && static_cast<std::size_t>(index) < entries.size()) {
        const std::string& entry = entries[static_cast<std::size_t>(index)];
        url = GetPiece(entry, 1, ';');
        extra = GetPiece(entry, 2, ';');
    }
}

TAuthenInfo TFormQXLogin::LoadAuthenInfo()
{
    SelectedHost(session_.HostURL, session_.HostExtra);
    TAuthenInfo info;
    // SignIn stores SerialNo only after the reply has passed its checks, so it marks a login the
    // host accepted. For serial 123 the answer is read from autheninfo_123.ini in the data folder.
    if (session_.LoginID == view_.LoginIDText() && session_.SiteCode == view_.SiteCodeText() &&
        !session_.AuthType.empty() && !session_.SerialNo.empty()) {
        // Signed in before in this run and a later step failed: no new request.
        ReadAuthenInfo(session_.DataFolder + "autheninfo_" + session_.SerialNo + ".ini", info);
        return info;
    }
    session_.LoginID = view_.LoginIDText();
    session_.SiteCode = view_.SiteCodeText();
    view_.SetAuthenInfoText("...");
    if (session_.HostURL.empty())
        throw Error(Tr("Please enter or select a Host URL"), ErrorKind::Input);
    if (session_.DataFolder.empty())
        throw Error(tempFolderError_, ErrorKind::FileSystem);
    {
        THTTPClient client;
        client.SetObserver(&exchange_);
        client.HostURL = ServiceAddress(session_);
        GetAuthenInfo(client, session_.LoginID, session_.SiteCode, session_.DataFolder, info);
    }
    if (info.AuthType != "BASIC")
        view_.SetAuthenTypeText(info.AuthOrg);
    session_.AuthType = info.AuthType;
    std::string authority = platform::Deployment().Get("AuthorityURL");
    if (authority.empty())
        authority = kDefaultAuthority;
    view_.SetAuthenInfoText("Authority = " + authority + "\r\n" + "Tenant =  " + info.AuthOrgID + "\r\n" +
                            "App = " + info.AuthAppID + "\r\n");
    return info;
}

void TFormQXLogin::CheckClientValues(const LoginSession& session)
{
    // Runs twice: on the host's reply before it is stored, and just before the command line is
    // built. The message carries the switch name and leaves out the value.
    if (const std::string name = UnpassableClientValue(session); !name.empty())
        throw Error(Tr("The host sent a value that cannot be passed to the client: ") + name, ErrorKind::Refused);
}

// True means that session_ is complete, site_ is open and ads.ini is installed, which FinishLogin
// depends on. False means that the user has to act on this page. Everything else leaves as an
// exception, which NextAction turns into the error page.
bool TFormQXLogin::SignIn()
{
    if (view_.HostIndex() < 0) {
        view_.SetFocus(LoginControl::HostList);
        throw Error(Tr("Please enter or select a Host URL"), ErrorKind::Input);
    }
    SelectedHost(session_.HostURL, session_.HostExtra);
    session_.LoginID = view_.LoginIDText();
    session_.Password = view_.PasswordText();
    session_.SiteCode = view_.SiteCodeText();
    if (session_.LoginID.empty()) {
        view_.SetFocus(LoginControl::LoginID);
        throw Error(Tr("Please enter your Login ID"), ErrorKind::Input);
    }
    THTTPClient client;
    client.SetObserver(&exchange_);
    client.HostURL = ServiceAddress(session_);
    client.Request().Clear();
    client.Response().Clear();
    TXMLRequest& rq = client.Request();
    rq.request = "Login";
    rq.loginid = session_.LoginID;
    rq.password = RequestPasswordForm(session_.Password);
    rq.sitecodeforusers = session_.SiteCode;
    rq.String2 = session_.HostExtra;
    rq.String3 = "QXLOGIN";
    if (session_.AuthType != "BASIC") {
        rq.String5 = session_.TenantID;
        rq.String6 = session_.ClientID;
    }
    rq.domain.clear();
    client.PostRequest(kHostTimeoutSeconds);
    std::string message;
    client.ParseResponse(message);
    const LoginReply reply = LoginReply::Read(client.Response(), message);
    // The page stays as it is for another try: the box is emptied, the button waits for
    // EditPasswordKeyUp to open it, and BackPending is down so that the next press signs in again.
    if (reply.status == LoginReply::Status::InvalidPassword) {
        view_.SetPasswordText("");
        session_.BackPending = false;
        view_.SetNextButton(false, Tr("Continue"));
        view_.SetFocus(LoginControl::Password);
        FlashPasswordBox();
        view_.SetAuthenInfoText(Tr("Invalid password"));
        return false;
    }
    // Tested before the general failure, so a reply that counts as both leads to the password
    // dialog and not to an error.
    if (reply.PasswordChangeDue()) {
        HandPasswordChange(reply.change);
        return false;
    }
    if (reply.status == LoginReply::Status::Failed) {
        // An error without a text is still an error, not a sign-in.
        throw Error(message.empty() ? Tr("The host refused the sign-in without giving a reason.") : message,
                    ErrorKind::Host);
    }
    // Host values that name folders are checked before anything uses them.
    // An empty serial number would name the folder "Serialno_" that every such site shares.
    if (!IsPlainName(reply.serialNo) || TrimRightText(reply.serialNo).empty())
        throw Error(Tr("The host sent a serial number that is not a valid folder name: ") + reply.serialNo,
                    ErrorKind::Refused);
    // Only a terminal server uses the identifier as a folder below the site, so elsewhere it is
    // not held to this rule.
    if (session_.TerminalServer && (reply.userID.empty() || !IsPlainName(reply.userID)))
        throw Error(Tr("The host sent a user identifier that is not a valid folder name: ") + reply.userID,
                    ErrorKind::Refused);
    // The name is later joined to the bin folder. "sub/client" passes, while "/usr/x" and
    // "sub/../x" are refused, as is any name with two dots in a row.
    const std::string& clientExe = reply.clientExe;
    if (clientExe.empty() || clientExe.front() == '/' || clientExe.front() == '\\' ||
        clientExe.find("..") != std::string::npos)
        throw Error(Tr("The host sent a workstation client name that is not a file of the site: ") + clientExe,
                    ErrorKind::Refused);
    // What goes onto the client's command line must reach it as the one value it is.
    {
        // The reply is tried on a copy together with the values already held, so a refused reply
        // does not overwrite the fields below.
        LoginSession next = session_;
        next.UserID = reply.userID;
        next.Doctor = reply.doctor;
        next.DoctorOID = reply.doctorOID;
        CheckClientValues(next);
    }
    session_.UserID = reply.userID;
    session_.SerialNo = reply.serialNo;
    session_.RemVersion = reply.version;
    session_.RemBuild = reply.build;
    session_.InstallURL = reply.installURL;
    session_.Doctor = reply.doctor;
    session_.ClientExe = clientExe;
    session_.DoctorOID = reply.doctorOID;
    if (session_.IsAdmin)
        SetClockFromHost(reply.hostDate, reply.hostTime);
    // For the serial "123 " this gives Serialno_123/ below the root, with the blank trimmed; on a
    // terminal server user 7 gets Serialno_123/7/, so users do not share a site folder. The ending
    // slash matters, as bin/ is appended as plain text.
    session_.SiteFolder = session_.RootFolder + "Serialno_" + TrimRightText(session_.SerialNo) + "/";
    if (session_.TerminalServer)
        session_.SiteFolder += session_.UserID + "/";
    session_.BinFolder = session_.SiteFolder + "bin/";
    MakePrivateFolders(session_.RootFolder); // the user's own root on first use
    // Refused when another user could change the site: their files would be
    // ours to run, and our writes could be led into their links.
    site_ = std::make_unique<CheckedSite>(session_.SiteFolder, "qxlogin");
    InstallAdsIni(client);
    return true;
}

void TFormQXLogin::InstallAdsIni(THTTPClient& client)
{
    const std::string temp = GetTempFolder();
    const std::string working = temp + "ads.ini";
    // A copy left by an earlier run would pass the FileFound test below even if this download
    // brought none.
    EraseFiles(working);
    // The working copy holds the account and password in clear: it goes on
    // every path, once the installed copy (without them) is written.
    Finally eraseWorking([&] { EraseFiles(working); });
    client.GetFiles(temp, kHostTimeoutSeconds);
    if (!FileFound(working))
        throw Error(Tr("No ADS.INI file was downloaded from the host"), ErrorKind::Host);
    const std::string real = platform::ResolvePath(working);
    // Both entries are blanked on disk before the file is read, so the bytes handed to the site do
    // not hold them.
    platform::WriteProfileString(real, "tessanet", "account", "");
    platform::WriteProfileString(real, "tessanet", "password", "");
    std::string bytes;
    struct stat st {};
    if (!platform::ReadWholeFile(real, bytes) || ::stat(real.c_str(), &st) != 0)
        throw Error("CopyFileEx failed. Source=" + real + " Target=" + session_.BinFolder + "ads.ini Error=2",
                    ErrorKind::FileSystem, ENOENT, platform::kFileNotFound);
    // Access time first, then modification time, the order that futimens takes.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    site_->InstallAdsIni(bytes, times);
}

void TFormQXLogin::HandPasswordChange(const LoginReply::PasswordChange& change)
{
    PasswordChangeRequest rq;
    rq.HostURL = ServiceAddress(session_);
    rq.LoginID = session_.LoginID;
    rq.Scribe = change.scribe;
    // The scrambled host-code-page bytes of the current password.
    rq.OldPassword = HostCodePage().ToUtf8(ScrambleText(HostCodePage().FromUtf8(change.scrambledPassword)));
    rq.PWRulesText = change.rulesText;
    rq.PWRulesValues = change.rulesValues;
    rq.PastPWList = change.pastPasswords;
    rq.CaseSensitive = change.caseSensitive;
    rq.IsQXLogin = true;
    // After a change the box is emptied for the new password. SignIn returns false either way, so
    // the old password does not carry the sign-in any further.
    if (view_.RunPasswordChange(rq)) {
        view_.SetPasswordText("");
        view_.SetFocus(LoginControl::Password);
    }
}

// What the login shows after a failed update: the cause when it is one the
// user can act on, else the usual text.
static std::string UpdateFailureText(const InstallOutcome& outcome, const std::string& siteFolder)
{
    if (outcome.kind == ErrorKind::Cancelled)
        return TFormQXLogin::Tr("Unable to download updates: cancelled.");
    if (outcome.kind == ErrorKind::FileSystem && (outcome.code == ENOSPC || outcome.code == EDQUOT))
        return Format(TFormQXLogin::Tr("Unable to download updates: not enough disk space in %s."),
                      {RemoveBackslash(siteFolder)});
    return TFormQXLogin::Tr("Unable to download updates. Try again later.");
}

// Runs the installer when a check is forced, version.ini is missing or differs, or earlier work is
// left over. Branding is fetched only when a run is due, before the installer starts, and its
// failure does not stop the run.
InstallOutcome TFormQXLogin::RunUpdateCheck()
{
    bool due = view_.ForceFileChecks();
    std::string versionText;
    if (!site_->ReadVersionIni(versionText)) {
        due = true;
    } else {
        // A missing entry reads as empty and so differs from a version the host names. The texts
        // are compared for equality only: build 20 here against 19 from the host is due as well,
        // so a site also follows its host to an older build.
        const std::string version = platform::FindProfileValue(versionText, "tessanet", "version").value_or("");
        const std::string build = platform::FindProfileValue(versionText, "tessanet", "build").value_or("");
        if (version != session_.RemVersion || build != session_.RemBuild)
            due = true;
    }
    // A run that was interrupted, failed or left files for later is run again
    // although version.ini may match; files a run skipped for good are not.
    if (!due) {
        // The record of the last run decides when there is one; only without it are the files in
        // bin/updates looked at.
        update::RunRecord last;
        due = update::LoadRunRecord(session_.SiteFolder, last) ? update::RunLeftWorkUndone(last)
                                                               : site_->HasWaitingUpdates();
    }
    if (!due)
        return true;
    // Checked only once an update is due, so a site that is up to date can still be used without
    // an installer.
    if (!services_.runInstaller)
        throw Error(Format(Tr("This site needs an update to version %s build %s, but this version of qxlogin "
                              "cannot install updates yet. Please ask your administrator."),
                           {session_.RemVersion, session_.RemBuild}),
                    ErrorKind::Refused);
    // FetchBranding: the password goes in already in its request form and is
    // encoded once more by the request, as the host has always received it.
    // The files arrive in a private folder and are then put into the site as
    // data: a host cannot replace programs or waiting updates with them.
    // The look of the site never keeps anyone from signing in: what fails is logged.
    const update::DiagnosticLog log(update::DiagnosticLogFile(session_.DataFolder), true);
    try {
        update::ScratchFolder fetched;
        GetMtsoBranding(ServiceAddress(session_), session_.UserID, RequestPasswordForm(session_.Password),
                        session_.SiteCode, fetched.Path(), &exchange_);
        update::InstallFolders folders;
        folders.root = AddBackslash(session_.SiteFolder);
        folders.common = AddBackslash(session_.ProgramFolder);
        for (const std::string& skipped : update::InstallBranding(fetched.Path(), folders, session_.BinFolder))
            log.Always(skipped);
    } catch (const std::exception& e) {
        log.Always(std::string("Branding: ") + e.what());
    }
    update::RunInputs run;
    run.hostURL = session_.InstallURL;
    run.version = session_.RemVersion;
    run.build = session_.RemBuild;
    run.folders.root = session_.SiteFolder;
    run.folders.common = session_.ProgramFolder;
    run.dataFolder = session_.DataFolder;
    std::string unused;
    run.debug = GetCmdLineOption("/Debug", unused);
    run = update::CompleteRunInputs(std::move(run));
    view_.HideWindow();
    // The window comes back after the installer returns or throws; the result is computed before
    // this runs.
    Finally showAgain([this] {
        view_.ShowWindow();
        UI().ProcessEvents();
    });
    return services_.runInstaller(run);
}

// Needs what a successful SignIn left in session_. The order matters: the update comes before the
// client is looked for, since it may bring the file, and running clients are dealt with before a
// new one starts.
void TFormQXLogin::FinishLogin()
{
    if (!site_)
        site_ = std::make_unique<CheckedSite>(session_.SiteFolder, "qxlogin");
    // A user who cannot write to the site skips the update and starts the client that is
    // installed.
    if (CanWriteFolder(session_.SiteFolder)) {
        const InstallOutcome outcome = RunUpdateCheck();
        if (outcome.failed)
            throw Error(UpdateFailureText(outcome, session_.SiteFolder), ErrorKind::Install, outcome.code);
    }
    const std::string program = session_.BinFolder + session_.ClientExe;
    if (!FileFound(program))
        throw Error(Format(Tr("Could not locate %s in the folder: %s "), {session_.ClientExe, session_.BinFolder}),
                    ErrorKind::FileSystem);
    CheckClientValues(session_);
    // Running clients are those that run this very file, whatever a host calls it.
    const std::string programFile = platform::ResolvePath(program);
    // A site user could make the client a link to a system program, which an
    // administrator's sign-in would then end and start: a link out of the site
    // counts only when root or the signing-in user made it.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(programFile.c_str(), nullptr), &std::free);
    std::unique_ptr<char, decltype(&std::free)> site(::realpath(session_.SiteFolder.c_str(), nullptr), &std::free);
    // A path that cannot be resolved counts as outside, and the tests on null come first because
    // IsWithinFolder needs both texts.
    if (!real || !site || !IsWithinFolder(real.get(), site.get())) {
        struct stat st {};
        // lstat reads the link itself and not its target, so the owner compared here is whoever
        // made the link. A failed lstat refuses too.
        if (::lstat(program.c_str(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()))
            throw Error(Format(Tr("The workstation client %s leads outside the site to %s; it is not started."),
                               {program, real ? std::string(real.get()) : programFile}),
                        ErrorKind::Refused);
    }
    // An administrator's running clients are ended, while anyone else is asked to close theirs
    // first.
    if (session_.IsAdmin)
        services_.processes->EndAll(programFile);
    else if (services_.processes->Count(programFile) > 0)
        throw Error(Tr("Workstation Client is already running. Please close and try again."), ErrorKind::Refused);
    // Opened through the checked site and started from this very handle.
    const platform::UniqueFd client = site_->OpenClient(session_.ClientExe);
    const int code = services_.processes->Start(programFile, client.Get(), ClientCommandLine(session_));
    // The low 16 bits hold the code: 2 and 32 are failures and 33 is not, and 0x10005 is reported
    // as 5.
    if ((code & 0xFFFF) <= 32)
        throw Error(
            Format(Tr("Error launching %s. Errorcode= %s"), {session_.ClientExe, std::to_string(code & 0xFFFF)}),
            ErrorKind::Program);
    // Reached only after the client has started. The window is closed by ButtonNextClick, not
    // here, because busy_ is still set.
    closeAfterStep_ = true;
}

} // namespace qx
