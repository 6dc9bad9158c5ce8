// The whole program in one process: the real login window signs in against
// the test host, the real installer window brings the site up to date, and a
// stub program started as the workstation client records its arguments.
// The crash test runs the same path in a child process that is killed with
// SIGKILL in the middle of the installer's downloads or of its apply step.
#include "login/qt/installer_launch.h"
#include "login/qt/login_window.h"

#include "common/password.h"
#include "common/text.h"
#include "platform/folder_index.h"
#include "platform/processes.h"
#include "protocol/base64.h"
#include "protocol/service_credentials.h"
#include "support/gui_support.h"
#include "support/host_fixture.h"
#include "update/qt/soft_install_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

const char* const kChildPoint = "QX_WHOLE_KILL_AT"; // where the child kills itself
const char* const kChildRoot = "QX_WHOLE_ROOT";
const char* const kChildCa = "QX_WHOLE_CA";

// The client's file name: unique per test process, so that the count of
// running copies never sees another test's stub.
std::string ClientName() { return "qxstub" + std::to_string(::getppid()) + ".exe"; }

std::string NewForms() { return std::string(6 << 20, 'n'); } // large enough to be caught mid-transfer

// Signs in as demo with the real window and its real installer; `onEvents`
// runs whenever the program processes events (status pauses, transfers).
class ProgramRun {
public:
    ProgramRun(const std::string& common, std::function<void()> onEvents)
    {
        ui.fake->onProcessEvents = [onEvents] {
            QCoreApplication::processEvents();
            if (onEvents)
                onEvents();
        };
        LoginServices services;
        services.runInstaller = RunInstallerWindow;
        window = std::make_unique<LoginWindow>(std::move(services));
        LoginStartOptions options;
        options.programFolder = common;
        options.isAdmin = false; // never the administrator's path against real processes
        started = window->Start(options);
        if (!started)
            return;
        window->show();
        started = QTest::qWaitForWindowExposed(window.get());
    }
    // Site code, Enter, password, Enter: the sign-in starts.
    bool SignIn()
    {
        auto* site = Find<QLineEdit>(window.get(), "EditSiteCode");
        if (!started || !site)
            return false;
        site->clear();
        TypeInto(site, "9900");
        PressKey(site, Qt::Key_Return);
        auto* heading = Find<QLabel>(window.get(), "LabelAuthenType");
        if (!WaitUntil([&] { return heading->text() == "Orvalis - Basic Login"; }))
            return false;
        TypeInto(Find(window.get(), "EditPassword"), "demo");
        PressKey(Find(window.get(), "EditPassword"), Qt::Key_Return);
        return true;
    }
    static update::SoftInstallWindow* Installer()
    {
        const auto shown = VisibleTopLevels<update::SoftInstallWindow>();
        return shown.empty() ? nullptr : shown.front();
    }
    static std::string InstallerStatus()
    {
        auto* installer = Installer();
        auto* label = installer ? Find<QLabel>(installer, "LabelStatus") : nullptr;
        return label ? label->text().toStdString() : std::string();
    }

    ScopedUI ui;
    std::unique_ptr<LoginWindow> window;
    bool started = false;
};

