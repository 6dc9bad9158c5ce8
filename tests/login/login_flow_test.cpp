// The step flow of the login window without Qt: a scripted view, the real
// exchanges against the test host, real files.
#include "login/login_form.h"

#include "common/password.h"
#include "common/system.h"
#include "common/translation.h"
#include "fake_login_view.h"
#include "login/client_launch.h"
#include "platform/ini_file.h"
#include "protocol/base64.h"
#include "protocol/host_text.h"
#include "protocol/xml_messages.h"
#include "protocol/xml_text.h"
#include "support/host_fixture.h"
#include "support/other_user.h"
#include "test_certificates.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::test;

namespace {

// A User section is keyed by login ID and site code, so demo with 9900 finds the first one. demo
// is a plain password login, sso asks for single sign-on, lower spells its type in lower case and
// old has an expired password. Tests append sections directly to this text, so it has to end with
// a line break.
const char* const kScenario = R"(
[User demo 9900]
Password=demo
SerialNo=9900
Doctor=Dr Who
DoctorOID=oid-1
UserID=77
Version=5.6
Build=2306
Account=site-account
AccountPassword=site-secret

[User sso 9900]
SerialNo=9901
AuthType=AAD
AuthOrg=Clinic
AuthOrgID=tenant-1
AuthAppID=app-1

[User lower 9900]
SerialNo=9902
AuthType=basic

[User old 9900]
Password=alt
SerialNo=9903
PasswordState=expired
UserID=88
PWRulesText=At least 8
PWRulesValues=8,1,1
PastPWList=x;y
CaseSensitive=1
)";

// Replaces the handling of real processes. Count gives the same number for whatever program is
// asked about, and EndAll records the name without lowering running, so a test decides alone what
// the form believes is running.
struct FakeProcesses : ClientProcesses {
    int running = 0;
    // 42 passes as a successful start; ClientStartFailureReportsTheCode sets 2, which the form
    // reports as an error.
    int startCode = 42;
    std::vector<std::string> ended;
    std::vector<std::pair<std::string, std::string>> started;
    int Count(const std::string&) override { return running; }
    void EndAll(const std::string& name) override { ended.push_back(name); }
    std::vector<ino_t> startedFiles; // what the handle given to Start is
    int Start(const std::string& program, int programFd, const std::string& parameters) override
    {
        struct stat st {};
        // The inode identifies the opened file itself, whatever its path says. When fstat fails, 0
        // is recorded, so the comparison with the inode of the real client fails.
        startedFiles.push_back(::fstat(programFd, &st) == 0 ? st.st_ino : 0);
        started.emplace_back(program, parameters);
        return startCode;
    }
};

// Joins the real form, the fake view and the test host. A test sets admin, terminalServer and
// installer first, then calls Start, then PrepareSite if the sign-in is to reach the client, and
// then drives the form through its event methods.
class LoginFlowTest : public HostTest {
public:
    void Start(const std::string& scenario = kScenario, const std::map<std::string, std::string>& files = {})
    {
        StartHost(scenario, files);
        runtime = dir / "runtime";
        ::mkdir(runtime.c_str(), 0700);
        env.Set("XDG_RUNTIME_DIR", runtime.c_str());
        // The mkdir results go unchecked, so a second Start in a loop may find these folders still
        // there.
        root = dir / "Inst/";
        programFolder = root + "Common/";
        ::mkdir(root.c_str(), 0755);
        ::mkdir(programFolder.c_str(), 0755);
        // The flag file is written here and nowhere else, so terminalServer has to be set before
        // Start.
        if (terminalServer)
            WriteFile(programFolder + "terminalserver.flg", "");
        LoginServices services;
        auto p = std::make_unique<FakeProcesses>();
        // The services own the fake and move into the form. This plain pointer is for looking at
        // it and must not be used once the form is gone.
        processes = p.get();
        services.processes = std::move(p);
        services.runInstaller = installer;
        form = std::make_unique<TFormQXLogin>(view, std::move(services));
        LoginStartOptions options;
        options.programFolder = programFolder;
        options.isAdmin = admin;
        // A failed ASSERT leaves Start but not the calling test, so the view fields below would
        // then stay unset.
        ASSERT_TRUE(form->FormCreate(options));
        // Filled after FormCreate, which can load the window from a settings file. The part after
        // the semicolon is no part of the URL; it travels in String2 of the Login document.
        view.hosts = {host->BaseURL() + ";extra"};
        view.hostIndex = 0;
        view.loginID = "demo";
        view.siteCode = "9900";
    }
    void TearDown() override
    {
        // The form goes first, while the view and the environment it was made with still exist.
        // Loops call TearDown between their cases and the test framework calls it once more at the
        // end, so it has to stand being run twice.
        form.reset();
        env.Restore();
        HostTest::TearDown();
    }
    // A site that is up to date, with the client present unless told.
    void PrepareSite(const std::string& serial = "9900", const std::string& version = "5.6", bool client = true)
    {
        // The serial goes into the path as it is, so "9900/77" gives the per-user folder
        // Serialno_9900/77/bin/ of a terminal server.
        const std::string bin = root + "Serialno_" + serial + "/bin/";
        std::filesystem::create_directories(bin);
        // Version 5.6 and build 2306 are what the scenario's demo user gets from the host, so by
        // default no update is due. Passing "5.5" makes one due.
        WriteFile(bin + "version.ini", "[tessanet]\r\nversion=" + version + "\r\nbuild=2306\r\n");
        if (client)
            WriteFile(bin + "qxclient.exe", "#!/bin/sh\n");
    }
    // Next on the first page, the password, Next again.
    void SignInWith(const std::string& password)
    {
        // Has to start on the first page. With a Back pending, this click would only go back and
        // the check below would fail. The view must already hold the host, login ID and site code.
        form->ButtonNextClick();
        ASSERT_EQ(view.authenType, "Orvalis - Basic Login") << view.authenInfo;
        view.password = password;
        // The fake view does not hold back clicks on a disabled button, so no key event is needed
        // before this one.
        form->ButtonNextClick();
    }
    // Picks the recorded posts by the request name inside the XML body, because different requests
    // arrive with the same method.
    std::vector<devhost::RecordedRequest> Posts(const std::string& request) const
    {
        std::vector<devhost::RecordedRequest> out;
        for (auto& r : host->Requests())
            if (r.method == "POST" && XMLReadString("request", r.body, "") == request)
                out.push_back(r);
        return out;
    }
    // Checks the complete Error state with an exact message. It also wants no close request so
    // far, so a test that has already caused one must set the counter back first.
    void ExpectError(const std::string& message)
    {
        EXPECT_EQ(view.authenType, "Login Error");
        EXPECT_EQ(view.authenInfo, message);
        EXPECT_EQ(view.nextCaption, "Back");
        EXPECT_TRUE(view.nextEnabled);
        EXPECT_TRUE(form->Session().BackPending);
        EXPECT_EQ(view.page, LoginPage::Second);
        EXPECT_EQ(view.closeRequests, 0);
    }
    // For messages that carry changing text, or where a close request is expected. It leaves
    // closeRequests unchecked for that reason.
    void ExpectErrorContaining(const std::string& part)
    {
        EXPECT_EQ(view.authenType, "Login Error");
        EXPECT_NE(view.authenInfo.find(part), std::string::npos) << view.authenInfo;
        EXPECT_EQ(view.nextCaption, "Back");
        EXPECT_TRUE(form->Session().BackPending);
    }

    ScopedUI ui;
    ScopedClock clock;
    FakeLoginView view;
    // Declared after view, because the form works on that view and members are destroyed in
    // reverse order.
    std::unique_ptr<TFormQXLogin> form;
    FakeProcesses* processes = nullptr;
    // Start copies this function, so it has to be set before. Left empty, it stands for a program
    // that cannot install updates.
    std::function<InstallOutcome(const update::RunInputs&)> installer;
    bool admin = false, terminalServer = false;
    std::string runtime, root, programFolder;
    ScopedEnv env;
};

} // namespace

