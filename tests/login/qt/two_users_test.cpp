// Two people on one machine: two real Linux users sign in to the same site
// code through one installation that belongs to root and carries the
// package's marker. Each gets an own site in the own data folder, the client
// runs as that user, and each one's second start remembers their own name and
// site code. The sign-ins run the real login window in child processes that
// run as those users.
#include "login/qt/installer_launch.h"
#include "login/qt/login_window.h"

#include "common/install_tree.h"
#include "common/text.h"
#include "platform/folder_index.h"
#include "platform/ini_file.h"
#include "protocol/service_credentials.h"
#include "support/gui_support.h"
#include "support/host_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace qx;
using namespace qx::test;
namespace fs = std::filesystem;

namespace {

const char* const kMode = "QX_TWO_USERS_MODE"; // "first" or "second": what the child does
const char* const kLogin = "QX_TWO_USERS_LOGIN";
const char* const kCommon = "QX_TWO_USERS_COMMON";
const char* const kCa = "QX_TWO_USERS_CA";

// A Linux user made for one test and removed with the object.
class TestUser {
public:
    explicit TestUser(const std::string& name, const std::string& home) : name_(name), home_(home)
    {
        const std::string command = "useradd -M -s /usr/sbin/nologin -d " + home + " " + name + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return;
        const passwd* pw = ::getpwnam(name.c_str());
        if (!pw)
            return;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        made_ = true;
        ::mkdir(home.c_str(), 0700);
        (void)::chown(home.c_str(), uid_, gid_);
    }
    ~TestUser()
    {
        if (made_)
            (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;
    bool Made() const { return made_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }
    const std::string& Home() const { return home_; }

private:
    std::string name_, home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_ = false;
};

std::string RandomSuffix()
{
    std::random_device rd;
    const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += hex[rd() % 16];
    return s;
}

// Starts this test program as `user` running the child test; its exit code,
// or -1 when it did not end in time (it is then killed).
int RunChildAs(const TestUser& user, const std::map<std::string, std::string>& values)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* gone : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "QX_STUB_ARGS_FILE"})
        env.erase(gone);
    env["HOME"] = user.Home();
    env["USER"] = env["LOGNAME"] = ::getpwuid(user.Uid())->pw_name;
    env["XDG_RUNTIME_DIR"] = user.Home() + "/runtime";
    env["QT_QPA_PLATFORM"] = "offscreen";
    for (const auto& [k, v] : values)
        env[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : env)
        entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=TwoUsersChild.SignsInOrRemembers";
    std::string path = self;
    char* argv[] = {path.data(), filter.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.Gid()) != 0 || ::setuid(user.Uid()) != 0)
            ::_exit(126);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    for (int waited = 0; waited < 180000; waited += 50) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

// The children run this test program as the new users, so every folder on
// its path must let others through; a build tree in a private home does not.
// Empty when it does, else the folder that stops them.
std::string FolderClosedToOthers(const std::string& file)
{
    for (fs::path folder = fs::path(file).parent_path(); !folder.empty(); folder = folder.parent_path()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return folder.string();
        if (folder == folder.root_path())
            break;
    }
    return {};
}

uid_t OwnerOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::string ClientName() { return "qxtwo" + std::to_string(::getpid()) + ".exe"; }

} // namespace

class TwoUsersTest : public HostTest {};

