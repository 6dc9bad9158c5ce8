/*
 * Writes small ini files, runs the login settings code on them and checks what reaches the
 * session, the returned values and the disk. LoadSettings both returns values for the window and
 * writes into the session it is given, so several tests load into a copy. SaveSettings goes the
 * other way, from the window's values to the shared file or the user's own one, with the password
 * in a separate file. The fixture supplies a session whose paths lie in a temporary folder.
 */
#include "login/settings.h"

#include "common/fileops.h"
#include "common/install_tree.h"
#include "common/password.h"
#include "platform/deployment.h"
#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "support/host_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qx;
using namespace qx::test;

// The match is on a whole path component, in any case and with or without a closing slash, and the
// result keeps the input's spelling up to that component. In "/COMMON/A/COMMON/" the first match
// wins, which leaves "/", while "commonplace" and "uncommon" merely contain the word and give no
// root.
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

// GoogleTest builds a new object for each test, so no files or session values carry over between
// tests. SetUp leaves UserSettingsFile alone; the tests of the user's own file set it themselves.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::SetDeployment(DemoDeployment());
        session.ProgramFolder = dir.Path();
        session.SettingsFile = dir / "qxlogin.ini";
        // The "private" folder is not made here. SaveSettings creates it when it stores a
        // password, while a test that plants a password file has to make the folder first.
        session.PasswordFile = dir / "private/qxlogin.ini";
    }
    std::string Value(const std::string& section, const std::string& key)
    {
        // The default tells a missing key from one stored with an empty value, a difference the
        // site code test depends on. This reads the shared file, so values in the user's own file
        // need another reader.
        return platform::ReadProfileString(session.SettingsFile, section, key, "<absent>");
    }
    TempDir dir;
    LoginSession session;
};

} // namespace

TEST_F(SettingsTest, ItemsWithGapsLoadInOrderAndSaveRenumbered)
{
    // NumItems=4 makes the load look at keys 1 to 4. Key 3 is missing and is skipped without
    // ending the list, and key 5 lies beyond the count, so three hosts remain.
    WriteFile(session.SettingsFile, "[Main]\r\nNumItems=4\r\nSelection=HTTPS://B.example\r\nRememberMe=1\r\n"
                                    "User=anna\r\nSiteCode=9900\r\n[Items]\r\n1=https://a.example\r\n"
                                    "2=https://b.example;extra\r\n4=https://d.example\r\n5=https://e.example\r\n");
    const LoadedSettings loaded = LoadSettings(session);
    EXPECT_EQ(loaded.hosts,
              (std::vector<std::string>{"https://a.example", "https://b.example;extra", "https://d.example"}));
    // The Selection differs from the second entry by more than case, since ";extra" is missing, so
    // nothing is selected.
    EXPECT_EQ(loaded.selected, -1) << "Selection must equal a whole entry";
    EXPECT_TRUE(loaded.rememberMe);
    EXPECT_EQ(loaded.user, "anna");
    // The file has no AuthType key, so with RememberMe=1 the load falls back to this value.
    EXPECT_EQ(session.AuthType, "BASIC");
    EXPECT_TRUE(session.SettingsFileFound);

    WindowSettings w;
    w.hosts = loaded.hosts;
    // The index counts from 0, so 1 picks the second host, and its full text is what gets written
    // as the Selection.
    w.selected = 1;
    SaveSettings(session, w);
    EXPECT_EQ(Value("Main", "numitems"), "3");
    EXPECT_EQ(Value("Items", "3"), "https://d.example");
    // The old key 4 is harmless because numitems is now 3 and a later load stops there.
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

// RememberMe=0 holds back the user and the authentication type even though the file has both. The
// stored password does not depend on that switch and still reaches the session.
TEST_F(SettingsTest, NotRememberedLeavesBoxesEmptyButLoadsStoredPassword)
{
    const std::string scrambled = ScrambleText("geheim");
    WriteFile(session.SettingsFile, "[Main]\r\nRememberMe=0\r\nUser=anna\r\nSiteCode=9900\r\nAuthType=AAD\r\n"
                                    "NumItems=abc\r\n[Items]\r\n1=https://a.example\r\n");
    ::mkdir((dir / "private").c_str(), 0700);
    // The file holds the scrambled text, and the load turns it back into plain text before putting
    // it in the session.
    WriteFile(session.PasswordFile, "[Main]\r\npass=" + scrambled + "\r\n");
    const LoadedSettings loaded = LoadSettings(session);
    EXPECT_FALSE(loaded.rememberMe);
    EXPECT_EQ(loaded.user, "");
    EXPECT_EQ(session.LoginID, "");
    EXPECT_EQ(session.AuthType, "");
    EXPECT_EQ(session.StoredPassword, "geheim");
    // With a count of 0 the load ignores key 1, although it is there.
    EXPECT_TRUE(loaded.hosts.empty()) << "a NumItems that is no number counts as 0";
}

// With "Remember me" on, the window's site code is written whatever the terminal server flag says.
// With it off, the session's own site code is written, except on a terminal server, where the key
// is left out.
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
        // Every row starts without a file and with an empty session site code. Otherwise a value
        // from the row before could pass for one written by this save.
        session.SiteCode.clear();
        WindowSettings w;
        w.rememberMe = c.remember;
        w.user = "anna \t";
        // Trimming takes control characters as well as blanks from the end: the \x01 has to go
        // before the two spaces behind the digits can, which leaves "4711".
        w.siteCode = "4711  \x01";
        SaveSettings(session, w);
        EXPECT_EQ(Value("Main", "sitecode"), c.expected) << c.terminalServer << c.remember;
        // Unlike the site code, the user name depends on "Remember me" alone.
        EXPECT_EQ(Value("Main", "user"), c.remember ? "anna" : "<absent>");
        EXPECT_EQ(Value("Main", "numitems"), "0");
    }
}

