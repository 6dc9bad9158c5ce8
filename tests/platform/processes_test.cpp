#include "platform/processes.h"
#include "platform/unicode.h"
#include "support/test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qx::platform;
using qx::test::TempDir;

TEST(SplitCommandLine, FollowsWindowsRules)
{
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  a  b ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"/User=\"J Doe\" /x", {"/User=J Doe", "/x"}},
        {"a\\\\\"b c\"", {"a\\b c"}},        // two backslashes + quote: one backslash, quote groups
        {"a\\\"b", {"a\"b"}},                // backslash + quote: a literal quote
        {"C:\\dir\\ x", {"C:\\dir\\", "x"}}, // backslashes elsewhere stay
        {"\"a\"\"b\"", {"a\"b"}},            // "" inside quotes
        {"\"\"", {""}},                      // an empty argument
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
}

namespace {
// A copy of the stub under a name no other process has.
std::string StubCopy(const TempDir& dir, const std::string& tag)
{
    const std::string name = "qxstub-" + tag + "-" + std::to_string(::getpid());
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qx_test_stub", dir / name);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
    return name;
}

bool WaitFor(const std::function<bool()>& cond)
{
    for (int i = 0; i < 200; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}
} // namespace

TEST(Processes, StartsDetachedWithSplitArgumentsAndNoShell)
{
    TempDir dir;
    const std::string stub = dir / StubCopy(dir, "args");
    const std::string out = dir / "args.txt";
    const int r = StartDetached(stub, "args " + out + " \"two words\" $HOME;x", dir.Path());
    EXPECT_GT(r, 32);
    ASSERT_TRUE(WaitFor([&] { return qx::test::Exists(out) && qx::test::ReadFile(out).size() > 0; }));
    EXPECT_TRUE(WaitFor([&] { return qx::test::ReadFile(out) == "two words\n$HOME;x\n"; }));
}

TEST(Processes, TheStartedProgramInheritsNoDescriptors)
{
    TempDir dir;
    const std::string stub = dir / StubCopy(dir, "fds");
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = ::open((dir / "leak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);
    ASSERT_GT(StartDetached(stub, "fds " + dir / "fds.txt", ""), 32);
    ::close(leaked);
    ASSERT_TRUE(
        WaitFor([&] { return qx::test::Exists(dir / "fds.txt") && !qx::test::ReadFile(dir / "fds.txt").empty(); }));
    EXPECT_EQ(qx::test::ReadFile(dir / "fds.txt"), "0 1 2\n");
}

// What was checked is what runs: the name may lead elsewhere by the time the
// program starts.
TEST(Processes, StartsTheOpenFileNotWhatItsNameLeadsToNow)
{
    TempDir dir;
    const struct {
        const char* what;
        bool script; // a "#!" program, which its interpreter reads through the handle
    } cases[] = {{"a program", false}, {"a script", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "client-" + std::string(c.script ? "script" : "program");
        const std::string out = dir / (name + ".txt");
        if (c.script) {
            qx::test::WriteFile(dir / name, "#!/bin/sh\nprintf '%s\\n' \"checked $1\" > \"$2\"\n");
            std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        } else {
            std::filesystem::rename(dir / StubCopy(dir, "checked"), dir / name);
        }
        const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Swapped after the check: a program that would write something else.
        std::filesystem::rename(dir / name, dir / (name + ".checked"));
        qx::test::WriteFile(dir / name, "#!/bin/sh\necho swapped > \"$2\"\necho swapped > \"$3\"\n");
        std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
        const std::string params = c.script ? "run " + out : "args " + out + " run";
        EXPECT_GT(StartDetachedFile(fd, dir / name, params, ""), 32);
        ::close(fd);
        ASSERT_TRUE(WaitFor([&] { return qx::test::Exists(out) && !qx::test::ReadFile(out).empty(); }));
        EXPECT_EQ(qx::test::ReadFile(out), c.script ? "checked run\n" : "run\n");
    }
}

TEST(Processes, StartFailuresGiveWindowsCodes)
{
    TempDir dir;
    EXPECT_EQ(StartDetached(dir / "missing", "", ""), 2);
    qx::test::WriteFile(dir / "notexec", "data");
    EXPECT_TRUE(qx::test::RunWithoutPrivileges([&] { return StartDetached(dir / "notexec", "", "") == 5; }));
    qx::test::WriteFile(dir / "garbage", "\x01\x02\x03\x04garbage");
    std::filesystem::permissions(dir / "garbage", std::filesystem::perms::owner_all);
    EXPECT_EQ(StartDetached(dir / "garbage", "", ""), 11);
}

TEST(Processes, FindsAndEndsOwnProcessesByName)
{
    TempDir dir;
    const std::string name = StubCopy(dir, "sleep");
    ASSERT_GT(StartDetached(dir / name, "", ""), 32);
    ASSERT_TRUE(WaitFor([&] { return FindProcessesByName(name).size() == 1; }));
    // Names match without regard to case.
    EXPECT_EQ(FindProcessesByName(qx::platform::Utf8Upper(name)).size(), 1u);
    EXPECT_EQ(KillProcessesByName(name), 1);
    EXPECT_TRUE(WaitFor([&] { return FindProcessesByName(name).empty(); }));
    EXPECT_TRUE(FindProcessesByName("no-such-program-qx").empty());
}

TEST(Processes, SigkillFollowsWhenSigtermIsIgnored)
{
    TempDir dir;
    const std::string name = StubCopy(dir, "stubborn");
    ASSERT_GT(StartDetached(dir / name, "stubborn", ""), 32);
    ASSERT_TRUE(WaitFor([&] { return FindProcessesByName(name).size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let it install its handler
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KillProcessesByName(name), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    EXPECT_TRUE(WaitFor([&] { return FindProcessesByName(name).empty(); }));
}

TEST(Processes, AReusedProcessIdIsNeverSignalled)
{
    // The listing names a process id under the wanted name, but the live
    // process behind that id is another program, as when the found process
    // ended and its id went to someone else before the signal.
    TempDir dir;
    const std::string innocent = StubCopy(dir, "innocent");
    ASSERT_GT(StartDetached(dir / innocent, "", ""), 32);
    ASSERT_TRUE(WaitFor([&] { return FindProcessesByName(innocent).size() == 1; }));
    const pid_t pid = FindProcessesByName(innocent).front();
    const std::string wanted = "qxstub-gone-" + std::to_string(::getpid());
    const std::string fakeProc = dir / "proc";
    std::filesystem::create_directories(fakeProc + "/" + std::to_string(pid));
    ::symlink(("/opt/" + wanted).c_str(), (fakeProc + "/" + std::to_string(pid) + "/exe").c_str());
    ASSERT_EQ(FindProcessesByName(wanted, fakeProc), std::vector<pid_t>{pid});

    EXPECT_EQ(KillProcessesByName(wanted, fakeProc), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(FindProcessesByName(innocent).size(), 1u) << "an unrelated process was ended";
    EXPECT_EQ(KillProcessesByName(innocent), 1);
    EXPECT_TRUE(WaitFor([&] { return FindProcessesByName(innocent).empty(); }));
}

TEST(Processes, EndingReturnsAsSoonAsTheProcessesAreGone)
{
    TempDir dir;
    const std::string name = StubCopy(dir, "quick");
    ASSERT_GT(StartDetached(dir / name, "", ""), 32);
    ASSERT_GT(StartDetached(dir / name, "", ""), 32);
    ASSERT_TRUE(WaitFor([&] { return FindProcessesByName(name).size() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KillProcessesByName(name), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(Processes, OwnOnlyLeavesOtherUsersProcessesAloneEvenForRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user";
    TempDir dir;
    const std::string name = StubCopy(dir, "other");
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec |
                                                 std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another user's client, as on a shared machine.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(126);
        const std::string path = dir / name;
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WaitFor([&] { return FindProcessesByName(name).size() == 1; }));
    EXPECT_TRUE(FindProcessesByName(name, "/proc", ProcessOwners::OwnOnly).empty());
    EXPECT_EQ(KillProcessesByName(name, "/proc", ProcessOwners::OwnOnly), 0);
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "still running";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(Processes, ClientsAreMatchedByTheFileTheyRunNotByTheirName)
{
    TempDir dir;
    // The site's client and an unrelated program of the same name.
    const std::string name = StubCopy(dir, "client");
    for (const char* folder : {"site", "other"}) {
        ::mkdir((dir / folder).c_str(), 0755);
        std::filesystem::copy_file(dir / name, dir / (std::string(folder) + "/" + name));
        std::filesystem::permissions(dir / (std::string(folder) + "/" + name), std::filesystem::perms::owner_all);
    }
    const std::string client = dir / ("site/" + name);
    ASSERT_GT(StartDetached(client, "", ""), 32);
    ASSERT_GT(StartDetached(dir / ("other/" + name), "", ""), 32);
    ASSERT_TRUE(WaitFor([&] { return FindProcessesByName(name).size() == 2; }));
    EXPECT_EQ(FindProcessesByExecutable(client).size(), 1u);
    EXPECT_TRUE(FindProcessesByExecutable(dir / name).empty()); // the same content elsewhere is another file
    EXPECT_TRUE(FindProcessesByExecutable(dir / "missing").empty());
    // An update renames a new file over the running client: it still counts.
    std::filesystem::copy_file(client, dir / "new");
    ASSERT_EQ(::rename((dir / "new").c_str(), client.c_str()), 0);
    EXPECT_EQ(FindProcessesByExecutable(client).size(), 1u);
    EXPECT_EQ(KillProcessesByExecutable(client), 1);
    EXPECT_TRUE(WaitFor([&] { return FindProcessesByExecutable(client).empty(); }));
    EXPECT_EQ(FindProcessesByName(name).size(), 1u); // the unrelated program runs on
    EXPECT_EQ(KillProcessesByName(name), 1);
}