TEST_F(TwoUsersTest, EachSignsInToTheSameSiteCodeAsThemselvesAndIsRemembered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making two Linux users needs root (useradd)";
    if (const std::string closed = FolderClosedToOthers(fs::read_symlink("/proc/self/exe").string()); !closed.empty())
        GTEST_SKIP() << "other users cannot reach this test program: " << closed << " lets only its owner through";
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string suffix = RandomSuffix();
    TestUser anna("qxa" + suffix, dir / "home-anna");
    TestUser ben("qxb" + suffix, dir / "home-ben");
    if (!anna.Made() || !ben.Made())
        GTEST_SKIP() << "useradd could not make the test users";

    // The host: two Orvalis users, one site code and serial number, and an
    // update with the client, a login file and the version file.
    const std::string client = ClientName();
    StartHost("[User anna 9900]\nPassword=demo\nSerialNo=9900\nUserID=71\nClientExe=" + client +
              "\n[User ben 9900]\nPassword=demo\nSerialNo=9900\nUserID=72\nClientExe=" + client +
              "\n[User 71 9900]\nPassword=demo\n[User 72 9900]\nPassword=demo\n");
    const std::string updates = dir / "scenario/updates/5.6/2306/";
    fs::create_directories(updates);
    const std::string stub = ReadFile(std::string(QX_BIN_DIR) + "/qx_test_stub");
    const std::map<std::string, std::pair<std::string, std::string>> files = {
        {UpperText(client.substr(0, client.size() - 4)) + "._EXE", {stub, "%DEST_ROOT%\\bin\\"}},
        {"loginhelp.txt", {"help", "%DEST_COMMON%\\"}},
        {"version.ini", {"[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n", "%DEST_ROOT%\\bin\\"}}};
    std::string manifest;
    for (const auto& [name, file] : files) {
        WriteFile(updates + name, file.first);
        manifest +=
            name + ";" + file.second + ";1565482048;" + std::to_string(file.first.size()) + ";N;N;Y;N;N;Y;;;0;N\r\n";
    }
    WriteFile(updates + "tnfiles.lst", manifest);
    ASSERT_EQ(::chmod(host->CaFile().c_str(), 0644), 0);
    for (std::string folder = ExtractFolder(host->CaFile()); folder.size() > dir.Path().size();
         folder = ExtractFolder(RemoveBackslash(folder)))
        ::chmod(RemoveBackslash(folder).c_str(), 0755);

    // The installation: root's, with the package's marker and the
    // administrator's defaults (the host, "Remember me").
    const std::string root = dir / "opt/";
    const std::string common = root + "COMMON/";
    fs::create_directories(common);
    fs::copy_file(std::string(QX_BIN_DIR) + "/qxlogin", common + "qxlogin");
    fs::copy_file(std::string(QX_BIN_DIR) + "/deployment.ini", common + "deployment.ini");
    WriteFile(common + kPackageMarker, "");
    const std::string defaults = "[Main]\r\nRememberMe=1\r\nNumItems=1\r\nSelection=" + host->BaseURL() +
                                 "\r\n[Items]\r\n1=" + host->BaseURL() + "\r\n";
    WriteFile(common + "qxlogin.ini", defaults);

    for (const TestUser* user : {&anna, &ben}) {
        const std::string runtime = user->Home() + "/runtime";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::chown(runtime.c_str(), user->Uid(), user->Gid()), 0);
    }
    const auto run = [&](const TestUser& user, const char* login, const char* mode) {
        return RunChildAs(user, {{kMode, mode},
                                 {kLogin, login},
                                 {kCommon, common},
                                 {kCa, host->CaFile()},
                                 {"QX_STUB_ARGS_FILE", user.Home() + "/client-args.txt"},
                                 {"QX_STUB_UID_FILE", user.Home() + "/client-uid.txt"}});
    };
    // One after the other and then again: neither gets in the other's way.
    ASSERT_EQ(run(anna, "anna", "first"), 0) << "anna's sign-in";
    ASSERT_EQ(run(ben, "ben", "first"), 0) << "ben's sign-in";

    for (const auto& [user, login] : {std::pair{&anna, "anna"}, std::pair{&ben, "ben"}}) {
        SCOPED_TRACE(login);
        const std::string home = user->Home();
        // The client ran as the user, from the user's own site.
        EXPECT_EQ(ReadFile(home + "/client-uid.txt"), std::to_string(user->Uid()) + "\n");
        EXPECT_NE(ReadFile(home + "/client-args.txt").find("/LoginID=" + std::string(login) + "\n"), std::string::npos);
        const std::string site = home + "/.local/share/orvalis/Serialno_9900/";
        EXPECT_EQ(OwnerOf(site), user->Uid());
        EXPECT_EQ(OwnerOf(platform::ResolvePath(site + "bin/" + client)), user->Uid());
        EXPECT_EQ(ReadFile(site + "bin/version.ini"), "[tessanet]\r\nversion=5.6\r\nbuild=2306\r\n");
        // What the user's data and settings folders hold is the user's alone.
        struct stat st {};
        ASSERT_EQ(::stat((home + "/.local/share/orvalis").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        EXPECT_EQ(platform::ReadProfileString(home + "/.config/orvalis/qxlogin.ini", "Main", "user", ""), login);
    }
    // Nothing was written into root's tree: no site beside COMMON, the
    // defaults as the administrator left them, no login file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"COMMON"});
    EXPECT_EQ(ReadFile(common + "qxlogin.ini"), defaults);
    EXPECT_FALSE(Exists(common + "loginhelp.txt"));

    // The second start of each remembers their own name and site code.
    EXPECT_EQ(run(anna, "anna", "second"), 0) << "anna's second start";
    EXPECT_EQ(run(ben, "ben", "second"), 0) << "ben's second start";
}

// The child of the test above, run as one of its users.
TEST(TwoUsersChild, SignsInOrRemembers)
{
    const char* mode = std::getenv(kMode);
    if (!mode)
        GTEST_SKIP() << "run by TwoUsersTest";
    platform::DeploymentSettings settings = DemoDeployment();
    settings.Set("CABundle", std::getenv(kCa));
    platform::SetDeployment(settings);
    PrepareServiceCredentials();
    const std::string login = std::getenv(kLogin);
    ScopedUI ui;
    ui.fake->onProcessEvents = [] { QCoreApplication::processEvents(); };
    LoginServices services;
    services.runInstaller = RunInstallerWindow;
    auto window = std::make_unique<LoginWindow>(std::move(services));
    LoginStartOptions options;
    options.programFolder = std::getenv(kCommon);
    options.isAdmin = false;
    ASSERT_TRUE(window->Start(options));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* user = Find<QLineEdit>(window.get(), "EditLoginID");
    auto* site = Find<QLineEdit>(window.get(), "EditSiteCode");
    ASSERT_TRUE(user && site);
    if (std::string(mode) == "second") {
        EXPECT_EQ(user->text().toStdString(), login);
        EXPECT_EQ(site->text().toStdString(), "9900");
        EXPECT_TRUE(Find<QCheckBox>(window.get(), "ChkBoxRememberMe")->isChecked());
        window->close();
        return;
    }
    EXPECT_TRUE(user->text().isEmpty()) << "nobody else's name is offered";
    TypeInto(user, QString::fromStdString(login));
    TypeInto(site, "9900");
    PressKey(site, Qt::Key_Return);
    auto* heading = Find<QLabel>(window.get(), "LabelAuthenType");
    ASSERT_TRUE(WaitUntil([&] { return heading->text() == "Orvalis - Basic Login"; }, 30000));
    TypeInto(Find(window.get(), "EditPassword"), "demo");
    PressKey(Find(window.get(), "EditPassword"), Qt::Key_Return);
    const std::string started = std::string(std::getenv("HOME")) + "/client-args.txt";
    ASSERT_TRUE(WaitUntil([&] { return Exists(started); }, 90000))
        << (ui->boxes.empty() ? Find<QLabel>(window.get(), "LabelAuthenInfo")->text().toStdString()
                              : ui->boxes[0].text);
    EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    EXPECT_TRUE(ui->boxes.empty()) << ui->boxes[0].text;
}
