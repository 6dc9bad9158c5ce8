// The real login window with the real authentication component on the
// offscreen platform: the component from the program folder, the test host's
// identity provider, the test browser, a stub program as the client.
#include "auth/sso/authentication_component.h"
#include "login/qt/login_window.h"

#include "common/catalogues.h"
#include "common/translation.h"
#include "protocol/xml_text.h"
#include "support/gui_support.h"
#include "support/host_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace qx;
using namespace qx::test;

namespace {

// The SignOn sections in Start are always keyed with this value, even when a test passes another
// tenant for the user.
const char kTenant[] = "7f3c1d2e-0000-4000-8000-00000000cafe";

// Each test calls Start itself instead of relying on SetUp, because the app, the tenant, extra
// host sections and the browser mode have to be chosen before the window exists.
class LoginWindowSsoTest : public HostTest {
protected:
    // The app selects the outcome: "app-ok" matches the SignOn section that yields a user,
    // "app-deny" the one with Deny=1. extraScenario is appended last, so it has to open its own
    // section.
    void Start(const std::string& app, const std::string& tenant = kTenant, const std::string& extraScenario = "")
    {
        // The process id keeps the stub's name distinct between test processes running at once.
        // The host's ClientExe and the copy in the bin folder below must both use this name.
        client = "qxstub" + std::to_string(::getpid()) + ".exe";
        StartHost("[User sso 9900]\nSerialNo=9900\nUserID=78\nAuthType=AAD\nAuthOrg=Demo Clinic\nAuthOrgID=" + tenant +
                  "\nAuthAppID=" + app + "\nClientExe=" + client + "\n[SignOn " + kTenant +
                  " app-ok]\nUser=sso@demo.example\nObjectID=oid-sso\n[SignOn " + kTenant + " app-deny]\nDeny=1\n" +
                  extraScenario);
        // The program and the component read the same deployment file in a real installation.
        settings.Set("AuthorityURL", host->BaseURL() + "/sso/");
        platform::SetDeployment(settings);
        runtime = dir / "runtime";
        ::mkdir(runtime.c_str(), 0700);
        // Set through ScopedEnv, so env.Restore() undoes it; the variables set with plain setenv
        // are removed by name in TearDown.
        env.Set("XDG_RUNTIME_DIR", runtime.c_str());
        // The tests take the existence of this file as the sign that the client was started.
        argsFile = dir / "client-args.txt";
        ::setenv("QX_STUB_ARGS_FILE", argsFile.c_str(), 1);
        ::setenv("BROWSER", QX_TEST_BROWSER, 1);
        ::setenv("QX_TEST_BROWSER_CA", host->CaFile().c_str(), 1);
        root = dir / "inst/";
        common = root + "COMMON/";
        std::filesystem::create_directories(common);
        // A private copy, so that a test can delete it or change its mode without touching the
        // built component.
        std::filesystem::copy_file(QX_AUTH_COMPONENT, common + QXAUTH_LIBRARY_NAME);
        WriteFile(common + "deployment.ini",
                  "[Deployment]\nAuthorityURL=" + host->BaseURL() + "/sso/\nCABundle=" + host->CaFile() + "\n");
        // User, site and selected host are filled in beforehand, which lets a test begin with a
        // single click on Next. Selection repeats the address of item 1.
        WriteFile(common + "qxlogin.ini", "[Main]\r\nRememberMe=1\r\nUser=sso\r\nSiteCode=9900\r\nNumItems=1\r\n"
                                          "Selection=" +
                                              host->BaseURL() + "\r\n[Items]\r\n1=" + host->BaseURL() + "\r\n");
        // The number in the folder name is the same 9900 as the SiteCode above and the SerialNo in
        // the host's scenario.
        const std::string bin = root + "Serialno_9900/bin/";
        std::filesystem::create_directories(bin);
        WriteFile(bin + "version.ini", "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
        std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qx_test_stub", bin + client);
        std::filesystem::permissions(bin + client, std::filesystem::perms::owner_all);

        // Passes the fake's event processing on to Qt, so that the real window still receives its
        // queued events when that hook is called.
        ui.fake->onProcessEvents = [] { QCoreApplication::processEvents(); };
        window = std::make_unique<LoginWindow>();
        LoginStartOptions options;
        options.programFolder = common;
        options.isAdmin = false; // never the administrator's path against real processes
        ASSERT_TRUE(window->Start(options));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    // The window goes first, while the host and the environment it was started with still exist.
    // QX_TEST_BROWSER_MODE is set by single tests but cleared here for all, so it can't reach the
    // next one.
    void TearDown() override
    {
        window.reset();
        for (const char* v : {"QX_STUB_ARGS_FILE", "BROWSER", "QX_TEST_BROWSER_CA", "QX_TEST_BROWSER_MODE"})
            ::unsetenv(v);
        env.Restore();
        HostTest::TearDown();
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value; the trace names
    // the widget that was not found.
    template <class T = QWidget>
    T* W(const char* name)
    {
        T* w = Find<T>(window.get(), name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    int Page() { return W<QStackedWidget>("PageControl")->currentIndex(); }
    QString Heading() { return W<QLabel>("LabelAuthenType")->text(); }
    QString Details() { return W<QLabel>("LabelAuthenInfo")->text(); }
    QPushButton* Next() { return W<QPushButton>("ButtonNext"); }
    // Filters the host's recorded requests down to POSTs whose request element is "Login". An
    // empty result therefore means that no login reached the host, whatever other calls were made.
    std::vector<std::string> LoginRequests()
    {
        std::vector<std::string> bodies;
        for (const auto& r : host->Requests())
            if (r.method == "POST" && XMLReadString("request", r.body, "") == "Login")
                bodies.push_back(r.body);
        return bodies;
    }

    // Declared before window, so by member order the fakes are destroyed after it.
    ScopedUI ui;
    ScopedClock clock;
    std::unique_ptr<LoginWindow> window;
    std::string client, runtime, argsFile, root, common;
    ScopedEnv env;
};

} // namespace

TEST_F(LoginWindowSsoTest, SingleSignOnUserGoesFromNextToTheLoginWithTenantAndClient)
{
    Start("app-ok");
    QTest::mouseClick(Next(), Qt::LeftButton);
    // The client start is the last step of the flow, so once the file exists the login request and
    // the session can be checked without further waiting.
    ASSERT_TRUE(WaitUntil([&] { return Exists(argsFile); }, 30000))
        << Heading().toStdString() << " / " << Details().toStdString();
    EXPECT_EQ(Heading(), "Demo Clinic");
    const auto logins = LoginRequests();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(XMLReadString("String5", logins[0], ""), kTenant);
    EXPECT_EQ(XMLReadString("String6", logins[0], ""), "app-ok");
    EXPECT_EQ(XMLReadString("loginid", logins[0], ""), "sso");
    EXPECT_EQ(window->Form().Session().TenantID, kTenant);
    EXPECT_EQ(window->Form().Session().ClientID, "app-ok");
    EXPECT_EQ(clock->sleptMs, 2000) << "the 2-second wait before the sign-in";
    EXPECT_THAT(ReadFile(argsFile), ::testing::HasSubstr("/AuthType=AAD\n"));
    EXPECT_TRUE(ui->boxes.empty());
}

TEST_F(LoginWindowSsoTest, AHostThatRejectsTheLoginAfterSignOnShowsItsOwnMessage)
{
    // The sign-on itself succeeds here; only the host's answer to Login is an error. Hence exactly
    // one login request, but no client.
    Start("app-ok", kTenant, "[Request Login]\nError=Single sign-on is not enabled for this site\n");
    QTest::mouseClick(Next(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error"; }, 30000)) << Details().toStdString();
    EXPECT_EQ(Details(), "Single sign-on is not enabled for this site");
    EXPECT_EQ(Next()->text(), "Back");
    EXPECT_EQ(LoginRequests().size(), 1u);
    EXPECT_FALSE(Exists(argsFile));
}

TEST_F(LoginWindowSsoTest, DeniedSignInShowsTheMessageUnderTheOrganisationWithBack)
{
    Start("app-deny");
    QTest::mouseClick(Next(), Qt::LeftButton);
    // Waits for the button and not the heading, since the organisation is already the heading
    // while the sign-in is pending.
    ASSERT_TRUE(WaitUntil([&] { return Next()->text() == "Back"; }, 30000)) << Details().toStdString();
    EXPECT_EQ(Heading(), "Demo Clinic");
    EXPECT_EQ(Details(), "The sign-in was denied: The user declined to sign in.");
    EXPECT_TRUE(Next()->isEnabled());
    EXPECT_TRUE(LoginRequests().empty());
    QTest::mouseClick(Next(), Qt::LeftButton);
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(Next()->text(), "Next");
}

TEST_F(LoginWindowSsoTest, EscapeAbandonsAPendingSignIn)
{
    ::setenv("QX_TEST_BROWSER_MODE", "ignore", 1);
    // The browser mode is set before this call; with "ignore" the sign-in stays pending long
    // enough to be abandoned.
    Start("app-ok");
    QTest::mouseClick(Next(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Heading() == "Demo Clinic" && Next()->text() == "Cancel"; }, 30000));
    PressKey(nullptr, Qt::Key_Escape);
    EXPECT_EQ(Page(), 0);
    EXPECT_EQ(Next()->text(), "Continue");
    // Keeps the event loop running for 300 ms, so that a late result of the abandoned attempt
    // would show as a page change or a login request.
    QTest::qWait(300);
    EXPECT_EQ(Page(), 0);
    EXPECT_TRUE(LoginRequests().empty());
}

TEST_F(LoginWindowSsoTest, AFailingAuthoriseCallShowsTheInitBoxAndKeepsTheState)
{
    // The tenant reaches the window through the host's AuthOrgID, and its slash makes the
    // component refuse it.
    Start("app-ok", "not/a-tenant");
    QTest::mouseClick(Next(), Qt::LeftButton);
    // This failure is reported in a message box, not under a "Login Error" heading, so the fake's
    // list of boxes is what to wait for.
    ASSERT_TRUE(WaitUntil([&] { return !ui->boxes.empty(); }, 30000)) << Details().toStdString();
    EXPECT_EQ(
        ui->boxes[0].text,
        "Orvalis.Authentication.DLL init failed.\r\nThe tenant identifier \"not/a-tenant\" is missing or not valid.");
    EXPECT_EQ(Heading(), "Demo Clinic");
    EXPECT_FALSE(Next()->isEnabled());
    PressKey(nullptr, Qt::Key_Escape);
    EXPECT_EQ(Page(), 0);
}

TEST_F(LoginWindowSsoTest, AMissingComponentIsALoginError)
{
    Start("app-ok");
    // Removing the file after Start is enough to cause the error: the window loads the component
    // only when the sign-in begins.
    std::filesystem::remove(common + QXAUTH_LIBRARY_NAME);
    QTest::mouseClick(Next(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error"; }, 30000)) << Details().toStdString();
    EXPECT_TRUE(Details().startsWith("The authentication component could not be loaded: ")) << Details().toStdString();
    EXPECT_EQ(Next()->text(), "Back");
}

// The component runs as whoever signs in: one that other users could have
// replaced is never loaded.
TEST_F(LoginWindowSsoTest, AComponentOthersCouldReplaceIsNotLoaded)
{
    // Mode 0666 adds write permission for group and others, and the file is otherwise intact, so
    // the refusal comes from its permissions alone.
    Start("app-ok");
    ::chmod((common + QXAUTH_LIBRARY_NAME).c_str(), 0666);
    QTest::mouseClick(Next(), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Heading() == "Login Error"; }, 30000)) << Details().toStdString();
    EXPECT_TRUE(Details().contains("other users can write it")) << Details().toStdString();
    EXPECT_EQ(Next()->text(), "Back");
}

// While the browser has the sign-in, the window says where to finish it and
// offers a visible Cancel, in the window's language; Cancel (button or
// Return) ends the attempt, and its late result changes nothing.
TEST_F(LoginWindowSsoTest, WaitingForTheBrowserShowsWhatToDoAndCancels)
{
    struct Case {
        const char* language;
        bool byReturn;
    };
    ::setenv("QX_TEST_BROWSER_MODE", "ignore", 1);
    LoadBuiltInCatalogues();
    Start("app-ok");
    // Both rounds use the same window, so the second also proves that a cancelled attempt leaves
    // it ready for a new one.
    for (const Case c : {Case{"C", false}, Case{"de", true}}) {
        SCOPED_TRACE(c.language);
        SetLanguage(c.language); // the texts of the steps are looked up as they are shown
        const QString waiting =
            QString::fromStdString(Translate("Login.MainForm", "Finish signing in in your web browser"));
        const QString cancel = QString::fromStdString(Translate("Login.MainForm", "Cancel"));
        // Translate supplies the expected text too, so a missing German entry could go unnoticed
        // in the comparisons below; the literal rules that out.
        if (std::string(c.language) == "de") {
            EXPECT_EQ(waiting.toStdString(), "Schließen Sie die Anmeldung in Ihrem Webbrowser ab");
        }
        QTest::mouseClick(Next(), Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return Details() == waiting; }, 30000)) << Details().toStdString();
        EXPECT_EQ(Heading(), "Demo Clinic");
        EXPECT_EQ(Details().indexOf(kTenant), -1) << "no identifiers for the user to read";
        EXPECT_TRUE(Next()->isVisible());
        EXPECT_TRUE(Next()->isEnabled());
        EXPECT_EQ(Next()->text(), cancel);
        // The focus is what lets Return act as Cancel in the second round.
        EXPECT_EQ(Focused(), Next());
        if (c.byReturn)
            PressKey(nullptr, Qt::Key_Return);
        else
            QTest::mouseClick(Next(), Qt::LeftButton);
        EXPECT_EQ(Page(), 0);
        EXPECT_EQ(Next()->text(), QString::fromStdString(Translate("Login.MainForm", "Next")));
        EXPECT_TRUE(Next()->isEnabled());
        QTest::qWait(300);
        EXPECT_EQ(Page(), 0);
        EXPECT_TRUE(LoginRequests().empty());
    }
    // The language was set outside the window, so it is put back for later tests that compare
    // English texts.
    SetLanguage("C");
}
