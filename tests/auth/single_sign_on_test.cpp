// Single sign-on end to end: the real component library, loaded from a
// program folder of the test, against the test host's identity provider, with
// a test browser that follows the redirect over loopback.
#include "auth/oauth_session.h"
#include "auth/single_sign_on.h"
#include "auth/sso/authentication_component.h"
#include "platform/error.h"
#include "support/host_fixture.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qx::test {
namespace {

using ::testing::HasSubstr;

const char kTenant[] = "7f3c1d2e-0000-4000-8000-00000000cafe";
const char kUser[] = "sso@demo.example";
const char kObjectID[] = "5d1f0000-0000-4000-8000-000000000001";

// Builds the host's scenario with one section for each pair of tenant and application, so that a
// test picks the provider's behaviour by the application identifier alone. For the fault "nonce"
// the loop writes a section for app-nonce with "Fault=nonce".
std::string Scenario()
{
    std::string s =
        "[SignOn " + std::string(kTenant) + " app-ok]\nUser=" + kUser + "\nName=Sam Sso\nObjectID=" + kObjectID + "\n";
    // No User and no ObjectID, which forces the fallbacks for user name and user ID.
    s += "[SignOn " + std::string(kTenant) + " app-nameonly]\nName=Sam Sso\n";
    s += "[SignOn " + std::string(kTenant) + " app-deny]\nDeny=1\n";
    for (const char* fault : {"signature", "audience", "expired", "notyet", "nonce", "state", "issuer"})
        s += "[SignOn " + std::string(kTenant) + " app-" + fault + "]\nUser=" + kUser + "\nFault=" + fault + "\n";
    return s;
}

std::set<std::string> Listing(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        names.insert(e.path().string());
    return names;
}

// The user-interface thread's queue: the component's thread posts, the test drains.
class UiQueue {
public:
    // The returned function holds a pointer to this queue, so the queue must outlive whoever posts
    // through it. It may be called from another thread, and the mutex guards the vector.
    PostToUiThread Poster()
    {
        return [this](std::function<void()> f) {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(f));
        };
    }
    void RunPending()
    {
        // Takes the whole queue under the lock but runs it after releasing: a callback may then
        // post again without deadlock, even while another one waits for seconds. What is posted
        // meanwhile stays for the next call.
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(queue_);
        }
        for (auto& f : work)
            f();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> queue_;
};

