#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qx::platform;

TEST(Deployment, ReadsKeysAndNamesAMissingOne)
{
    qx::test::TempDir dir;
    const std::string f = dir / "deployment.ini";
    qx::test::WriteFile(f, "[Deployment]\nApplicationToken=Qx7-DemoToken-16\nhostcodepage=WINDOWS-1252\n");
    const auto s = DeploymentSettings::Load(f);
    EXPECT_EQ(s.Get("ApplicationToken"), "Qx7-DemoToken-16");
    EXPECT_EQ(s.Require("HostCodePage"), "WINDOWS-1252");
    try {
        s.Require("FileCipherKey");
        FAIL();
    } catch (const qx::Error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("FileCipherKey"), std::string::npos);
        EXPECT_NE(msg.find(f), std::string::npos);
    }
}

TEST(Deployment, AMissingFileGivesEmptySettings)
{
    const auto s = DeploymentSettings::Load("/nonexistent/deployment.ini");
    EXPECT_EQ(s.Get("ScrambleKey"), "");
    EXPECT_THROW(s.Require("ScrambleKey"), qx::Error);
}

TEST(ConfigHome, NeverTheSharedTemporaryFolder)
{
    // A user without HOME and without an entry in the user database (run as
    // an unknown user id in a child, which needs root; skipped otherwise).
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take an unknown user id";
    qx::test::TempDir dir;
    ::chmod(dir.Path().c_str(), 0777);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", dir.Path().c_str(), 1);
        if (::setgid(54321) != 0 || ::setuid(54321) != 0)
            ::_exit(3);
        const std::string home = qx::platform::ConfigHome();
        const std::string prefix = dir / "orvalis-54321-";
        ::_exit(home.rfind(prefix, 0) == 0 && home.size() == prefix.size() + 6 + 7 &&
                        home.compare(home.size() - 7, 7, "/config") == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