// The flag is an empty file in the program folder, so its presence counts and not its content. The
// tests spell its name in different case, and both spellings work. Without it a save neither
// replaces nor removes an existing pass entry.
TEST_F(SettingsTest, PasswordIsSavedOnlyWithTheAutologinFlag)
{
    WriteFile(session.SettingsFile, "[Main]\r\npass=old\r\n");
    WindowSettings w;
    w.password = "neu";
    SaveSettings(session, w);
    EXPECT_EQ(Value("Main", "pass"), "old");

    WriteFile(dir / "AutoLogin.flg", "");
    SaveSettings(session, w);
    EXPECT_EQ(platform::ReadProfileString(session.PasswordFile, "Main", "pass", "<absent>"), ScrambleText("neu"));
    // The shared file still says pass=old here, so getting "neu" shows that the load reads the
    // password file instead.
    LoginSession again = session;
    LoadSettings(again);
    EXPECT_EQ(again.StoredPassword, "neu");
}

TEST_F(SettingsTest, AStoredPasswordNeverLandsInAFileOthersCanRead)
{
    // The shared qxlogin.ini is this user's to write, but others may read it.
    WriteFile(session.SettingsFile, "[Main]\r\nNumItems=1\r\n[Items]\r\n1=https://a.example\r\n");
    ::chmod(session.SettingsFile.c_str(), 0644);
    WriteFile(dir / "autologin.flg", "");
    WindowSettings w;
    w.password = "geheim";
    w.hosts = {"https://a.example"};
    SaveSettings(session, w);

    // The raw text is searched because a lookup by key would miss the scrambled password if it
    // were written under another key or section.
    std::string shared;
    ASSERT_TRUE(platform::ReadWholeFile(session.SettingsFile, shared));
    EXPECT_EQ(shared.find(ScrambleText("geheim")), std::string::npos) << shared;
    EXPECT_EQ(Value("Main", "pass"), "<absent>");
    struct stat st {};
    ASSERT_EQ(::stat(session.PasswordFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "private").c_str(), &st), 0);
    // The mask covers the group and other bits only, so the owner's bits are left open, whereas
    // the file above must be exactly 0600.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the folder of a stored password is the user's alone";

    // Read back from there alone; one left in the shared file is never taken.
    WriteFile(session.SettingsFile, "[Main]\r\npass=" + ScrambleText("alt") + "\r\n");
    LoginSession again = session;
    LoadSettings(again);
    EXPECT_EQ(again.StoredPassword, "geheim");
    // The same session is loaded again while it still holds "geheim". A load that finds no
    // password must clear the old one, not leave it standing.
    EraseFiles(session.PasswordFile);
    LoadSettings(again);
    EXPECT_EQ(again.StoredPassword, "");
}

