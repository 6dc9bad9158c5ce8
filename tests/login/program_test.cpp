// The qxlogin program itself, started from an installation tree: one instance
// per program file, a second start ends with 0, a termination signal closes
// the window the normal way (settings saved).
#include "platform/ini_file.h"
#include "support/test_support.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qx::test;

namespace {

pid_t Spawn(const std::string& program, const std::string& runtime)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// The exit code, or -1 when the process did not end in time (it is then killed).
int WaitExit(pid_t pid, int timeoutMs)
{
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

bool HasSocket(const std::string& folder)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".sock")
            return true;
    return false;
}

} // namespace

TEST(QxloginProgram, OneInstancePerProgramFileAndSignalsCloseNormally)
{
    TempDir dir;
    const std::string common = dir / "root/COMMON/";
    std::filesystem::create_directories(common);
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/qxlogin", common + "qxlogin");
    std::filesystem::copy_file(std::string(QX_BIN_DIR) + "/deployment.ini", common + "deployment.ini");
    WriteFile(common + "qxlogin.ini", "[Main]\r\nNumItems=1\r\n[Items]\r\n1=https://127.0.0.1:1\r\n");
    const std::string runtime = dir / "runtime";
    ::mkdir(runtime.c_str(), 0700);

    const pid_t first = Spawn(common + "qxlogin", runtime);
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        ready = HasSocket(runtime);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ready) << "the first instance listens beside its lock";
    EXPECT_EQ(WaitExit(Spawn(common + "qxlogin", runtime), 10000), 0) << "the second start ends with 0";
    ASSERT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first still runs";

    ::kill(first, SIGTERM);
    EXPECT_EQ(WaitExit(first, 10000), 0);
    // Closing saved the settings under their written names.
    EXPECT_EQ(qx::platform::ReadProfileString(common + "qxlogin.ini", "Main", "rememberme", "<absent>"), "0");
    EXPECT_EQ(qx::platform::ReadProfileString(common + "qxlogin.ini", "Items", "1", ""), "https://127.0.0.1:1");

    // A copy in another folder does not count as the same program.
    const std::string other = dir / "other/COMMON/";
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(common + "qxlogin", other + "qxlogin");
    std::filesystem::copy_file(common + "deployment.ini", other + "deployment.ini");
    const pid_t a = Spawn(common + "qxlogin", runtime);
    const pid_t b = Spawn(other + "qxlogin", runtime);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(::waitpid(b, nullptr, WNOHANG), 0) << "both run";
    ::kill(a, SIGTERM);
    ::kill(b, SIGTERM);
    EXPECT_EQ(WaitExit(a, 10000), 0);
    EXPECT_EQ(WaitExit(b, 10000), 0);
}