TEST_F(LoginFlowTest, PasswordSignInSendsTheLoginDocumentInstallsAdsIniAndStartsTheClient)
{
    Start();
    PrepareSite();
    form->ButtonNextClick();
    EXPECT_EQ(view.page, LoginPage::Second);
    EXPECT_EQ(view.authenType, "Orvalis - Basic Login");
    EXPECT_EQ(view.authenInfo, "Enter your Orvalis password.");
    EXPECT_EQ(view.nextCaption, "Continue");
    // The password box is empty at this point; the key event further down is what enables the
    // button.
    EXPECT_FALSE(view.nextEnabled);
    EXPECT_TRUE(view.passwordVisible);
    EXPECT_EQ(view.focus, LoginControl::Password);

    view.password = "demo";
    form->EditPasswordKeyUp(TFormQXLogin::Key::Other);
    EXPECT_TRUE(view.nextEnabled);
    form->ButtonNextClick();

    // The exact Login document.
    const auto logins = Posts("Login");
    ASSERT_EQ(logins.size(), 1u);
    // The expected text is built with the program's own TXMLRequest, so the comparison proves
    // which fields the form fills and with what, not the XML format as such.
    TXMLRequest expected(settings.Get("ApplicationToken"));
    expected.Clear();
    expected.request = "Login";
    expected.loginid = "demo";
    // The document carries the scrambled password in hex, while the client's command line carries
    // it in Base64.
    expected.password = HexEncode(ScrambleText("demo"));
    expected.sitecodeforusers = "9900";
    expected.String2 = "extra";
    expected.String3 = "QXLOGIN";
    expected.hosturl = ServiceURL();
    // The body goes out in the host's code page, so the expected UTF-8 text is converted before
    // the comparison.
    EXPECT_EQ(logins[0].body, HostCodePage().FromUtf8(expected.AsXML()));

    // ads.ini installed without the account; no clear copy left behind.
    const std::string ads = ReadFile(root + "Serialno_9900/bin/ads.ini");
    EXPECT_EQ(platform::FindProfileValue(ads, "tessanet", "account"), "");
    EXPECT_EQ(platform::FindProfileValue(ads, "tessanet", "password"), "");
    EXPECT_EQ(platform::FindProfileValue(ads, "tessanet", "site"), "9900");
    // Searches the whole file, so the secret would also be found under another section or key.
    EXPECT_EQ(ads.find("site-secret"), std::string::npos);
    EXPECT_FALSE(Exists(runtime + "/ads.ini"));

    ASSERT_EQ(processes->started.size(), 1u);
    EXPECT_EQ(processes->started[0].first, root + "Serialno_9900/bin/qxclient.exe");
    struct stat clientFile {};
    ASSERT_EQ(::stat((root + "Serialno_9900/bin/qxclient.exe").c_str(), &clientFile), 0);
    EXPECT_EQ(processes->startedFiles, std::vector<ino_t>{clientFile.st_ino}); // started from the checked file
    // The values stand unquoted, as "Dr Who" shows, which is why host values are checked before
    // they get here. The empty domain leaves two blanks in front of /AuthType.
    EXPECT_EQ(processes->started[0].second,
              "/HostURL=" + host->BaseURL() +
                  " /Domain=  /AuthType=BASIC /UserID=77 /LoginID=demo /PasswEnc=" + StrToBase64(ScrambleText("demo")) +
                  " /SiteForUsers=9900 /Doctor=Dr Who /DoctorOID=oid-1 /Source=3 /NoPwCheck=TRUE");
    EXPECT_TRUE(processes->ended.empty());
    EXPECT_TRUE(clock->setTimes.empty()) << "not an administrator";
    EXPECT_EQ(view.closeRequests, 1);
    EXPECT_TRUE(ui->boxes.empty());

    // The close saves the settings by their rules.
    form->FormClose();
    const std::string ini = programFolder + "qxlogin.ini";
    EXPECT_EQ(platform::ReadProfileString(ini, "Main", "serialno", ""), "9900");
    EXPECT_EQ(platform::ReadProfileString(ini, "Main", "authtype", ""), "BASIC");
    EXPECT_EQ(platform::ReadProfileString(ini, "Main", "sitecode", ""), "9900");
    EXPECT_EQ(platform::ReadProfileString(ini, "Main", "selection", ""), host->BaseURL() + ";extra");
    EXPECT_EQ(platform::ReadProfileString(ini, "Items", "1", ""), host->BaseURL() + ";extra");
    // Remember me is off, so the login ID must not be saved. The default "<absent>" tells a
    // missing key from one that is stored empty.
    EXPECT_EQ(platform::ReadProfileString(ini, "Main", "user", "<absent>"), "<absent>");
}

// Covers what an administrator's sign-in adds: the clock is set from the host, and running clients
// are ended instead of blocking the start.
TEST_F(LoginFlowTest, AdministratorSetsTheClockAndEndsOnlyTheClientsItIsAskedTo)
{
    admin = true;
    Start();
    PrepareSite();
    processes->running = 2;
    // Hours off: the test host tells the machine's own time.
    clock->now = std::chrono::system_clock::now() - std::chrono::hours(3);
    SignInWith("demo");
    ASSERT_EQ(clock->setTimes.size(), 1u);
    // The value is the host's current time, so just a lower bound can be checked.
    EXPECT_GE(clock->setTimes[0].year, 2024);
    ASSERT_EQ(processes->started.size(), 1u);
    // The clients of this very program file, not whatever carries its name.
    EXPECT_EQ(processes->ended, std::vector<std::string>{processes->started[0].first});
    // 17 is the length of "/bin/qxclient.exe": 5 characters up to the second slash and 12 for the
    // name.
    EXPECT_EQ(processes->ended[0].substr(processes->ended[0].size() - 17), "/bin/qxclient.exe");
}