TEST_F(SettingsTest, ReadOnlyProgramFolderSavesNothing)
{
    ::chmod(dir.Path().c_str(), 0555);
    // Mode bits do not stop root from writing, so the save has to run without privileges for the
    // 0555 folder to mean anything. The result is true when stat finds no settings file
    // afterwards.
    EXPECT_TRUE(RunWithoutPrivileges([&] {
        WindowSettings w;
        w.rememberMe = true;
        SaveSettings(session, w); // the folder belongs to someone else
        struct stat st {};
        return ::stat(session.SettingsFile.c_str(), &st) != 0;
    }));
    ::chmod(dir.Path().c_str(), 0755);
}

// Where the settings are written: beside the program when that file can be
// written (through a link to the system's copy too), else in the user's own
// configuration folder.
TEST_F(SettingsTest, TheUsersOwnFileIsUsedOnlyWhenTheProgramsCannotBeWritten)
{
    // This folder is never created: UserSettingsFileFor only has to choose a path, so the expected
    // name can be compared without any file behind it.
    const std::string config = dir / "config";
    ScopedEnv env({{"XDG_CONFIG_HOME", config.c_str()}});
    const std::string own = config + "/orvalis/qxlogin.ini";
    // The system's copy in a folder of root's; the program folder open to all.
    const std::string etc = dir / "etc/";
    ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
    WriteFile(etc + "qxlogin.ini", "[Main]\r\n");
    const std::string open = dir / "open/";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // mkdir's mode is cut down by the umask, for example 0777 to 0755 under 022, so the folder is
    // opened to all by a separate chmod.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    // The link sits in a folder anyone can write while its target does not, so looking at the
    // folder alone would give the wrong answer.
    ASSERT_EQ(::symlink((etc + "qxlogin.ini").c_str(), (open + "linked.ini").c_str()), 0);
    const std::string packaged = dir / "packaged/";
    ASSERT_EQ(::mkdir(packaged.c_str(), 0755), 0);
    WriteFile(packaged + kPackageMarker, "");
    WriteFile(packaged + "qxlogin.ini", "[Main]\r\n");
    // An empty expected value means that the program's file is used and no separate user file is
    // needed. In the last row the marker in the folder decides, even though the file itself could
    // be written.
    const struct {
        std::string file;
        bool unprivileged;
        std::string expected;
    } cases[] = {
        {dir / "qxlogin.ini", false, ""},       // the program's folder is the user's
        {dir / "qxlogin.ini", true, own},       // it is not
        {open + "missing.ini", true, ""},       // a writable folder without the file yet
        {open + "linked.ini", true, own},       // a link to a copy the user cannot write
        {open + "linked.ini", false, ""},       // which root can
        {packaged + "qxlogin.ini", false, own}, // the package's defaults: root's choices go to root's own file
    };
    for (const auto& c : cases) {
        const auto check = [&] { return UserSettingsFileFor(c.file) == c.expected; };
        EXPECT_TRUE(c.unprivileged ? RunWithoutPrivileges(check) : check()) << c.file << " " << c.unprivileged;
    }
}

TEST_F(SettingsTest, TheUsersOwnValuesAreReadOverTheAdministratorsDefaults)
{
    // Neither this file nor its folder exists yet, and the first load must manage with the shared
    // file alone.
    session.UserSettingsFile = dir / "own/qxlogin.ini";
    WriteFile(session.SettingsFile, "[Main]\r\nRememberMe=1\r\nNumItems=2\r\nSelection=https://b.example\r\n"
                                    "User=admin\r\n[Items]\r\n1=https://a.example\r\n2=https://b.example\r\n");
    // Nothing of the user's yet: the defaults alone.
    EXPECT_FALSE(SettingsFound(LoginSession{}));
    EXPECT_TRUE(SettingsFound(session));
    LoadedSettings loaded = LoadSettings(session);
    EXPECT_EQ(loaded.hosts, (std::vector<std::string>{"https://a.example", "https://b.example"}));
    EXPECT_EQ(loaded.selected, 1);
    EXPECT_EQ(loaded.user, "admin");

    ASSERT_EQ(::mkdir((dir / "own").c_str(), 0700), 0);
    // Single values are merged key by key, but the host list comes from one file as a whole. In
    // the second row numitems=1 hides the user's key 2, and the defaults' two hosts do not fill
    // the gap. In the third row the name stays empty although both files have one.
    const struct {
        const char* own;
        std::vector<std::string> hosts;
        int selected;
        bool remember;
        const char* user;
        const char* siteCode;
    } cases[] = {
        // The user's name and site code over the defaults; the defaults' host list.
        {"[main]\nuser=alice\nsitecode=9900\n", {"https://a.example", "https://b.example"}, 1, true, "alice", "9900"},
        // The user's own list replaces the defaults' list as a whole.
        {"[Main]\nnumitems=1\nselection=https://c.example\n[Items]\n1=https://c.example\n2=https://x.example\n",
         {"https://c.example"},
         0,
         true,
         "admin",
         ""},
        // The user's "Remember me" off wins over the default's on.
        {"[Main]\nrememberme=0\nuser=alice\n", {"https://a.example", "https://b.example"}, 1, false, "", ""},
    };
    for (const auto& c : cases) {
        WriteFile(session.UserSettingsFile, c.own);
        // A fresh copy for each row keeps values loaded for one row from showing up in the next.
        LoginSession s = session;
        loaded = LoadSettings(s);
        EXPECT_EQ(loaded.hosts, c.hosts) << c.own;
        EXPECT_EQ(loaded.selected, c.selected) << c.own;
        EXPECT_EQ(loaded.rememberMe, c.remember) << c.own;
        EXPECT_EQ(loaded.user, c.user) << c.own;
        EXPECT_EQ(loaded.siteCode, c.siteCode) << c.own;
        EXPECT_TRUE(s.SettingsFileFound);
    }
    // A stored password is the user's own: one in the shared defaults is never taken.
    WriteFile(session.SettingsFile, "[Main]\r\npass=" + ScrambleText("secret") + "\r\n");
    WriteFile(session.UserSettingsFile, "[Main]\r\n");
    {
        LoginSession s = session;
        LoadSettings(s);
        EXPECT_EQ(s.StoredPassword, "");
    }
    // The user's file alone counts as settings found.
    EraseFiles(session.SettingsFile);
    EXPECT_TRUE(SettingsFound(session));
}