class WholeProgramTest : public HostTest {
protected:
    void SetUp() override
    {
        client = ClientName();
        argsFile = dir / "client-args.txt";
        ::setenv("QX_STUB_ARGS_FILE", argsFile.c_str(), 1);
        runtime = dir / "runtime";
        ::mkdir(runtime.c_str(), 0700);
        env.Set("XDG_RUNTIME_DIR", runtime.c_str());
        root = dir / "inst/";
        common = root + "COMMON/";
        bin = root + "Serialno_9900/bin/";
        fs::create_directories(common);
        StartHost("[User demo 9900]\nPassword=demo\nSerialNo=9900\nUserID=77\nDoctor=Dr Who\nDoctorOID=oid-1\n"
                  "ClientExe=" +
                      client +
                      "\n[User 77 9900]\nPassword=demo\n"
                      "[Request GetMtsoBranding]\nFiles=branding.txt\n",
                  {{"branding.txt", "logo"}});
        WriteFile(common + "qxlogin.ini", "[Main]\r\nRememberMe=1\r\nUser=demo\r\nNumItems=1\r\nSelection=" +
                                              host->BaseURL() + "\r\n[Items]\r\n1=" + host->BaseURL() + "\r\n");
        Publish();
    }
    void TearDown() override
    {
        ::unsetenv("QX_STUB_ARGS_FILE");
        env.Restore();
        HostTest::TearDown();
    }
    // The host's update for 5.6 build 2306: the client, a large forms file, a
    // readme and the version file.
    void Publish()
    {
        const std::string folder = dir / "scenario/updates/5.6/2306/";
        fs::create_directories(folder);
        stub = ReadFile(std::string(QX_BIN_DIR) + "/qx_test_stub");
        const std::string clientUpper = UpperText(client.substr(0, client.size() - 4)) + "._EXE";
        const std::map<std::string, std::string> files = {
            {clientUpper, stub},
            {"FORMS.DAT", NewForms()},
            {"README.TXT", "read me"},
            {"version.ini", "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n"}};
        std::string manifest;
        for (const auto& [name, content] : files) {
            WriteFile(folder + name, content);
            manifest +=
                name + ";%DEST_ROOT%\\bin\\;1565482048;" + std::to_string(content.size()) + ";N;N;Y;N;N;Y;;;0;N\r\n";
        }
        WriteFile(folder + "tnfiles.lst", manifest);
    }
    // A site at version 5.5 with its own client and forms.
    void OldSite()
    {
        fs::create_directories(bin);
        WriteFile(bin + "version.ini", "[tessanet]\r\nversion=5.5\r\nbuild=2306\r\n");
        WriteFile(bin + client, "old client");
        WriteFile(bin + "FORMS.DAT", "old forms");
    }
    std::string ExpectedArguments() const
    {
        const std::string line = "/HostURL=" + host->BaseURL() +
                                 " /Domain=  /AuthType=BASIC /UserID=77 "
                                 "/LoginID=demo /PasswEnc=" +
                                 StrToBase64(ScrambleText("demo")) +
                                 " /SiteForUsers=9900 /Doctor=Dr Who /DoctorOID=oid-1 /Source=3 /NoPwCheck=TRUE";
        std::string lines;
        for (const auto& a : platform::SplitCommandLine(line))
            lines += a + "\n";
        return lines;
    }
    // Every backup of `name` made by any run.
    std::vector<std::string> Backups(const std::string& name) const
    {
        std::vector<std::string> contents;
        if (!fs::exists(bin + "backup"))
            return contents;
        for (const auto& e : fs::recursive_directory_iterator(bin + "backup"))
            if (e.is_regular_file() && UpperText(e.path().filename().string()) == UpperText(name))
                contents.push_back(ReadFile(e.path().string()));
        return contents;
    }
    // The site as the host's version leaves it.
    void ExpectCurrentSite()
    {
        EXPECT_EQ(ReadFile(platform::ResolvePath(bin + client)), stub);
        EXPECT_EQ(ReadFile(bin + "FORMS.DAT"), NewForms());
        EXPECT_EQ(ReadFile(bin + "README.TXT"), "read me");
        EXPECT_EQ(ReadFile(bin + "version.ini"), "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
        EXPECT_EQ(ReadFile(bin + "branding.txt"), "logo");
        std::vector<std::string> waiting;
        for (const auto& e : fs::directory_iterator(bin + "updates"))
            waiting.push_back(e.path().filename().string());
        EXPECT_EQ(waiting, std::vector<std::string>{"tnfiles.lst"});
    }
    // Signs in in this process and waits for the client to start.
    bool SignInUntilTheClientStarts(bool& installerShown)
    {
        installerShown = false;
        ProgramRun run(common, [&] { installerShown = installerShown || ProgramRun::Installer(); });
        if (!run.SignIn())
            return false;
        const bool launched = WaitUntil([&] { return Exists(argsFile); }, 60000);
        EXPECT_TRUE(run.ui->boxes.empty()) << (run.ui->boxes.empty() ? "" : run.ui->boxes[0].text);
        return launched && WaitUntil([&] { return !run.window->isVisible(); });
    }

    std::string client, argsFile, runtime, root, common, bin, stub;
    ScopedEnv env;
};

TEST_F(WholeProgramTest, FirstSignInInstallsTheSiteAndStartsTheClient)
{
    bool installerShown = false;
    ASSERT_TRUE(SignInUntilTheClientStarts(installerShown));
    EXPECT_TRUE(installerShown);
    EXPECT_EQ(ReadFile(argsFile), ExpectedArguments());
    ExpectCurrentSite();
    EXPECT_TRUE(fs::exists(bin + "ads.ini"));
}

TEST_F(WholeProgramTest, UpdateKeepsTheReplacedFilesInABackup)
{
    OldSite();
    bool installerShown = false;
    ASSERT_TRUE(SignInUntilTheClientStarts(installerShown));
    EXPECT_TRUE(installerShown);
    ExpectCurrentSite();
    EXPECT_EQ(Backups(client), std::vector<std::string>{"old client"});
    EXPECT_EQ(Backups("FORMS.DAT"), std::vector<std::string>{"old forms"});
    EXPECT_EQ(ReadFile(argsFile), ExpectedArguments());
}

TEST_F(WholeProgramTest, CurrentSiteStartsTheClientWithoutTheInstaller)
{
    fs::create_directories(bin);
    WriteFile(bin + "version.ini", "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
    fs::copy_file(std::string(QX_BIN_DIR) + "/qx_test_stub", bin + client);
    fs::permissions(bin + client, fs::perms::owner_all);
    bool installerShown = true;
    ASSERT_TRUE(SignInUntilTheClientStarts(installerShown));
    EXPECT_FALSE(installerShown);
    for (const auto& r : Gets())
        EXPECT_NE(r.path.rfind("/updates/", 0), 0u) << "nothing was fetched for an update: " << r.path;
    EXPECT_EQ(ReadFile(argsFile), ExpectedArguments());
}

// The program killed with SIGKILL mid-run, then started again: the second
// sign-in finishes the update and starts the client; nothing is lost.
class WholeProgramCrashTest : public WholeProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WholeProgramCrashTest, KilledThenSignedInAgain)
{
    OldSite();
    // The same program path in a child process, which kills itself at the point.
    ::setenv(kChildPoint, GetParam(), 1);
    ::setenv(kChildRoot, root.c_str(), 1);
    ::setenv(kChildCa, host->CaFile().c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=WholeProgramChild.RunsUntilKilled"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ::unsetenv(kChildPoint);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child was to die by SIGKILL at " << GetParam() << "; status " << status;
    EXPECT_FALSE(Exists(argsFile)) << "the client was not started by the killed run";
    if (std::string(GetParam()) == "apply") {
        // Killed between two files: files are put in place a batch at a time,
        // so the first is still old, or new with its backup.
        const std::string forms = ReadFile(bin + "FORMS.DAT");
        EXPECT_TRUE(forms == "old forms" || forms == NewForms()) << forms;
        if (forms == NewForms()) {
            EXPECT_EQ(Backups("FORMS.DAT"), std::vector<std::string>{"old forms"});
        }
        EXPECT_EQ(ReadFile(bin + client), "old client");
    } else {
        EXPECT_EQ(ReadFile(bin + "FORMS.DAT"), "old forms");
        EXPECT_FALSE(Exists(bin + "updates/FORMS.DAT")) << "no torn download under its name";
    }
    EXPECT_EQ(ReadFile(bin + "version.ini"), "[tessanet]\r\nversion=5.5\r\nbuild=2306\r\n")
        << "a killed run never marks the site current";

    bool installerShown = false;
    ASSERT_TRUE(SignInUntilTheClientStarts(installerShown));
    EXPECT_TRUE(installerShown);
    ExpectCurrentSite();
    EXPECT_EQ(Backups(client), std::vector<std::string>{"old client"});
    EXPECT_EQ(Backups("FORMS.DAT"), std::vector<std::string>{"old forms"});
    EXPECT_EQ(ReadFile(argsFile), ExpectedArguments());
}

INSTANTIATE_TEST_SUITE_P(Points, WholeProgramCrashTest, ::testing::Values("download", "apply"));

// The child of the crash test: only runs when the parent asks for it.
TEST(WholeProgramChild, RunsUntilKilled)
{
    const char* point = std::getenv(kChildPoint);
    if (!point)
        GTEST_SKIP() << "run by WholeProgramCrashTest";
    platform::DeploymentSettings settings = DemoDeployment();
    settings.Set("CABundle", std::getenv(kChildCa));
    platform::SetDeployment(settings);
    PrepareServiceCredentials();
    const std::string what = point;
    ProgramRun run(std::string(std::getenv(kChildRoot)) + "COMMON/", [&] {
        auto* installer = ProgramRun::Installer();
        if (!installer)
            return;
        const std::string status = ProgramRun::InstallerStatus();
        const bool midDownload = what == "download" && status == "Downloading FORMS.DAT" &&
                                 installer->Logic().TransferRunning() &&
                                 !Find<QLabel>(installer, "LabelTrf")->text().isEmpty();
        // FORMS.DAT is applied and backed up, the client not yet.
        const bool midApply = what == "apply" && status.rfind("Updating File: QXSTUB", 0) == 0;
        if (midDownload || midApply)
            ::kill(::getpid(), SIGKILL);
    });
    ASSERT_TRUE(run.SignIn());
    WaitUntil([] { return false; }, 30000);
    FAIL() << "the run never reached " << what;
}

} // namespace