// A site user who makes the client a link to a system program must not get an
// administrator's sign-in to end and start that program.
TEST_F(LoginFlowTest, AClientThatASiteUserLinkedOutOfTheSiteIsNeitherEndedNorStarted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the link must belong to another user";
    admin = true;
    Start();
    // Leaves the client file out, because symlink fails when the name already exists.
    PrepareSite("9900", "5.6", false);
    const std::string outside = root + "system-program";
    WriteFile(outside, "#!/bin/sh\n");
    const std::string client = root + "Serialno_9900/bin/qxclient.exe";
    ASSERT_EQ(::symlink(outside.c_str(), client.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the program
    // outside.
    ASSERT_EQ(::lchown(client.c_str(), 65534, 65534), 0);
    // With a client reported as running, an administrator's sign-in would normally call EndAll, so
    // the empty list below really proves the refusal.
    processes->running = 1;
    SignInWith("demo");
    EXPECT_TRUE(processes->ended.empty());
    EXPECT_TRUE(processes->started.empty());
    EXPECT_NE(view.authenInfo.find("leads outside the site"), std::string::npos) << view.authenInfo;

    // The same link made by root is the administrator's own choice.
    ASSERT_EQ(::lchown(client.c_str(), 0, 0), 0);
    // The refusal left a Back pending, and SignInWith needs the first page.
    form->ButtonNextClick(); // Back
    SignInWith("demo");
    EXPECT_EQ(processes->started.size(), 1u) << view.authenInfo;
}

// Root never runs or writes what another user could have changed: her site
// is refused as a whole, naming her and the command to use; in root's own
// site, a client file of hers, or one others can write, is not started.
TEST_F(LoginFlowTest, RootNeverStartsOrWritesWhatAnotherUserCouldChange)
{
    // Changing owners needs a second account on the machine; without one the test is skipped and
    // gives the reason.
    test::OtherUser member("client");
    if (!member.Ready())
        GTEST_SKIP() << member.Why();
    admin = true;
    const struct {
        const char* what;
        bool siteIsHers;   // the site folder belongs to her
        bool clientIsHers; // bin/qxclient.exe belongs to her
        // 0757 differs from 0755 in the write bit for others, so that case fails on the mode alone
        // while root owns the file.
        mode_t clientMode;
        // Text the error must contain. Empty means that the client has to start, which shows that
        // the setup itself does not cause the refusals.
        std::string says;
    } cases[] = {
        {"her site", true, true, 0755,
         "belongs to " + member.Name() + "; run it as " + member.Name() + ": runuser -u " + member.Name() +
             " -- qxlogin"},
        {"her client in root's site", false, true, 0755, "belongs to " + member.Name()},
        {"a client others can write", false, false, 0757, "other users can write"},
        {"root's client", false, false, 0755, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        PrepareSite();
        const std::string site = root + "Serialno_9900/";
        const std::string client = site + "bin/qxclient.exe";
        ::chmod(client.c_str(), c.clientMode);
        if (c.clientIsHers) {
            ASSERT_EQ(::chown(client.c_str(), member.Uid(), member.Gid()), 0);
        }
        if (c.siteIsHers) {
            // Both the site folder and its bin folder change hands, while the installation root
            // above them stays with root.
            for (const std::string& f : {site, site + "bin/"})
                ASSERT_EQ(::chown(f.c_str(), member.Uid(), member.Gid()), 0);
        }
        SignInWith("demo");
        if (c.says.empty()) {
            EXPECT_EQ(processes->started.size(), 1u) << view.authenInfo;
        } else {
            EXPECT_TRUE(processes->started.empty());
            ExpectErrorContaining(c.says);
            if (c.siteIsHers) {
                EXPECT_FALSE(Exists(site + "bin/ads.ini")) << "nothing is written into her site";
            }
        }
        // The order matters here and in the other loops: TearDown destroys the form before its
        // view is overwritten, and the host is released before the next Start. Removing root also
        // drops the changed owners and modes, which the next case would otherwise inherit.
        TearDown();
        host.reset();
        std::filesystem::remove_all(root);
        view = FakeLoginView{};
    }
}

TEST_F(LoginFlowTest, AdministratorLeavesARightOrSynchronisedClockAlone)
{
    // The test host tells the machine's own time, as the demo host does.
    admin = true;
    for (const bool synchronised : {false, true}) {
        Start();
        PrepareSite();
        clock->synchronised = synchronised;
        // Each case leaves one reason to keep the clock. Unsynchronised, the time is already
        // right; synchronised, it is an hour off, so the synchronised state alone must prevent the
        // change.
        clock->now =
            synchronised ? std::chrono::system_clock::now() - std::chrono::hours(1) : std::chrono::system_clock::now();
        SignInWith("demo");
        EXPECT_EQ(processes->started.size(), 1u) << view.authenInfo;
        EXPECT_TRUE(clock->setTimes.empty()) << synchronised;
        TearDown();
        host.reset();
        view = FakeLoginView{};
    }
}

// The counterpart of the administrator's test: without those rights the form ends nothing and asks
// the user to close the client. The site is complete, so the running client is the one obstacle.
TEST_F(LoginFlowTest, NonAdministratorWithARunningClientIsRefused)
{
    Start();
    PrepareSite();
    processes->running = 1;
    SignInWith("demo");
    ExpectError("Workstation Client is already running. Please close and try again.");
    EXPECT_TRUE(processes->ended.empty());
    EXPECT_TRUE(processes->started.empty());
}

TEST_F(LoginFlowTest, WrongPasswordFlashesAndWaitsForAnother)
{
    Start();
    PrepareSite();
    SignInWith("wrong");
    EXPECT_EQ(view.authenInfo, "Invalid password");
    // A wrong password is no Error state: the page stays, no Back is pending, and the emptied box
    // waits for another try.
    EXPECT_EQ(view.authenType, "Orvalis - Basic Login");
    EXPECT_EQ(view.password, "");
    EXPECT_FALSE(view.nextEnabled);
    EXPECT_EQ(view.nextCaption, "Continue");
    EXPECT_EQ(view.focus, LoginControl::Password);
    EXPECT_FALSE(form->Session().BackPending);
    EXPECT_TRUE(view.timerRunning);
    EXPECT_EQ(view.timerInterval, 80);
    // The fake timer does not fire by itself, so the ticks are called by hand. The second one ends
    // the flash.
    form->TimerPwdFlashTimer();
    form->TimerPwdFlashTimer();
    EXPECT_FALSE(view.timerRunning);
    // Looks at the last three colours, so whatever was set before the flash does not matter. They
    // fade from full green to a pale one.
    const std::vector<std::uint32_t> tail(view.passwordColours.end() - 3, view.passwordColours.end());
    EXPECT_EQ(tail, (std::vector<std::uint32_t>{0x00FF00, 0xB4FFB4, 0xF0FFF0}));

    // One character: still disabled, yet Enter in the box signs in.
    view.password = "d";
    form->EditPasswordKeyUp(TFormQXLogin::Key::Other);
    EXPECT_FALSE(view.nextEnabled);
    // Written without a key event, so the button is still disabled when Enter arrives and the
    // sign-in must not depend on it.
    view.password = "demo";
    EXPECT_TRUE(form->KeyPress(LoginControl::Password, TFormQXLogin::Key::Enter, U'\r'));
    EXPECT_EQ(processes->started.size(), 1u);
    // One for the wrong password and one for the right one.
    EXPECT_EQ(Posts("Login").size(), 2u);
}

// Walks through the states by both ways back. The Back button restores the caption "Next" and the
// first page's text, while Escape leaves "Continue" and "...", so the two must not be merged
// carelessly.
TEST_F(LoginFlowTest, ErrorThenBackThenEscapeFollowTheTransitionTable)
{
    Start();
    EXPECT_FALSE(form->FormKeyPress(TFormQXLogin::Key::Other));
    EXPECT_TRUE(form->FormKeyPress(TFormQXLogin::Key::Escape)); // first page: closes
    EXPECT_EQ(view.closeRequests, 1);
    // ExpectError wants no close request, so the one from Escape is cleared.
    view.closeRequests = 0;
    // The scenario has no section for this login ID, so the host refuses the lookup.
    view.loginID = "nobody";
    form->ButtonNextClick(); // Entry -> Looking up -> Error
    ExpectError("Unknown user or site code");
    form->ButtonNextClick(); // Error -> Back -> Entry
    EXPECT_EQ(view.page, LoginPage::First);
    EXPECT_EQ(view.nextCaption, "Next");
    EXPECT_FALSE(form->Session().BackPending);
    EXPECT_EQ(view.authenType, "Getting user login info...");

    form->ButtonNextClick(); // into the Error state again
    EXPECT_TRUE(form->Session().BackPending);
    EXPECT_TRUE(form->FormKeyPress(TFormQXLogin::Key::Escape));
    EXPECT_EQ(view.page, LoginPage::First);
    EXPECT_EQ(view.nextCaption, "Continue");
    EXPECT_EQ(view.authenType, "...");
    EXPECT_EQ(view.focus, LoginControl::LoginID);
    EXPECT_FALSE(form->Session().BackPending) << "Escape also forgets the pending Back";

    // Continue with a known user now signs in instead of going back.
    PrepareSite();
    view.loginID = "demo";
    // If Escape had left the Back pending, the first click in here would go back and no password
    // page would show.
    SignInWith("demo");
    EXPECT_EQ(processes->started.size(), 1u);
    EXPECT_EQ(view.closeRequests, 1);
}

TEST_F(LoginFlowTest, WithoutTheAuthenticationComponentSingleSignOnEndsInTheErrorState)
{
    Start();
    view.loginID = "sso";
    form->ButtonNextClick();
    EXPECT_EQ(view.authenType, "Login Error");
    // rfind with position 0 is a starts-with test. The text after the library's path is left
    // unchecked.
    EXPECT_EQ(view.authenInfo.rfind("The authentication component could not be loaded: " + programFolder +
                                        "liborvalis_authentication.so",
                                    0),
              0u)
        << view.authenInfo;
    EXPECT_EQ(form->Session().AuthType, "AAD");

    form->ButtonNextClick(); // Back
    // The view outlives the form, so this login ID, the host entry and the site code carry over to
    // the form built below.
    view.loginID = "lower";
    TAuthenInfo handed;
    // "basic" in lower case is not basic login: the single sign-on hook gets it.
    form.reset();
    LoginServices services;
    services.processes = std::make_unique<FakeProcesses>();
    // With this hook set, the form hands over the lookup's result instead of loading the
    // component, and the hook can reach the window through the form.
    services.startSingleSignOn = [&](TFormQXLogin& f, const TAuthenInfo& info) {
        handed = info;
        f.View().SetAuthenInfoText("Authorization invoked");
    };
    form = std::make_unique<TFormQXLogin>(view, std::move(services));
    LoginStartOptions options;
    options.programFolder = programFolder;
    options.isAdmin = false;
    ASSERT_TRUE(form->FormCreate(options));
    form->ButtonNextClick();
    // The type arrives exactly as the host spelled it; just the upper case "BASIC" leads to the
    // password page.
    EXPECT_EQ(handed.AuthType, "basic");
    EXPECT_EQ(view.authenInfo, "Authorization invoked");
    EXPECT_FALSE(view.passwordVisible);
}

TEST_F(LoginFlowTest, AuthorityTextShowsForSingleSignOn)
{
    Start();
    TAuthenInfo handed;
    form.reset();
    LoginServices services;
    services.processes = std::make_unique<FakeProcesses>();
    // The hook does nothing to the window, so the text checked below is what the form itself has
    // shown.
    services.startSingleSignOn = [&](TFormQXLogin&, const TAuthenInfo& info) { handed = info; };
    form = std::make_unique<TFormQXLogin>(view, std::move(services));
    LoginStartOptions options;
    options.programFolder = programFolder;
    ASSERT_TRUE(form->FormCreate(options));
    view.loginID = "sso";
    form->ButtonNextClick();
    EXPECT_EQ(view.authenType, "Clinic");
    // The title is the scenario's AuthOrg, the tenant its AuthOrgID and the app its AuthAppID. The
    // authority is not in the scenario and comes from the program.
    EXPECT_EQ(view.authenInfo,
              "Authority = https://login.microsoftonline.com/\r\nTenant =  tenant-1\r\nApp = app-1\r\n");
    EXPECT_EQ(handed.AuthAppID, "app-1");
}

// The login old has PasswordState=expired, so a correct password opens the change dialog instead
// of the client. PrepareSite is left out on purpose, so a site folder found at the end would be
// the form's work.
TEST_F(LoginFlowTest, PasswordChangeIsHandedToTheDialog)
{
    Start();
    view.loginID = "old";
    view.passwordChangeOk = true;
    SignInWith("alt");
    ASSERT_EQ(view.passwordChanges.size(), 1u);
    const PasswordChangeRequest& r = view.passwordChanges[0];
    EXPECT_EQ(r.HostURL, ServiceURL());
    EXPECT_EQ(r.LoginID, "old");
    // Scribe is the host's UserID 88, not the login ID the user typed.
    EXPECT_EQ(r.Scribe, "88");
    EXPECT_EQ(r.OldPassword, "alt");
    EXPECT_EQ(r.PWRulesText, "At least 8");
    EXPECT_EQ(r.PWRulesValues, "8,1,1");
    EXPECT_EQ(r.PastPWList, "x;y");
    EXPECT_TRUE(r.CaseSensitive);
    EXPECT_TRUE(r.IsQXLogin);
    // Even after a successful change the user signs in again: the box is emptied and gets the
    // focus.
    EXPECT_EQ(view.password, "");
    EXPECT_EQ(view.focus, LoginControl::Password);
    EXPECT_NE(view.authenType, "Login Error");
    EXPECT_FALSE(Exists(root + "Serialno_9903")) << "no site folder before the password is changed";
}

// The answer to GetAuthenInfo is kept for its login ID and site code, so going back and on again
// after a failure costs no second request.
TEST_F(LoginFlowTest, ReuseAfterALaterFailureSendsNoNewAuthenInfoRequest)
{
    Start();
    // Without the client file the sign-in itself succeeds and the failure comes later, when the
    // stored answer already exists.
    PrepareSite("9900", "5.6", false);
    SignInWith("demo"); // signed in, but no client in the site: Error
    EXPECT_EQ(view.authenType, "Login Error");
    EXPECT_EQ(view.authenInfo.rfind("Could not locate qxclient.exe in the folder: " + root + "Serialno_9900/bin/ ", 0),
              0u)
        << view.authenInfo;
    EXPECT_EQ(Posts("GetAuthenInfo").size(), 1u);
    form->ButtonNextClick(); // Back
    form->ButtonNextClick(); // same user and site: the stored info
    EXPECT_EQ(Posts("GetAuthenInfo").size(), 1u);
    EXPECT_EQ(view.authenType, "Orvalis - Basic Login");
    form->ButtonNextClick(); // Back? no: Continue signs in again
    form->FormKeyPress(TFormQXLogin::Key::Escape);
    // The trailing blank makes this a different site code, since the comparison does not trim. The
    // lookup count goes from 1 to 2 whatever the host answers.
    view.siteCode = "9900 ";
    form->ButtonNextClick(); // another site code: a new request
    EXPECT_EQ(Posts("GetAuthenInfo").size(), 2u);
}

// The serial number and the user identifier become folder names, so a value with a path separator,
// a value of ".." or an empty serial must stop the sign-in before a folder is made.
TEST_F(LoginFlowTest, HostValuesThatWouldLeaveTheInstallationAreRefused)
{
    struct Case {
        const char* scenarioExtra;
        // The user identifier is part of the path on a terminal server, so its two cases switch
        // this on.
        bool terminalServer;
        const char* message;
    } cases[] = {
        {"[Request Login]\nSerialNo=../evil\n", false,
         "The host sent a serial number that is not a valid folder name: ../evil"},
        {"[Request Login]\nSerialNo=a\\b\n", false,
         "The host sent a serial number that is not a valid folder name: a\\b"},
        {"[Request Login]\nSerialNo=\n", false, "The host sent a serial number that is not a valid folder name: "},
        {"[Request Login]\nUserID=..\n", true, "The host sent a user identifier that is not a valid folder name: .."},
        {"[Request Login]\nUserID=x/y\n", true, "The host sent a user identifier that is not a valid folder name: x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        terminalServer = c.terminalServer;
        // The added section changes the Login answer but not the lookup, so the password page
        // still appears and the refusal falls into the sign-in.
        Start(std::string(kScenario) + c.scenarioExtra);
        SignInWith("demo");
        ExpectError(c.message);
        // PrepareSite was not called, so a folder found here would come from the form. Serial
        // "../evil" would leave "Serialno_..", an empty one "Serialno_", and the user identifier
        // cases keep serial 9900.
        EXPECT_FALSE(Exists(root + "Serialno_9900")) << "nothing created";
        EXPECT_FALSE(Exists(root + "Serialno_..")) << "nothing created";
        EXPECT_FALSE(Exists(root + "Serialno_")) << "nothing created";
        TearDown();
        host.reset();
        std::filesystem::remove_all(root);
        view = FakeLoginView{};
    }
}

TEST_F(LoginFlowTest, ClientNameThatIsNoSiteFileIsRefused)
{
    // Taken from Serialno_1/bin/, the first name climbs two levels to bin/sh beside the site
    // folder; the second is an absolute path. Both have to be refused by name, before a file is
    // looked for.
    for (const char* name : {"../../bin/sh", "/bin/sh"}) {
        Start(std::string(kScenario) + "[User x 1]\nPassword=p\nSerialNo=1\nClientExe=" + name + "\n");
        view.loginID = "x";
        view.siteCode = "1";
        SignInWith("p");
        ExpectError(std::string("The host sent a workstation client name that is not a file of the site: ") + name);
        EXPECT_TRUE(processes->started.empty());
        TearDown();
        host.reset();
        std::filesystem::remove_all(root);
        view = FakeLoginView{};
    }
}

TEST_F(LoginFlowTest, HostValuesThatWouldChangeTheClientsSwitchesAreRefused)
{
    // The client's command line is split at blanks and honours double quotes.
    struct Case {
        // A slash is refused when it follows a blank, because the client would read a new switch
        // there. A double quote, a tab and the character 0x7f are refused wherever they stand.
        // "Smith/Jones  MD/" passes, as its slashes follow letters, and "/Doctor=x" passes, as its
        // slash comes straight after the equals sign.
        std::string field, value, refused; // refused: the name in the message, "" when passed on
    } cases[] = {
        {"Doctor", "Smith /HostURL=https://evil.example/ /PasswEnc=", "Doctor"},
        {"Doctor", "O\"Brien", "Doctor"},
        {"Doctor", "\"Smith", "Doctor"},
        {"Doctor", "Dr\tWho", "Doctor"},
        {"Doctor", "Dr\x7fWho", "Doctor"},
        {"DoctorOID", "oid-1 /Source=1", "DoctorOID"},
        {"UserID", "77 /NoPwCheck=FALSE", "UserID"},
        {"Doctor", "Dr Who Jr", ""},
        {"Doctor", "Smith/Jones  MD/", ""},
        {"Doctor", "/Doctor=x", ""},
        {"Doctor", "Mueller O'Brien Jr.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + "=" + c.value);
        admin = true; // the clock, too, stays as it is
        std::string user = "[User x 1]\nPassword=p\nSerialNo=1\n" + c.field + "=" + c.value + "\n";
        // The other two fields get a harmless value, so a refusal can be put down to the field
        // under test.
        for (const char* field : {"UserID", "Doctor", "DoctorOID"})
            if (c.field != field)
                user += std::string(field) + "=plain\n";
        Start(std::string(kScenario) + user);
        // The site is complete, so the host value is the one thing that can stop this sign-in.
        PrepareSite("1");
        view.loginID = "x";
        view.siteCode = "1";
        const std::string ads = root + "Serialno_1/bin/ads.ini";
        SignInWith("p");
        if (c.refused.empty()) {
            ASSERT_EQ(processes->started.size(), 1u) << view.authenInfo;
            const std::string& line = processes->started[0].second;
            // The " /" at the end shows that the value is passed on whole and that the next switch
            // still begins after it.
            EXPECT_NE(line.find(" /" + c.field + "=" + c.value + " /"), std::string::npos) << line;
        } else {
            ExpectError("The host sent a value that cannot be passed to the client: " + c.refused);
            EXPECT_TRUE(processes->started.empty());
            EXPECT_TRUE(processes->ended.empty());
            // The check comes before the clock, the running clients and ads.ini, so a refused
            // sign-in has changed nothing on the machine.
            EXPECT_TRUE(clock->setTimes.empty());
            EXPECT_FALSE(Exists(ads)) << "nothing installed";
            // Holds for the UserID and DoctorOID cases too, where Doctor is "plain": the session
            // takes over none of it when one value fails.
            EXPECT_EQ(form->Session().Doctor, "");
        }
        TearDown();
        host.reset();
        std::filesystem::remove_all(root);
        view = FakeLoginView{};
        // The clock belongs to the fixture and outlives TearDown, so a time set in one case would
        // be counted in the next.
        clock->setTimes.clear();
    }
}

TEST(ClientCommandLine, EveryValueOnItIsChecked)
{
    // Starts from a session that passes and lets the caller spoil one field. The result names the
    // refused switch, or is empty when the values can be passed on.
    const auto refused = [](auto set) {
        LoginSession s;
        // A blank inside the URL is accepted as long as no slash follows it.
        s.HostURL = "https://host.example/a b";
        s.AuthType = "BASIC";
        s.UserID = "77";
        s.LoginID = "demo";
        s.SiteCode = "9900";
        s.Doctor = "Dr Who";
        s.DoctorOID = "oid";
        set(s);
        return UnpassableClientValue(s);
    };
    EXPECT_EQ(refused([](LoginSession&) {}), "");
    EXPECT_EQ(refused([](LoginSession& s) { s.HostURL = "https://h/ /PasswEnc=x"; }), "HostURL");
    EXPECT_EQ(refused([](LoginSession& s) { s.AuthType = "AAD /HostURL=x"; }), "AuthType");
    EXPECT_EQ(refused([](LoginSession& s) { s.UserID = "7\"7"; }), "UserID");
    EXPECT_EQ(refused([](LoginSession& s) { s.LoginID = "demo\n/x"; }), "LoginID");
    // The name returned is that of the client's switch, SiteForUsers, and not that of the session
    // field.
    EXPECT_EQ(refused([](LoginSession& s) { s.SiteCode = "9900 /Doctor=x"; }), "SiteForUsers");
    EXPECT_EQ(refused([](LoginSession& s) { s.Doctor = "a\rb"; }), "Doctor");
    EXPECT_EQ(refused([](LoginSession& s) { s.DoctorOID = "\""; }), "DoctorOID");
    // Base64 contains no blank and no quote, so whatever the password holds cannot break the line.
    EXPECT_EQ(refused([](LoginSession& s) { s.Password = "pass \" /x"; }), "") << "the password goes encoded";
}

TEST_F(LoginFlowTest, TerminalServerSiteFolderIsPerUser)
{
    terminalServer = true;
    Start();
    // The per-user folder is the serial followed by the UserID the host sends, here 9900 and 77.
    PrepareSite("9900/77");
    SignInWith("demo");
    EXPECT_TRUE(Exists(root + "Serialno_9900/77/bin/ads.ini"));
    ASSERT_EQ(processes->started.size(), 1u);
    EXPECT_EQ(processes->started[0].first, root + "Serialno_9900/77/bin/qxclient.exe");
}

TEST_F(LoginFlowTest, BadInputEndsInTheErrorStateAndLeavesNothingHalfWritten)
{
    struct Case {
        const char* name;
        std::string scenarioExtra;
        // Runs after Start, when the root folder and the view's host entries exist. An empty
        // function means there is nothing to prepare.
        std::function<void(LoginFlowTest&)> prepare;
        // Searched for anywhere in the message, despite the name. The empty text of the garbage
        // case matches whatever is shown, so there just the Error state and a message that is not
        // empty are required.
        std::string messageStart;
    } cases[] = {
        {"site folder blocked by a file", "",
         [](LoginFlowTest& t) {
             std::filesystem::remove_all(t.root + "Serialno_9900");
             // A plain file takes the name of the site folder, so the folder cannot be created.
             WriteFile(t.root + "Serialno_9900", "a file, not a folder");
         },
         "Unable to create directory: "},
        {"entry that is not a URL", "", [](LoginFlowTest& t) { t.view.hosts = {"not a url"}; },
         "Unsupported address: not a url/ovwebsvc/"},
        {"unreachable host", "", [](LoginFlowTest& t) { t.view.hosts = {"https://127.0.0.1:1"}; }, "Failed to connect"},
        {"garbage answer", "[Request GetAuthenInfo]\nBody=garbage\n", nullptr, ""},
        {"error flag without a message", "[Request Login]\nErrorWithoutMessage=1\n", nullptr,
         "The host refused the sign-in without giving a reason."},
        {"no ads.ini", "[Request Login]\nFiles=\n", nullptr, "No ADS.INI file was downloaded from the host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(std::string(kScenario) + c.scenarioExtra);
        if (c.prepare)
            c.prepare(*this);
        form->ButtonNextClick();
        // Some cases already fail in the lookup and never show the password page. A second click
        // there would go back and hide the error.
        if (view.authenType == "Orvalis - Basic Login") {
            view.password = "demo";
            form->ButtonNextClick();
        }
        EXPECT_EQ(view.authenType, "Login Error");
        EXPECT_EQ(view.nextCaption, "Back");
        EXPECT_FALSE(view.authenInfo.empty());
        EXPECT_NE(view.authenInfo.find(c.messageStart), std::string::npos) << view.authenInfo;
        EXPECT_FALSE(Exists(root + "Serialno_9900/bin/ads.ini"));
        // ads.ini passes through the runtime folder in clear, so a failure must not leave it
        // behind there.
        EXPECT_FALSE(Exists(runtime + "/ads.ini")) << "no clear working copy";
        EXPECT_TRUE(processes->started.empty());
        TearDown();
        host.reset();
        std::filesystem::remove_all(root);
        view = FakeLoginView{};
    }
}

TEST_F(LoginFlowTest, MessageThatIsNoErrorDoesNotStopTheSignIn)
{
    // The host sends a text without an error flag. The flag decides, not the text; the opposite
    // case, a flag without a text, is among the bad inputs above.
    Start(std::string(kScenario) + "[Request Login]\nMessage=Welcome back\n");
    PrepareSite();
    SignInWith("demo");
    EXPECT_EQ(processes->started.size(), 1u);
}

TEST_F(LoginFlowTest, ValidationMessagesComeBeforeAnyRequest)
{
    Start();
    form->ButtonNextClick(); // the password page
    // The selection is taken away after the lookup, so the sign-in has to check the host again by
    // itself.
    view.hostIndex = -1;
    form->ButtonNextClick();
    ExpectError("Please enter or select a Host URL");
    EXPECT_EQ(view.focus, LoginControl::ButtonNext) << "Return goes back to the field";
    form->ButtonNextClick(); // Back
    form->ButtonNextClick(); // no host: nothing to ask
    ExpectError("Please enter or select a Host URL");
    // Still the one request of the first click: the second lookup failed its check before it asked
    // the host.
    EXPECT_EQ(Posts("GetAuthenInfo").size(), 1u);
    form->ButtonNextClick(); // Back
    view.hostIndex = 0;
    form->ButtonNextClick();
    ASSERT_EQ(view.authenType, "Orvalis - Basic Login");
    // Cleared on the password page, so the missing login ID is found by the sign-in and not by the
    // lookup.
    view.loginID.clear();
    form->ButtonNextClick();
    ExpectError("Please enter your Login ID");
    EXPECT_EQ(view.focus, LoginControl::ButtonNext);
    EXPECT_TRUE(Posts("Login").empty());
}

// A key released in the password box normally sets the button by the password's length. In the
// Error state that must not turn Back into Continue, or the next click would sign in instead of
// going back.
TEST_F(LoginFlowTest, TypingInThePasswordBoxAfterAnErrorKeepsBack)
{
    Start();
    form->ButtonNextClick(); // the password page
    view.loginID.clear();
    view.password = "abc";
    form->ButtonNextClick();
    ExpectError("Please enter your Login ID");
    // Enter is included because the key that started a sign-in is released after the error is
    // already showing.
    for (auto key : {TFormQXLogin::Key::Other, TFormQXLogin::Key::Enter}) {
        view.password += "d";
        form->EditPasswordKeyUp(key);
        EXPECT_EQ(view.nextCaption, "Back");
        EXPECT_TRUE(view.nextEnabled);
    }
    form->ButtonNextClick(); // still goes back
    EXPECT_EQ(view.page, LoginPage::First);
    EXPECT_TRUE(Posts("Login").empty());
}

TEST_F(LoginFlowTest, DueUpdateWithoutInstallerIsAnErrorNeverSkipped)
{
    Start();
    // 5.5 in version.ini against 5.6 from the host makes the update due, and installer is left
    // empty. The form has to stop here instead of starting an outdated client.
    PrepareSite("9900", "5.5");
    SignInWith("demo");
    ExpectError("This site needs an update to version 5.6 build 2306, but this version of qxlogin cannot install "
                "updates yet. Please ask your administrator.");
    EXPECT_TRUE(processes->started.empty());
}

TEST_F(LoginFlowTest, DueUpdateRunsTheInstallerWithTheSessionValues)
{
    std::vector<update::RunInputs> runs;
    bool result = true;
    // Returns a plain bool, which converts to an InstallOutcome without a cause. result is
    // captured by reference, so the second half can change it although Start copies the function.
    installer = [&](const update::RunInputs& r) {
        runs.push_back(r);
        return result;
    };
    // The branding request names the host's user identifier.
    const std::string scenario =
        std::string(kScenario) + "[User 77 9900]\nPassword=demo\n[Request GetMtsoBranding]\nFiles=branding.txt\n";
    Start(scenario, {{"branding.txt", "logo"}});
    PrepareSite();
    view.forceChecks = true; // due although version.ini matches
    SignInWith("demo");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].version, "5.6");
    EXPECT_EQ(runs[0].build, "2306");
    // The installer's root is the site folder, not the root of the installation; the shared
    // program folder is passed separately.
    EXPECT_EQ(runs[0].folders.root, root + "Serialno_9900/");
    EXPECT_EQ(runs[0].folders.common, programFolder);
    EXPECT_EQ(runs[0].hostURL, host->BaseURL() + "/updates");
    // Built from the update address, the version and the build, in this order and with a slash at
    // the end.
    EXPECT_EQ(runs[0].DownloadURL(), host->BaseURL() + "/updates/5.6/2306/");
    EXPECT_EQ(runs[0].installType, "HOME");
    EXPECT_FALSE(runs[0].dataFolder.empty());
    EXPECT_FALSE(runs[0].backupName.empty()); // completed before it is handed on
    EXPECT_EQ(ReadFile(root + "Serialno_9900/bin/branding.txt"), "logo");
    // The branding request carries the password in its request form, encoded once more.
    const auto branding = Posts("GetMtsoBranding");
    ASSERT_EQ(branding.size(), 1u);
    EXPECT_EQ(XMLReadString("password", branding[0].body, ""), HexEncode(ScrambleText(RequestPasswordForm("demo"))));
    // Hidden once and shown once: the window must not stay hidden after the installer has
    // returned.
    EXPECT_EQ(view.hides, 1);
    EXPECT_EQ(view.shows, 1);
    EXPECT_EQ(processes->started.size(), 1u);

    result = false;
    // The form has to go before the view is replaced. With result now false, the same sign-in must
    // end in the general message.
    form = nullptr;
    TearDown();
    host.reset();
    view = FakeLoginView{};
    Start(scenario, {{"branding.txt", "logo"}});
    PrepareSite();
    view.forceChecks = true;
    SignInWith("demo");
    ExpectError("Unable to download updates. Try again later.");
}

// A failed update names a cause the user can act on.
TEST_F(LoginFlowTest, FailedUpdateNamesAFullDiskOrACancel)
{
    InstallOutcome outcome(false);
    // Gives back outcome through a reference, so the loop can change the cause without a new
    // function.
    installer = [&](const update::RunInputs&) { return outcome; };
    const std::string scenario = std::string(kScenario) + "[User 77 9900]\nPassword=demo\n";
    struct Case {
        ErrorKind kind;
        int code;
        std::string shown;
    };
    // The disk text depends on the code and not just on the kind: ENOSPC gives it, while EACCES of
    // the same kind falls back to the general text, as a network failure does.
    for (const Case& c : {Case{ErrorKind::FileSystem, ENOSPC,
                               "Unable to download updates: not enough disk space in %ROOT%Serialno_9900."},
                          Case{ErrorKind::Cancelled, 0, "Unable to download updates: cancelled."},
                          Case{ErrorKind::FileSystem, EACCES, "Unable to download updates. Try again later."},
                          Case{ErrorKind::Network, 0, "Unable to download updates. Try again later."}}) {
        SCOPED_TRACE(c.shown);
        outcome.kind = c.kind;
        outcome.code = c.code;
        Start(scenario);
        PrepareSite();
        view.forceChecks = true;
        SignInWith("demo");
        std::string shown = c.shown;
        // The root folder is known after Start and not yet when the table is built, so a
        // 6-character marker holds its place.
        if (const auto at = shown.find("%ROOT%"); at != std::string::npos)
            shown.replace(at, 6, root);
        ExpectError(shown);
        EXPECT_TRUE(processes->started.empty());
        form = nullptr;
        TearDown();
        host.reset();
        view = FakeLoginView{};
    }
}

// Even when version.ini matches the host, an unfinished run can make the update due. Without a
// record of the last run, a leftover file named by the saved manifest is the sign. With a record,
// its outcome decides: Incomplete, Running and Failed run the installer again, Problems and OK do
// not.
TEST_F(LoginFlowTest, AnInterruptedOrIncompleteRunMakesTheUpdateDue)
{
    int runs = 0;
    installer = [&](const update::RunInputs&) {
        ++runs;
        return true;
    };
    const std::string scenario = std::string(kScenario) + "[User 77 9900]\nPassword=demo\n";
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // in the updates folder
        int expectedRuns;
    };
    // The manifest writes FORMS.DAT and the file on disk is forms.dat, so the match must not
    // depend on case.
    const std::string manifest = "FORMS.DAT;%DEST_ROOT%\\bin\\;1;4;N;N;Y;N;N;Y;;;0;N\r\n";
    for (const Case& c :
         {Case{"a file the saved manifest names", {{"tnfiles.lst", manifest}, {"forms.dat", "data"}}, 1},
          Case{"only the saved manifest", {{"tnfiles.lst", manifest}}, 0},
          Case{"a file no manifest names", {{"tnfiles.lst", manifest}, {"other.dat", "x"}}, 0},
          Case{"no saved manifest", {{"forms.dat", "data"}}, 0},
          // With a record of the last run, the record decides.
          Case{"a file left by a permanent refusal",
               {{"tnfiles.lst", manifest}, {"forms.dat", "data"}, {"record", "Problems"}},
               0},
          Case{"a run that left a file in use", {{"tnfiles.lst", manifest}, {"record", "Incomplete"}}, 1},
          Case{"a run that never ended", {{"record", "Running"}}, 1},
          Case{"a run that failed", {{"record", "Failed"}}, 1},
          Case{"a run that went well", {{"tnfiles.lst", manifest}, {"forms.dat", "data"}, {"record", "OK"}}, 0}}) {
        Start(scenario);
        PrepareSite(); // version.ini matches the host
        const std::string updates = root + "Serialno_9900/bin/updates/";
        std::filesystem::create_directories(updates);
        for (const auto& [name, content] : c.files) {
            // "record" is no file of the updates folder. Its content becomes the Outcome in
            // qxlastrun.ini, which lies in the backup folder.
            if (name == "record") {
                std::filesystem::create_directories(root + "Serialno_9900/bin/backup/");
                WriteFile(root + "Serialno_9900/bin/backup/qxlastrun.ini",
                          "[LastRun]\nKind=update\nOutcome=" + content + "\n");
                continue;
            }
            WriteFile(updates + name, content);
        }
        runs = 0;
        SignInWith("demo");
        EXPECT_EQ(runs, c.expectedRuns) << c.what;
        // The client starts in each case, whether or not an update ran before it.
        EXPECT_EQ(processes->started.size(), 1u) << c.what;
        form = nullptr;
        TearDown();
        host.reset();
        view = FakeLoginView{};
        // A record or manifest left behind would decide the next case.
        std::filesystem::remove_all(root + "Serialno_9900");
    }
}

TEST_F(LoginFlowTest, ClientStartFailureReportsTheCode)
{
    Start();
    PrepareSite();
    // The code the launcher returns is repeated in the message, so the user can pass it on.
    processes->startCode = 2;
    SignInWith("demo");
    ExpectError("Error launching qxclient.exe. Errorcode= 2");
}

TEST_F(LoginFlowTest, NextDuringARunningStepIsIgnoredAndEscapeInterruptsIt)
{
    // The host holds its Login answer back, so the form is still waiting when the hook below runs.
    Start(std::string(kScenario) + "[Request Login]\nDelay=2\n");
    PrepareSite();
    form->ButtonNextClick();
    view.password = "demo";
    bool again = false, closed = false;
    ui->onProcessEvents = [&] {
        // The flag is set before the click, so a hook called again from inside that click does not
        // repeat it.
        if (!again) {
            again = true;
            form->ButtonNextClick(); // the button again, and Enter in the box
            form->KeyPress(LoginControl::Password, TFormQXLogin::Key::Enter, U'\r');
            EXPECT_TRUE(form->Busy());
        }
        // Waits until the host has recorded the Login request, so that the close falls into the
        // middle of the exchange.
        if (!closed && Posts("Login").size() == 1) { // the host holds the answer back
            closed = true;
            EXPECT_FALSE(form->FormCloseQuery()) << "a close waits for the step";
        }
    };
    form->ButtonNextClick();
    // The hook refers to local variables of this test and is removed before they go.
    ui->onProcessEvents = nullptr;
    EXPECT_TRUE(closed);
    EXPECT_EQ(Posts("Login").size(), 1u) << "one sign-in at a time";
    ExpectErrorContaining("The transfer was interrupted by the user");
    // FormCloseQuery refused the close at the time, but the wish is kept and carried out when the
    // interrupted step has ended.
    EXPECT_EQ(view.closeRequests, 1) << "the close asked for during the step";
    EXPECT_TRUE(processes->started.empty());
}

TEST_F(LoginFlowTest, EscapeDuringAnExchangeInterruptsItWithoutLeavingThePage)
{
    Start(std::string(kScenario) + "[Request GetAuthenInfo]\nDelay=2\n");
    // Escape arrives at each processing of events, so it hits the delayed lookup. During a step it
    // stops the transfer; it neither goes back nor closes the window.
    ui->onProcessEvents = [&] { form->FormKeyPress(TFormQXLogin::Key::Escape); };
    form->ButtonNextClick();
    ui->onProcessEvents = nullptr;
    ExpectErrorContaining("The transfer was interrupted by the user");
    EXPECT_EQ(view.page, LoginPage::Second);
    EXPECT_EQ(view.closeRequests, 0);
}

TEST_F(LoginFlowTest, KeysMoveTheFocusAndEnterActsByTag)
{
    Start();
    using K = TFormQXLogin::Key;
    struct Case {
        LoginControl from;
        K key;
        LoginControl to;
    } moves[] = {
        {LoginControl::HostList, K::Down, LoginControl::LoginID},
        {LoginControl::LoginID, K::Down, LoginControl::SiteCode},
        {LoginControl::SiteCode, K::Down, LoginControl::HostList},
        {LoginControl::HostList, K::Up, LoginControl::SiteCode},
        {LoginControl::SiteCode, K::Up, LoginControl::LoginID},
        {LoginControl::LoginID, K::Up, LoginControl::HostList},
    };
    for (const auto& m : moves) {
        // Cleared first, so that the focus of the move before cannot pass for this one.
        view.focus.reset();
        EXPECT_TRUE(form->KeyDown(m.from, m.key));
        EXPECT_EQ(view.focus, m.to);
        EXPECT_EQ(view.hostIndex, 0) << "arrows never change the host";
    }
    view.focus.reset();
    // The password box swallows the arrow but moves nowhere: true means that the key is dealt
    // with, not that the focus changed.
    EXPECT_TRUE(form->KeyDown(LoginControl::Password, K::Down));
    EXPECT_FALSE(view.focus.has_value());
    EXPECT_FALSE(form->KeyDown(LoginControl::LoginID, K::Other));

    // Enter moves on from the login ID, does nothing in the host list and acts as Next in the site
    // code, the last box before the lookup.
    EXPECT_TRUE(form->KeyPress(LoginControl::LoginID, K::Enter, U'\r'));
    EXPECT_EQ(view.focus, LoginControl::SiteCode);
    EXPECT_TRUE(form->KeyPress(LoginControl::HostList, K::Enter, U'\r'));
    EXPECT_EQ(view.page, LoginPage::First);
    // false lets the character through to the edit box.
    EXPECT_FALSE(form->KeyPress(LoginControl::LoginID, K::Other, U'x'));
    EXPECT_TRUE(form->KeyPress(LoginControl::SiteCode, K::Enter, U'\r'));
    EXPECT_EQ(view.page, LoginPage::Second);
    EXPECT_EQ(view.authenType, "Orvalis - Basic Login");
}

TEST_F(LoginFlowTest, TypeAheadSelectsByTheCharacterAfterTheLastSlash)
{
    Start();
    view.hosts = {"https://x/alpha", "https://x/beta", "https://x/atlas"};
    view.hostIndex = 0;
    // The search begins behind the current entry. From alpha at 0 the letter a therefore finds
    // atlas at 2, and the next one wraps round to 0; upper and lower case count the same.
    EXPECT_TRUE(form->KeyPress(LoginControl::HostList, TFormQXLogin::Key::Other, U'a'));
    EXPECT_EQ(view.hostIndex, 2);
    form->KeyPress(LoginControl::HostList, TFormQXLogin::Key::Other, U'A');
    EXPECT_EQ(view.hostIndex, 0);
    form->KeyPress(LoginControl::HostList, TFormQXLogin::Key::Other, U'b');
    EXPECT_EQ(view.hostIndex, 1);
    form->KeyPress(LoginControl::HostList, TFormQXLogin::Key::Other, U'z');
    // A letter without a match clears the selection instead of keeping the old one.
    EXPECT_EQ(view.hostIndex, -1);
    EXPECT_EQ(view.page, LoginPage::First) << "the typed key acts as Enter, which does nothing there";

    // The first entry has nothing after its last slash and the next two are blank, so h finds none
    // of them although the URL begins with it. "plain" has no slash and is matched by its first
    // letter.
    view.hosts = {"https://x/", "", "  ", "plain"};
    form->SelectLine(U'h');
    EXPECT_EQ(view.hostIndex, -1);
    form->SelectLine(U'P');
    EXPECT_EQ(view.hostIndex, 3);
    form->KeyPress(LoginControl::HostList, TFormQXLogin::Key::Other, U'!'); // below ")": no type-ahead
    // Had "!" been searched for, the missing match would have set -1.
    EXPECT_EQ(view.hostIndex, 3);
}

TEST_F(LoginFlowTest, HostListEditorReplacesTheListAndSelectsTheFirst)
{
    Start();
    // Blank lines and outer spaces are kept here, so the list reaches the window just as the
    // editor returned it.
    view.editorResult = std::vector<std::string>{"https://one", "", " https://two "};
    form->ButtonEditClick();
    ASSERT_EQ(view.editorCalls.size(), 1u);
    EXPECT_EQ(view.editorCalls[0], std::vector<std::string>{host->BaseURL() + ";extra"});
    EXPECT_EQ(view.hosts, (std::vector<std::string>{"https://one", "", " https://two "}));
    // The fake view drops the selection when its list is replaced, so 0 proves that the form
    // selected the first entry itself.
    EXPECT_EQ(view.hostIndex, 0);
    EXPECT_EQ(view.focus, LoginControl::LoginID);

    // An empty answer is a real one and clears the list, unlike a cancelled editor further down,
    // which changes nothing.
    view.editorResult = std::vector<std::string>{};
    form->ButtonEditClick();
    EXPECT_TRUE(view.hosts.empty());
    EXPECT_EQ(view.hostIndex, -1);

    view.hosts = {"https://kept"};
    view.editorResult.reset(); // cancelled
    form->ButtonEditClick();
    EXPECT_EQ(view.hosts, std::vector<std::string>{"https://kept"});
}

TEST_F(LoginFlowTest, StoredPasswordPrefillsAndEnablesNextAboveTwoCharacters)
{
    // Prefilling needs more than two characters to enable the button, so "ab" leaves it disabled
    // and "abc" enables it.
    for (const auto& [stored, enabled] : std::vector<std::pair<std::string, bool>>{{"ab", false}, {"abc", true}}) {
        Start();
        form->Session().StoredPassword = stored;
        form->ButtonNextClick();
        EXPECT_EQ(view.password, stored);
        EXPECT_EQ(view.nextEnabled, enabled) << stored;
        // The rule for typing is milder than the one for prefilling: after a released key the two
        // characters of "ab" are enough.
        form->EditPasswordKeyUp(TFormQXLogin::Key::Other); // any key released: the length rule
        EXPECT_TRUE(view.nextEnabled);
        EXPECT_TRUE(form->EditPasswordKeyUp(TFormQXLogin::Key::Up));
        TearDown();
        host.reset();
        std::filesystem::remove_all(root);
        view = FakeLoginView{};
    }
}

TEST_F(LoginFlowTest, HoverColours)
{
    // Face and text change together, and leaving the button has to bring back the resting pair.
    Start();
    form->ButtonNextMouseEnter();
    EXPECT_EQ(view.nextFace, 0x208FFFu);
    EXPECT_EQ(view.nextText, 0xFFFFFFu);
    form->ButtonNextMouseLeave();
    EXPECT_EQ(view.nextFace, 0x3E9EFFu);
    EXPECT_EQ(view.nextText, 0xF0F0F0u);
}

TEST(LoginStart, OutsideACommonFolderShowsTheErrorAndSavesNothing)
{
    ScopedUI ui;
    TempDir dir;
    FakeLoginView view;
    LoginServices services;
    TFormQXLogin form(view, std::move(services));
    LoginStartOptions options;
    // The folder is named bin, so the form cannot tell where the installation begins and refuses
    // to start. The message shows the path without its final slash.
    options.programFolder = dir / "bin/";
    options.dataFolder = dir / "data/";
    ::mkdir((dir / "bin").c_str(), 0755);
    EXPECT_FALSE(form.FormCreate(options));
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].text, "qxlogin was not started from a folder named COMMON: " + dir / "bin");
    EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Error);
    EXPECT_EQ(ui->beeps, 1);
    // Closing after a failed start must not write settings into a folder that is not the
    // program's.
    form.FormClose();
    EXPECT_FALSE(Exists(dir / "bin/qxlogin.ini"));
}

