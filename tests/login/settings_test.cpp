#include "login/settings.h"

#include "common/password.h"
#include "platform/deployment.h"
#include "platform/ini_file.h"
#include "support/host_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qx;
using namespace qx::test;

TEST(FindRootFolder, FirstCommonFolderAnyCaseRealCaseKept)
{
    struct Case {
        const char* folder;
        std::optional<std::string> root;
    } cases[] = {
        {"/X/COMMON/", "/X/"},
        {"/x/common/", "/x/"},
        {"/opt/Apps/Common", "/opt/Apps/"},
        {"/COMMON/A/COMMON/", "/"},
        {"/x/commonplace/", std::nullopt},
        {"/x/y/", std::nullopt},
        {"/x/uncommon/", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindRootFolder(c.folder), c.root) << c.folder;
}

namespace {

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SetDeployment(DemoDeployment());
        session.ProgramFolder = dir.Path();
        session.SettingsFile = dir / "qxlogin.ini";
    }
    std::string Value(const std::string& section, const std::string& key)
    {
        return platform::ReadProfileString(session.SettingsFile, section, key, "<absent>");
    }
    TempDir dir;
    LoginSession session;
};

} // namespace

TEST_F(SettingsTest, ItemsWithGapsLoadInOrderAndSaveRenumbered)
{
    WriteFile(session.SettingsFile, "[Main]\r\nNumItems=4\r\nSelection=HTTPS://B.example\r\nRememberMe=1\r\n"
                                    "User=anna\r\nSiteCode=9900\r\n[Items]\r\n1=https://a.example\r\n"
                                    "2=https://b.example;extra\r\n4=https://d.example\r\n5=https://e.example\r\n");
    const LoadedSettings loaded = LoadSettings(session);
    EXPECT_EQ(loaded.hosts,
              (std::vector<std::string>{"https://a.example", "https://b.example;extra", "https://d.example"}));
    EXPECT_EQ(loaded.selected, -1) << "Selection must equal a whole entry";
    EXPECT_TRUE(loaded.rememberMe);
    EXPECT_EQ(loaded.user, "anna");
    EXPECT_EQ(session.AuthType, "BASIC");
    EXPECT_TRUE(session.SettingsFileFound);

    WindowSettings w;
    w.hosts = loaded.hosts;
    w.selected = 1;
    SaveSettings(session, w);
    EXPECT_EQ(Value("Main", "numitems"), "3");
    EXPECT_EQ(Value("Items", "3"), "https://d.example");
    EXPECT_EQ(Value("Items", "4"), "https://d.example") << "keys above the count stay";
    EXPECT_EQ(Value("Main", "selection"), "https://b.example;extra");
    EXPECT_EQ(Value("Main", "rememberme"), "0");
}

TEST_F(SettingsTest, SelectionMatchesIgnoringCase)
{
    WriteFile(session.SettingsFile, "[Main]\r\nNumItems=2\r\nSelection=HTTPS://B.EXAMPLE\r\n[Items]\r\n"
                                    "1=https://a.example\r\n2=https://b.example\r\n");
    EXPECT_EQ(LoadSettings(session).selected, 1);
}

TEST_F(SettingsTest, NotRememberedLeavesBoxesEmptyButLoadsStoredPassword)
{
    const std::string scrambled = ScrambleText("geheim");
    WriteFile(session.SettingsFile, "[Main]\r\nRememberMe=0\r\nUser=anna\r\nSiteCode=9900\r\nAuthType=AAD\r\npass=" +
                                        scrambled + "\r\nNumItems=abc\r\n[Items]\r\n1=https://a.example\r\n");
    const LoadedSettings loaded = LoadSettings(session);
    EXPECT_FALSE(loaded.rememberMe);
    EXPECT_EQ(loaded.user, "");
    EXPECT_EQ(session.LoginID, "");
    EXPECT_EQ(session.AuthType, "");
    EXPECT_EQ(session.StoredPassword, "geheim");
    EXPECT_TRUE(loaded.hosts.empty()) << "a NumItems that is no number counts as 0";
}

TEST_F(SettingsTest, SiteCodeWritesFollowTerminalServerAndRememberMe)
{
    struct Case {
        bool terminalServer, remember;
        const char* expected;
    } cases[] = {
        {false, false, ""},        // the session's (empty) site code
        {true, false, "<absent>"}, // not written at all
        {false, true, "4711"},     // the box's text, trailing blanks gone
        {true, true, "4711"},
    };
    for (const auto& c : cases) {
        ::unlink(session.SettingsFile.c_str());
        session.TerminalServer = c.terminalServer;
        session.SiteCode.clear();
        WindowSettings w;
        w.rememberMe = c.remember;
        w.user = "anna \t";
        w.siteCode = "4711  \x01";
        SaveSettings(session, w);
        EXPECT_EQ(Value("Main", "sitecode"), c.expected) << c.terminalServer << c.remember;
        EXPECT_EQ(Value("Main", "user"), c.remember ? "anna" : "<absent>");
        EXPECT_EQ(Value("Main", "numitems"), "0");
    }
}

TEST_F(SettingsTest, PasswordIsSavedOnlyWithTheAutologinFlag)
{
    WriteFile(session.SettingsFile, "[Main]\r\npass=old\r\n");
    WindowSettings w;
    w.password = "neu";
    SaveSettings(session, w);
    EXPECT_EQ(Value("Main", "pass"), "old");

    WriteFile(dir / "AutoLogin.flg", "");
    SaveSettings(session, w);
    EXPECT_EQ(Value("Main", "pass"), ScrambleText("neu"));
    LoginSession again = session;
    LoadSettings(again);
    EXPECT_EQ(again.StoredPassword, "neu");
}

TEST_F(SettingsTest, ReadOnlyProgramFolderSavesNothing)
{
    ::chmod(dir.Path().c_str(), 0555);
    EXPECT_TRUE(RunWithoutPrivileges([&] {
        WindowSettings w;
        w.rememberMe = true;
        SaveSettings(session, w); // the folder belongs to someone else
        struct stat st {};
        return ::stat(session.SettingsFile.c_str(), &st) != 0;
    }));
    ::chmod(dir.Path().c_str(), 0755);
}