// Gives each test its own program folder with the component library and its settings, and
// announces the test browser and a private runtime folder through environment variables. SignIn
// runs one attempt to its end; tests rewrite the settings or set QX_TEST_BROWSER_MODE beforehand
// to provoke a failure.
class SsoTest : public HostTest {
protected:
    void SetUp() override
    {
        StartHost(Scenario());
        program = dir / "program/";
        std::filesystem::create_directories(program);
        std::filesystem::copy_file(QX_AUTH_COMPONENT, program + QXAUTH_LIBRARY_NAME);
        // 300 seconds is longer than the 60 that SignIn waits, so the component's own limit plays
        // no part unless a test shortens it.
        WriteComponentSettings(300);
        ::setenv("BROWSER", QX_TEST_BROWSER, 1);
        ::setenv("QX_TEST_BROWSER_CA", host->CaFile().c_str(), 1);
        ::setenv("QX_TEST_BROWSER_LOG", (dir / "browser.log").c_str(), 1);
        ::unsetenv("QX_TEST_BROWSER_MODE");
        // Mode 0700 and empty, so a test can tell exactly what the sign-in puts there and leaves
        // behind.
        runtime = dir / "runtime";
        ::mkdir(runtime.c_str(), 0700);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR"))
            oldRuntime = old;
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override
    {
        for (const char* v : {"BROWSER", "QX_TEST_BROWSER_CA", "QX_TEST_BROWSER_LOG", "QX_TEST_BROWSER_MODE"})
            ::unsetenv(v);
        if (oldRuntime)
            ::setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        HostTest::TearDown();
    }
    // One line of the test browser's log: "argv", "page" or "address".
    std::string Logged(const std::string& what)
    {
        // Finds the first entry with that label. The 2 skips the colon and blank after it, so
        // "page: file0600" yields "file0600"; without a closing line break, substr stops at the
        // end of the log.
        const std::string log = ReadFile(dir / "browser.log");
        const auto at = log.find(what + ": ");
        if (at == std::string::npos)
            return "(not logged)";
        const auto end = log.find('\n', at);
        return log.substr(at + what.size() + 2, end - at - what.size() - 2);
    }
    void WriteComponentSettings(int timeoutSeconds, const std::string& authority = "")
    {
        // An empty authority means the test host's own. The file may be rewritten after a session
        // exists: one test does so after SetAuthType and expects Authorize to use the new address.
        WriteFile(program + "deployment.ini",
                  "[Deployment]\nAuthorityURL=" + (authority.empty() ? host->BaseURL() + "/sso/" : authority) +
                      "\nCABundle=" + host->CaFile() + "\nSignInTimeout=" + std::to_string(timeoutSeconds) + "\n");
    }

    // The four calls of one attempt, then the result as the user-interface thread gets it.
    AuthorizationResult SignIn(const std::string& app, const std::string& tenant = kTenant)
    {
        // Without a poster function the session has no way to reach a user-interface thread, so
        // the loop below fetches the result with DeliverPending.
        TOAuthSession session(program, nullptr);
        std::optional<AuthorizationResult> got;
        session.OnAuthorizationInvoked = [&](TOAuthSession& sender, const AuthorizationResult& r) {
            EXPECT_EQ(&sender, &session);
            got = r;
        };
        session.SetAuthType("AAD");
        session.SetTokenRefresh(true);
        session.SetOwnerWindow(0);
        session.Authorize(tenant, app);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // DeliverPending returns true once it has handed a result to the handler above; until then
        // the loop polls every 20 ms, for 60 seconds at most.
        while (!session.DeliverPending() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Marks the test as failed but still returns an empty result, so that the caller's checks
        // run instead of reading an empty optional.
        if (!got)
            ADD_FAILURE() << "no result within 60 seconds";
        return got.value_or(AuthorizationResult{});
    }

    std::string program, runtime;
    std::optional<std::string> oldRuntime;
};

TEST_F(SsoTest, SignsInWithThePkceCodeFlowAndReportsTheIdentity)
{
    const auto before = Listing(dir.Path());
    const auto r = SignIn("app-ok");
    ASSERT_TRUE(r.Authorized) << r.Message;
    EXPECT_EQ(r.UserName, kUser);
    EXPECT_EQ(r.UserID, kObjectID);
    EXPECT_EQ(r.TenantID, kTenant);
    EXPECT_EQ(r.ClientID, "app-ok");
    EXPECT_TRUE(std::regex_match(r.TokenExpiry, std::regex(R"(\d\d/\d\d/\d{4}( \d\d:\d\d:\d\d)?)"))) << r.TokenExpiry;

    // The browser's page led to the authorize address with a S256 challenge and a loopback redirect.
    const std::string opened = Logged("address");
    EXPECT_THAT(opened, HasSubstr(host->BaseURL() + "/sso/" + kTenant + "/oauth2/v2.0/authorize?client_id=app-ok&"));
    EXPECT_THAT(opened, HasSubstr("code_challenge_method=S256"));
    EXPECT_THAT(opened, HasSubstr("redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    // PKCE sends just the hash in this address; the verifier belongs to the later token request,
    // and putting it here would defeat the scheme.
    EXPECT_THAT(opened, ::testing::Not(HasSubstr("code_verifier")));
    // Nothing written: only the browser's own log is new (the page is gone).
    auto after = Listing(dir.Path());
    after.erase(dir / "browser.log");
    EXPECT_EQ(after, before);
}

TEST_F(SsoTest, TheBrowsersCommandLineCarriesOnlyAPrivatePage)
{
    const auto r = SignIn("app-ok");
    ASSERT_TRUE(r.Authorized) << r.Message;
    const std::string address = Logged("address");
    const std::string argv = Logged("argv");
    // Every local user can read command lines: nothing of the sign-in's secrets is on it.
    for (const char* name : {"state=", "nonce=", "code_challenge", "authorize", "client_id"})
        EXPECT_THAT(argv, ::testing::Not(HasSubstr(name))) << argv;
    for (const char* name : {"state=", "nonce=", "code_challenge="}) {
        const auto at = address.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        // Cuts the value from after the name up to the next "&"; if the parameter is the last one,
        // the count becomes huge and substr stops at the end.
        const std::string value =
            address.substr(at + std::strlen(name), address.find('&', at) - at - std::strlen(name));
        ASSERT_GE(value.size(), 20u);
        EXPECT_THAT(argv, ::testing::Not(HasSubstr(value))) << name;
    }
    // A page only this user can read, in a folder only this user can open, gone afterwards.
    const std::string prefix = std::string(QX_TEST_BROWSER) + " file://" + runtime + "/orvalis-sign-in/";
    ASSERT_EQ(argv.rfind(prefix, 0), 0u) << argv;
    EXPECT_EQ(Logged("page"), "file0600 dir0700 uid" + std::to_string(::geteuid()));
    EXPECT_FALSE(Exists(argv.substr(std::strlen(QX_TEST_BROWSER) + std::strlen(" file://"))));
    EXPECT_FALSE(Exists(runtime + "/orvalis-sign-in"));
}

TEST_F(SsoTest, ThePageIsRemovedWhenTheSignInFails)
{
    // In this mode the browser does not finish the sign-in, so the one-second limit has to end it.
    WriteComponentSettings(1);
    ::setenv("QX_TEST_BROWSER_MODE", "ignore", 1);
    const auto r = SignIn("app-ok");
    EXPECT_FALSE(r.Authorized);
    EXPECT_THAT(Logged("page"), HasSubstr("file0600"));
    // Compared with an empty set: both the page and its folder must be gone after a failure too.
    EXPECT_EQ(Listing(runtime), std::set<std::string>{});
}

TEST_F(SsoTest, SlowConnectionsToTheRedirectAddressDoNotStopTheSignIn)
{
    // Each sends the start of a request and then a byte every two seconds.
    WriteComponentSettings(20);
    ::setenv("QX_TEST_BROWSER_MODE", "slow:6", 1);
    // Must succeed within the 20 seconds set above, so a slow client may not hold up the
    // connection that brings the real answer.
    const auto r = SignIn("app-ok");
    EXPECT_TRUE(r.Authorized) << r.Message;
    EXPECT_EQ(r.UserName, kUser);
}

TEST_F(SsoTest, FallsBackToNameSubjectAndTheTenantAsked)
{
    // With just a name in the scenario the user name falls back to it, the user ID to the token's
    // subject, and the tenant to the one passed to Authorize.
    const auto r = SignIn("app-nameonly");
    ASSERT_TRUE(r.Authorized) << r.Message;
    EXPECT_EQ(r.UserName, "Sam Sso");
    EXPECT_FALSE(r.UserID.empty()); // the subject
    EXPECT_EQ(r.TenantID, kTenant);
}

TEST_F(SsoTest, RefusesEveryAnswerThatFailsACheck)
{
    const std::string refused = "The identity provider's token was refused: ";
    const struct {
        // The application identifier selects the fault. The "state" fault is missing here, because
        // such an answer is not refused but passed over, as the next test shows.
        const char* app;
        std::string message;
    } cases[] = {
        {"app-deny", "The sign-in was denied: The user declined to sign in."},
        {"app-signature", refused + "its signature does not match the provider's key"},
        {"app-audience", refused + "it was issued for another application"},
        {"app-expired", refused + "it has expired"},
        {"app-notyet", refused + "it is not valid yet"},
        {"app-nonce", refused + "it does not answer this sign-in (nonce mismatch)"},
        {"app-issuer", refused + "it was issued by another authority"},
    };
    for (const auto& c : cases) {
        const auto r = SignIn(c.app);
        EXPECT_FALSE(r.Authorized) << c.app;
        EXPECT_EQ(r.Message, c.message) << c.app;
        EXPECT_TRUE(r.UserName.empty()) << c.app;
    }
}

TEST_F(SsoTest, AnAnswerWithAnotherStateNeverSignsIn)
{
    // Turned away as not this sign-in's answer (the test browser then gives up).
    WriteComponentSettings(2);
    const auto r = SignIn("app-state");
    EXPECT_FALSE(r.Authorized);
    // The message speaks of an unfinished sign-in, not of a refused token: the foreign answer was
    // ignored and the attempt ended for lack of a right one.
    EXPECT_THAT(r.Message, HasSubstr("before the sign-in was finished"));
    EXPECT_TRUE(r.UserName.empty());
}

TEST_F(SsoTest, AnswersOfAnotherSignInDoNotEndThisOne)
{
    // Anything on the machine, or a page in the browser, can reach the redirect port.
    ::setenv("QX_TEST_BROWSER_MODE", "forge-first", 1);
    // The forged answer comes first and must leave the sign-in waiting, or the real one would find
    // nobody to take it.
    const auto r = SignIn("app-ok");
    EXPECT_TRUE(r.Authorized) << r.Message;
    EXPECT_EQ(r.UserName, kUser);
}

TEST_F(SsoTest, GivesUpAfterTheTimeLimit)
{
    WriteComponentSettings(2);
    ::setenv("QX_TEST_BROWSER_MODE", "ignore", 1);
    const auto started = std::chrono::steady_clock::now();
    const auto r = SignIn("app-ok");
    EXPECT_FALSE(r.Authorized);
    EXPECT_EQ(r.Message, "The sign-in was not finished within 2 seconds.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(SsoTest, ReportsABrowserThatFails)
{
    ::setenv("QX_TEST_BROWSER_MODE", "exit:3", 1);
    const auto r = SignIn("app-ok");
    EXPECT_FALSE(r.Authorized);
    // The 3 comes from "exit:3": the failed browser ends the attempt with its own status, long
    // before the 300-second limit.
    EXPECT_THAT(r.Message, HasSubstr("ended with exit status 3 before the sign-in was finished"));
    EXPECT_THAT(r.Message, HasSubstr("refuses to run as root"));
    EXPECT_THAT(r.Message, HasSubstr("Choose another browser with the BROWSER environment variable"));
}

TEST_F(SsoTest, MissingOrBrokenLibraryFailsTheFirstCall)
{
    // Constructing a session does not load the library, so a missing one shows up at the first
    // call, here SetAuthType.
    TOAuthSession missing(dir / "nowhere/", nullptr);
    EXPECT_THAT(ErrorOf([&] { missing.SetAuthType("AAD"); }),
                HasSubstr("The authentication component could not be loaded: "));

    std::filesystem::create_directories(dir / "broken");
    WriteFile(dir / ("broken/" QXAUTH_LIBRARY_NAME), "not a library");
    // Passed without a final slash; the expected message shows that the session adds it before the
    // library name.
    TOAuthSession broken(dir / "broken", nullptr);
    EXPECT_THAT(ErrorOf([&] { broken.SetAuthType("AAD"); }),
                HasSubstr("The authentication component could not be loaded: " + dir / "broken/" QXAUTH_LIBRARY_NAME));
}

TEST_F(SsoTest, AuthoriseRefusesWhatCannotBeSignedInAtOnce)
{
    // Authorize throws these errors itself, in the caller's thread, rather than reporting them
    // later through the result event.
    TOAuthSession session(program, nullptr);
    session.SetAuthType("AAD");
    // The tenant becomes part of the provider's address.
    EXPECT_EQ(ErrorOf([&] { session.Authorize("../evil", "app-ok"); }),
              "The tenant identifier \"../evil\" is missing or not valid.");
    EXPECT_EQ(ErrorOf([&] { session.Authorize(kTenant, ""); }),
              "The application identifier \"\" is missing or not valid.");
    WriteComponentSettings(300, "http://127.0.0.1:1/sso/");
    EXPECT_THAT(ErrorOf([&] { session.Authorize(kTenant, "app-ok"); }), HasSubstr("only https:// addresses are used"));
}

// The login window's side, with a window that records what it is told.
struct RecordingWindow : SingleSignOnWindow {
    std::vector<std::string> labels;
    std::string tenantID, clientID;
    int authorized = 0, refused = 0, nexts = 0;
    bool settingsFileFound = true;

    void SetAuthenInfoText(const std::string& text) override { labels.push_back(text); }
    void SignOnAuthorized(const std::string& tenant, const std::string& client) override
    {
        ++authorized;
        tenantID = tenant;
        clientID = client;
    }
    void SignOnRefused() override { ++refused; }
    bool SettingsFileFound() const override { return settingsFileFound; }
    std::uint64_t OwnerWindowHandle() const override { return 0x2a; }
    void RunNextAction() override { ++nexts; }
};

// Puts SingleSignOn between the real component and a recording window. The component's results
// land in the queue and reach the window when WaitForOutcome drains it, so a test controls when
// the event is handled. Tests hold their SingleSignOn in a local, which goes away before the
// fixture's queue and window.
class SingleSignOnTest : public SsoTest {
protected:
    TAuthenInfo Info(const std::string& app)
    {
        TAuthenInfo info;
        info.AuthType = "AAD";
        info.AuthOrg = "Demo Clinic";
        info.AuthOrgID = kTenant;
        info.AuthAppID = app;
        return info;
    }
    // Drains the queue until the window heard the outcome.
    void WaitForOutcome()
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Runs until the window was told of success or refusal. A callback, including its
        // two-second wait, runs to its end inside RunPending, so the checks after this call see
        // its final state.
        while (window.authorized + window.refused == 0 && std::chrono::steady_clock::now() < limit) {
            queue.RunPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A fatal failure leaves just this function; the test that called it goes on.
        ASSERT_GT(window.authorized + window.refused, 0) << "no result within 60 seconds";
    }

    ScopedUI ui;
    ScopedClock clock;
    UiQueue queue;
    RecordingWindow window;
};

TEST_F(SingleSignOnTest, SuccessShowsTheTokenDetailsWaitsTwoSecondsThenRunsNext)
{
    SingleSignOn sso(window, program, queue.Poster());
    sso.StartSingleSignOn(Info("app-ok"));
    EXPECT_EQ(window.labels.size(), 0u); // nothing before the event
    WaitForOutcome();
    ASSERT_EQ(window.authorized, 1);
    EXPECT_EQ(window.tenantID, kTenant);
    EXPECT_EQ(window.clientID, "app-ok");
    ASSERT_EQ(window.labels.size(), 2u);
    EXPECT_EQ(window.labels[0], "Authorization invoked");
    // Two blanks follow "User Name:", unlike the other lines, and each line including the last
    // ends in CR LF.
    const std::regex details("Token Expires On: [0-9/: ]+\r\nTenant ID: " + std::string(kTenant) +
                             "\r\nClient ID: app-ok\r\nUser Name:  sso@demo\\.example\r\nUser ID: " + kObjectID +
                             "\r\n");
    EXPECT_TRUE(std::regex_match(window.labels[1], details)) << window.labels[1];
    EXPECT_EQ(clock->sleptMs, 2000);
    EXPECT_GT(ui->eventsProcessed, 0); // the wait kept the window responsive
    EXPECT_EQ(window.nexts, 1);
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(SingleSignOnTest, WithoutSettingsFileTheDetailsStayEmpty)
{
    window.settingsFileFound = false;
    SingleSignOn sso(window, program, queue.Poster());
    sso.StartSingleSignOn(Info("app-ok"));
    WaitForOutcome();
    // The second text is shown but empty; success and the next action do not depend on the
    // settings file.
    EXPECT_EQ(window.labels, (std::vector<std::string>{"Authorization invoked", ""}));
    EXPECT_EQ(window.nexts, 1);
}

TEST_F(SingleSignOnTest, RefusalShowsTheComponentsMessageAndBack)
{
    SingleSignOn sso(window, program, queue.Poster());
    sso.StartSingleSignOn(Info("app-deny"));
    WaitForOutcome();
    EXPECT_EQ(window.refused, 1);
    EXPECT_EQ(window.authorized, 0);
    EXPECT_EQ(window.labels, (std::vector<std::string>{"Authorization invoked",
                                                       "The sign-in was denied: The user declined to sign in."}));
    EXPECT_EQ(window.nexts, 0);
    // The two-second wait belongs to success: a refusal neither waits nor goes on.
    EXPECT_EQ(clock->sleptMs, 0);
}

TEST_F(SingleSignOnTest, EscapeDuringTheWaitDropsTheNextAction)
{
    SingleSignOn sso(window, program, queue.Poster());
    // Runs during the two-second wait, when the window has already been told of the success; what
    // remains to be dropped is the next action.
    ui->onProcessEvents = [&] { sso.Abandon(); };
    sso.StartSingleSignOn(Info("app-ok"));
    WaitForOutcome();
    EXPECT_EQ(window.authorized, 1);
    EXPECT_EQ(window.nexts, 0);
}

TEST_F(SingleSignOnTest, ClosingTheWindowDuringTheWaitDropsTheNextAction)
{
    // On the heap so that the callback can destroy it in the middle of its own wait. After the
    // wait the code must find out that its object is gone before it touches a member.
    auto sso = std::make_unique<SingleSignOn>(window, program, queue.Poster());
    ui->onProcessEvents = [&] { sso.reset(); };
    sso->StartSingleSignOn(Info("app-ok"));
    WaitForOutcome();
    EXPECT_EQ(sso, nullptr);
    EXPECT_EQ(window.nexts, 0);
}

TEST_F(SingleSignOnTest, AnAbandonedAttemptsLateResultIsIgnored)
{
    SingleSignOn sso(window, program, queue.Poster());
    sso.StartSingleSignOn(Info("app-ok"));
    // Kept for comparing addresses, not for use: the session may be gone after Abandon.
    TOAuthSession* first = sso.Session();
    sso.Abandon();
    EXPECT_EQ(sso.Session(), nullptr);
    // Gives a late result time to arrive in the queue, where draining must find nothing that still
    // speaks to the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    queue.RunPending();
    EXPECT_TRUE(window.labels.empty());

    // A second attempt makes a new session and runs all four steps again.
    sso.StartSingleSignOn(Info("app-ok"));
    EXPECT_NE(sso.Session(), first);
    WaitForOutcome();
    EXPECT_EQ(window.authorized, 1);
    EXPECT_EQ(window.nexts, 1);
}

TEST_F(SingleSignOnTest, AFailedAuthoriseCallShowsTheInitMessageBox)
{
    SingleSignOn sso(window, program, queue.Poster());
    auto info = Info("app-ok");
    // An empty tenant makes Authorize throw; StartSingleSignOn catches that and shows the box, so
    // ErrorOf sees no exception.
    info.AuthOrgID.clear();
    EXPECT_EQ(ErrorOf([&] { sso.StartSingleSignOn(info); }), "(no error)");
    ASSERT_EQ(ui->boxes.size(), 1u);
    EXPECT_EQ(ui->boxes[0].type, MessageBoxType::Plain);
    EXPECT_EQ(ui->boxes[0].text,
              "Orvalis.Authentication.DLL init failed.\r\nThe tenant identifier \"\" is missing or not valid.");
    EXPECT_TRUE(window.labels.empty());
}

TEST_F(SingleSignOnTest, AMissingComponentReachesTheNextActionsErrorHandling)
{
    SingleSignOn sso(window, dir / "nowhere/", queue.Poster());
    // Unlike a failed Authorize, a library that cannot be loaded is passed on as an exception, and
    // no box is shown here.
    EXPECT_THAT(ErrorOf([&] { sso.StartSingleSignOn(Info("app-ok")); }),
                HasSubstr("The authentication component could not be loaded: "));
    EXPECT_TRUE(ui->boxes.empty());
}

} // namespace
} // namespace qx::test
