/*
 * Checks the lookup of command-line options and environment variables, including their length
 * limits. Each check first sets the process-wide arguments or environment and then queries them.
 */
#include "common/system.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace qx;

TEST(GetCmdLineOption, FindsKeysAnywhereWithoutRegardToCase)
{
    std::string v;
    SetCommandLineArgs({"/lang=De"});
    EXPECT_TRUE(GetCmdLineOption("/Lang=", v));
    EXPECT_EQ(v, "De");
    // The key may start in the middle of an argument; the value is whatever follows it there.
    SetCommandLineArgs({"C:\\x/LANG=fr"});
    EXPECT_TRUE(GetCmdLineOption("/Lang=", v));
    EXPECT_EQ(v, "fr");
    SetCommandLineArgs({"/Debug", "/lang=fr"});
    // An option without a value is still found and gives empty text.
    EXPECT_TRUE(GetCmdLineOption("/Debug", v));
    EXPECT_EQ(v, "");
    SetCommandLineArgs({"/Lang=" + std::string(150, 'x')});
    EXPECT_TRUE(GetCmdLineOption("/Lang=", v));
    // A long value is cut to 99 characters, not refused.
    EXPECT_EQ(v, std::string(99, 'x'));
    SetCommandLineArgs({"/other"});
    v = "stale";
    EXPECT_FALSE(GetCmdLineOption("/Lang=", v));
    // A failed lookup must clear the old value, not leave it standing.
    EXPECT_EQ(v, "");
    SetCommandLineArgs({});
    EXPECT_FALSE(GetCmdLineOption("/Debug", v));
}

TEST(GetEnvVar, NamesAndLimits)
{
    ::setenv("QX_TEST_VAR", "value", 1);
    EXPECT_EQ(GetEnvVar("QX_TEST_VAR"), "value");
    EXPECT_EQ(GetEnvVar("qx_test_var"), "value"); // names without regard to case, as on Windows
    ::setenv("QX_TEST_VAR", std::string(255, 'a').c_str(), 1);
    EXPECT_EQ(GetEnvVar("QX_TEST_VAR"), std::string(255, 'a'));
    ::setenv("QX_TEST_VAR", std::string(256, 'a').c_str(), 1);
    // Unlike an option, a variable over the limit gives empty text, not a shortened value.
    EXPECT_EQ(GetEnvVar("QX_TEST_VAR"), "");
    // The limit counts characters: 255 two-byte letters are kept, 256 are not.
    std::string e255;
    for (int i = 0; i < 255; ++i)
        e255 += "\xC3\xA9";
    ::setenv("QX_TEST_VAR", e255.c_str(), 1);
    EXPECT_EQ(GetEnvVar("QX_TEST_VAR"), e255);
    ::setenv("QX_TEST_VAR", (e255 + "\xC3\xA9").c_str(), 1);
    EXPECT_EQ(GetEnvVar("QX_TEST_VAR"), "");
    ::unsetenv("QX_TEST_VAR");
    EXPECT_EQ(GetEnvVar("QX_TEST_VAR"), "");
    ::setenv("USER", "alice", 1);
    // The Windows names USERNAME and AppData are answered from USER and XDG_CONFIG_HOME.
    EXPECT_EQ(GetEnvVar("username"), "alice");
    ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(GetEnvVar("AppData"), "/tmp/cfg");
}