TEST(LoginStart, SettingsFillTheWindowAndFocusGoesToTheUsername)
{
    ScopedUI ui;
    TempDir dir;
    platform::SetDeployment(DemoDeployment());
    ::mkdir((dir / "COMMON").c_str(), 0755);
    // File, section and key names differ in case from what the program writes, and it has to find
    // them all the same.
    WriteFile(dir / "COMMON/QXLOGIN.INI", "[main]\r\nrememberme=1\r\nuser=anna\r\nsitecode=12\r\nnumitems=2\r\n"
                                          "selection=https://b\r\n[items]\r\n1=https://a\r\n2=https://b\r\n");
    FakeLoginView view;
    TFormQXLogin form(view, LoginServices{});
    LoginStartOptions options;
    options.programFolder = dir / "COMMON/";
    options.dataFolder = dir / "data/";
    ASSERT_TRUE(form.FormCreate(options));
    // The root is the folder above COMMON.
    EXPECT_EQ(form.Session().RootFolder, dir.Path());
    EXPECT_TRUE(form.Session().SettingsFileFound);
    EXPECT_EQ(view.loginID, "anna");
    EXPECT_EQ(view.siteCode, "12");
    EXPECT_TRUE(view.rememberMe);
    EXPECT_EQ(view.hostIndex, 1);
    EXPECT_EQ(view.nextCaption, "Next");
    EXPECT_FALSE(view.passwordVisible);
    form.FormShow();
    EXPECT_EQ(view.focus, LoginControl::LoginID);
    form.FormClose(); // written into the file that exists, whatever its case
    EXPECT_FALSE(Exists(dir / "COMMON/qxlogin.ini"));
    EXPECT_EQ(platform::ReadProfileString(dir / "COMMON/QXLOGIN.INI", "Main", "user", ""), "anna");
}

