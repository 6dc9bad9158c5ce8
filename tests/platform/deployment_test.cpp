#include "platform/deployment.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// A relative XDG folder is ignored (it would be read from wherever the
// program was started, /tmp say); an absolute one loses its trailing "/".
TEST(ConfigHome, OnlyAnAbsoluteXdgFolderCounts)
{
    struct Case {
        const char* xdg;
        std::string config, data;
    };
    for (const Case& c :
         {Case{"/srv/xdg/", "/srv/xdg", "/srv/xdg"}, Case{"relative/xdg", "/home/u/.config", "/home/u/.local/share"},
          Case{"", "/home/u/.config", "/home/u/.local/share"}}) {
        SCOPED_TRACE(c.xdg);
        qx::test::ScopedEnv env({{"XDG_CONFIG_HOME", c.xdg}, {"XDG_DATA_HOME", c.xdg}, {"HOME", "/home/u/"}});
        EXPECT_EQ(qx::platform::ConfigHome(), c.config);
        EXPECT_EQ(qx::platform::DataHome(), c.data);
    }
}

// What an administrator's slip in deployment.ini looks like to them: the
// section or the key is named, not a setting that is plainly in the file.
TEST(Deployment, NamesAMissingOrMisspelledSectionAndUnknownKeys)
{
    struct Case {
        const char* name;
        const char* text;
        const char* serviceUser;           // the value read, or null when reading it fails
        const char* requireMessage;        // part of the failure's text
        std::vector<std::string> warnings; // after the file's name and ": "
    };
    const Case cases[] = {
        {"good file", "[Deployment]\nServiceUser=svc\nCABundle=/etc/ca.pem\nUpdateKeys=k.pub\n", "svc", "", {}},
        {"keys without a section",
         "ServiceUser=svc\n",
         nullptr,
         "ServiceUser cannot be read from ",
         {"it has no [Deployment] section"}},
        {"another section only",
         "[Main]\nServiceUser=svc\n",
         nullptr,
         ": it has no [Deployment] section.",
         {"it has no [Deployment] section"}},
        {"misspelled section",
         "; settings\n[Deployement]\nServiceUser=svc\nCABundel=x\n",
         nullptr,
         "it has no [Deployment] section ([Deployement] looks misspelled).",
         {"it has no [Deployment] section ([Deployement] looks misspelled)", "CABundel: did you mean CABundle?"}},
        {"misspelled keys",
         "[deployment]\r\n ServiceUser = svc \r\nCABundel=/etc/ca.pem\r\nServicePasword=x\r\nColour=1\r\n",
         "svc",
         "",
         {"CABundel: did you mean CABundle?", "ServicePasword: did you mean ServicePassword?",
          "Colour is not a deployment setting"}},
        // A wrapped value: what stands left of its "=" may be part of a key and is never repeated.
        {"wrapped value",
         "[Deployment]\nServiceUser=svc\nScrambleKey=abc\nd3Jhc+HBlZC/rZXk==\n",
         "svc",
         "",
         {"a line in [Deployment] is not a setting"}},
    };
    qx::test::TempDir dir;
    const std::string f = dir / "deployment.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::test::WriteFile(f, c.text);
        const auto s = DeploymentSettings::Load(f);
        std::vector<std::string> expected;
        for (const auto& w : c.warnings)
            expected.push_back(f + ": " + w);
        EXPECT_EQ(s.Warnings(), expected);
        if (c.serviceUser) {
            EXPECT_EQ(s.Require("ServiceUser"), c.serviceUser);
            continue;
        }
        try {
            s.Require("ServiceUser");
            ADD_FAILURE() << "no failure";
        } catch (const qx::Error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.requireMessage), std::string::npos) << msg;
            EXPECT_NE(msg.find(f), std::string::npos) << msg;
            EXPECT_EQ(msg.find("is missing"), std::string::npos) << msg;
        }
    }
}