TEST_F(SettingsTest, SavingGoesToTheUsersOwnFileAndLeavesTheDefaultsAlone)
{
    const std::string defaults = "[Main]\r\nRememberMe=1\r\nNumItems=1\r\n[Items]\r\n1=https://a.example\r\n";
    WriteFile(session.SettingsFile, defaults);
    // Two levels of folders are missing here, and the save must create them.
    session.UserSettingsFile = dir / "config/orvalis/qxlogin.ini";
    session.AuthType = "BASIC";
    WindowSettings w;
    w.rememberMe = true;
    w.user = "alice ";
    w.siteCode = "9900";
    w.hosts = {"https://a.example", "https://b.example"};
    w.selected = 1;
    SaveSettings(session, w);
    // Comparing the whole text catches any rewrite of the defaults, even one that keeps the
    // values.
    EXPECT_EQ(ReadFile(session.SettingsFile), defaults);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "config/orvalis").c_str(), &st), 0);
    // The wider mask also takes in the setuid, setgid and sticky bits, so the folder must be
    // exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const auto own = [&](const char* section, const char* key) {
        return platform::ReadProfileString(session.UserSettingsFile, section, key, "<absent>");
    };
    EXPECT_EQ(own("Main", "user"), "alice");
    EXPECT_EQ(own("Main", "sitecode"), "9900");
    EXPECT_EQ(own("Main", "rememberme"), "1");
    EXPECT_EQ(own("Main", "selection"), "https://b.example");
    EXPECT_EQ(own("Main", "numitems"), "2");
    EXPECT_EQ(own("Items", "2"), "https://b.example");

    // The next start reads back what this one saved.
    LoginSession next = session;
    const LoadedSettings loaded = LoadSettings(next);
    EXPECT_EQ(loaded.user, "alice");
    EXPECT_EQ(loaded.siteCode, "9900");
    // Index 1 is b.example, which the defaults do not list, so both the list and the selection
    // came from the user's file.
    EXPECT_EQ(loaded.selected, 1);
}

// Putting a new file in place under the link's name would turn the link into a plain file and
// leave its target with the old values. The save must write through to the target.
TEST_F(SettingsTest, SavingThroughALinkKeepsTheLink)
{
    const std::string target = dir / "etc-qxlogin.ini";
    WriteFile(target, "[Main]\r\nNumItems=0\r\n");
    session.SettingsFile = dir / "linked/qxlogin.ini";
    ASSERT_EQ(::mkdir((dir / "linked").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), session.SettingsFile.c_str()), 0);
    WindowSettings w;
    w.hosts = {"https://a.example"};
    SaveSettings(session, w);
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and report the target.
    ASSERT_EQ(::lstat(session.SettingsFile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(platform::ReadProfileString(target, "Items", "1", ""), "https://a.example");
}