TEST(EncodePassword, Base64OfTheScrambledForm)
{
    platform::SetDeployment(DemoDeployment());
    EXPECT_EQ(EncodePassword(""), StrToBase64(""));
    EXPECT_EQ(EncodePassword("demo"), StrToBase64(ScrambleText("demo")));
    // Host code page bytes, so the client sees what the Windows program sent.
    EXPECT_EQ(EncodePassword("\xC3\xA9"), StrToBase64(ScrambleText("\xE9")));
}

TEST(LoginStart, LangOptionSelectsTheLanguageWhateverTheLocale)
{
    ScopedUI ui;
    TempDir dir;
    ::mkdir((dir / "COMMON").c_str(), 0755);
    const char* old = std::getenv("LANG");
    // Copied into a string before the variable is changed, because the pointer from getenv need
    // not stay valid after setenv.
    const std::optional<std::string> oldLang = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LANG", "C", 1);
    SetCommandLineArgs(std::vector<std::string>{"/Lang=de"});
    FakeLoginView view;
    TFormQXLogin form(view, LoginServices{});
    LoginStartOptions options;
    options.programFolder = dir / "COMMON/";
    options.dataFolder = dir / "data/";
    ASSERT_TRUE(form.FormCreate(options));
    EXPECT_EQ(form.Session().LangOption, "de");
    EXPECT_EQ(Language(), "de");
    // The arguments and the language hold for the whole process, so they are put back for the
    // tests that follow.
    SetCommandLineArgs(std::vector<std::string>{});
    SetLanguage("C");
    if (oldLang)
        ::setenv("LANG", oldLang->c_str(), 1);
    else
        ::unsetenv("LANG");
}

TEST_F(LoginFlowTest, ConnectionFailuresSayWhatToCheckInFrontOfTheTechnicalText)
{
    Start();
    const std::string closed = "https://127.0.0.1:" + std::to_string(ClosedPort());
    // Certificates from another authority: the host's own certificate cannot be verified against
    // them, though the file itself is readable.
    const auto other = devhost::MakeTestCertificates(dir / "other-ca");
    struct Case {
        // lead is the advice for the user and technical the text behind it. An empty lead means
        // that the technical text has to come first, since it already names the setting to check.
        std::string hostEntry, bundle, lead, technical;
    } cases[] = {
        {host->BaseURL(), other.certFile,
         "The secure connection to " + host->BaseURL() +
             " failed: its certificate is not trusted here. Check the CABundle setting in deployment.ini.\r\n",
         "SendRequest Failed. Error=SSL certificate problem"},
        {closed + ";x", host->CaFile(),
         "The host " + closed + " cannot be reached. Check the host URL and the network connection.\r\n",
         "SendRequest Failed. Error=Failed to connect to 127.0.0.1"},
        {"intranet", host->CaFile(), "\"intranet\" is not a host URL: it must begin with https://.\r\n",
         "SendRequest Failed. Error=Unsupported address: intranet/ovwebsvc/qxwebsvr.dll/request"},
        // A bundle the user may not read is named as such, not as a host that is not trusted.
        {host->BaseURL(), dir / "missing-ca.pem", "",
         "SendRequest Failed. Error=The CABundle file " + dir / "missing-ca.pem" +
             " cannot be read (No such file or directory). Check the CABundle setting in deployment.ini."},
    };
    for (const Case& c : cases) {
        settings.Set("CABundle", c.bundle);
        // The deployment is set again after the form was created, so the form has to use the
        // current bundle for each exchange.
        platform::SetDeployment(settings);
        view.hosts = {c.hostEntry};
        view.hostIndex = 0;
        form->ButtonNextClick();
        ExpectErrorContaining(c.technical);
        // Compares from position 0, so the advice must stand directly in front of the technical
        // text. What follows may differ between library builds and is not checked.
        EXPECT_EQ(view.authenInfo.rfind(c.lead + c.technical, 0), 0u) << view.authenInfo;
        form->ButtonNextClick(); // Back
    }
    // The stop the user asked for is told as it always was.
    settings.Set("CABundle", host->CaFile());
    platform::SetDeployment(settings);
    view.hosts = {host->BaseURL()};
    ui->onProcessEvents = [&] { form->FormKeyPress(TFormQXLogin::Key::Escape); };
    form->ButtonNextClick();
    ui->onProcessEvents = nullptr;
    EXPECT_EQ(view.authenInfo.rfind("SendRequest Failed. Error=The transfer was interrupted by the user", 0), 0u)
        << view.authenInfo;
}
