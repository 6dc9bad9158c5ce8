// The folder type: which links Open follows, the case-insensitive lookup as
// names come and go, and changes that never follow a link.
#include "platform/folder.h"
#include "support/test_support.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx::platform;
using qx::test::TempDir;
using qx::test::WriteFile;

namespace {

// Owner given to a link that must belong to somebody else. It is used only when the test runs as
// root, so it differs from the user who opens the link.
constexpr uid_t kNobody = 65534;

// Reads by path and not through a Folder, so the content checks do not lean on the methods under
// test.
std::string Slurp(const std::string& path)
{
    std::string text;
    ReadWholeFile(path, text);
    return text;
}

} // namespace

// Both links lead to the same folder, so any difference in outcome comes from the link's owner and
// the policy, not from the target.
TEST(Folder, LinkPolicies)
{
    TempDir dir;
    ::mkdir((dir / "base").c_str(), 0755);
    ::mkdir((dir / "target").c_str(), 0755);
    WriteFile(dir / "target/mark", "here");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "base/mine").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "base/theirs").c_str()), 0);
    const bool root = ::geteuid() == 0;
    // lchown changes the link itself; chown would follow it and give away the target folder
    // instead.
    if (root) {
        ASSERT_EQ(::lchown((dir / "base/theirs").c_str(), kNobody, kNobody), 0);
    }
    const Folder base = Folder::OpenPath(dir / "base");
    ASSERT_TRUE(base);

    // The three ways Open can end: a usable folder, an empty one with errno set to ELOOP, or a
    // LinkRefused exception.
    enum class Outcome { Opened, Loop, Refused };
    struct Case {
        const char* name;
        LinkPolicy policy;
        Outcome expected;
        bool needsRoot;
    } cases[] = {
        {"mine", LinkPolicy::Trusted, Outcome::Opened, false},
        {"mine", LinkPolicy::NeverFollow, Outcome::Loop, false},
        {"theirs", LinkPolicy::Trusted, Outcome::Refused, true},
        {"theirs", LinkPolicy::NeverFollow, Outcome::Loop, true},
        {"MINE", LinkPolicy::Trusted, Outcome::Opened, false}, // other spelling, same link
    };
    for (const auto& c : cases) {
        if (c.needsRoot && !root)
            continue; // a link of another user needs root to make
        Outcome got = Outcome::Opened;
        try {
            const Folder opened = base.Open(c.name, c.policy);
            if (!opened) {
                // errno is read right after the failed Open, before another call can overwrite it.
                EXPECT_EQ(errno, ELOOP) << c.name;
                got = Outcome::Loop;
            } else {
                // Only the target folder holds "mark", so finding it shows that the link was
                // really followed.
                EXPECT_EQ(opened.KindOf("mark"), EntryKind::File) << c.name;
            }
        } catch (const LinkRefused& e) {
            EXPECT_NE(e.Link().find(c.name), std::string::npos) << e.what();
            got = Outcome::Refused;
        }
        EXPECT_EQ(got, c.expected) << c.name << " policy " << static_cast<int>(c.policy);
    }
    if (!root)
        GTEST_SKIP() << "links of another user need root; the trusted cases ran";
}

// The link belongs to the running user and "inner" itself is 0755, so only the parent with mode
// 0777 can cause the refusal. Whoever can write there could swap "inner" for another folder.
TEST(Folder, TrustedLinkIntoAFolderOthersCanWriteIsRefused)
{
    TempDir dir;
    ::mkdir((dir / "base").c_str(), 0755);
    ::mkdir((dir / "open").c_str(), 0777);
    ::chmod((dir / "open").c_str(), 0777); // the umask must not tighten it
    ::mkdir((dir / "open/inner").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "open/inner").c_str(), (dir / "base/link").c_str()), 0);
    const Folder base = Folder::OpenPath(dir / "base");
    EXPECT_THROW(base.Open("link", LinkPolicy::Trusted), LinkRefused);
}

// One handle stays open through all the changes, so each lookup must reflect what was done since
// the previous one, both with and without change notification.
TEST(Folder, LookupWithoutCaseFollowsNamesAddedAndRemoved)
{
    for (bool notify : {true, false}) {
        UseChangeNotification(notify);
        TempDir dir;
        const Folder folder = Folder::OpenPath(dir.Path());
        EXPECT_EQ(folder.FindNoCase("DATA.BIN"), "") << notify;
        // Where FindNoCase answers with an empty string, NameNoCase hands back the caller's
        // spelling, which can serve as the name of a new file.
        EXPECT_EQ(folder.NameNoCase("DATA.BIN"), "DATA.BIN") << notify;
        // Thousands of names added to the one folder, as an update run does.
        for (int i = 0; i < 2000; ++i)
            ASSERT_EQ(folder.ReplaceWhole("file" + std::to_string(i) + ".dat", "x"), 0);
        EXPECT_EQ(folder.FindNoCase("FILE1999.DAT"), "file1999.dat") << notify;
        ASSERT_EQ(folder.RemoveFile("file1999.dat"), 0);
        EXPECT_EQ(folder.FindNoCase("FILE1999.DAT"), "") << notify;
        // Old and new name differ only in case, within one folder. The lookup must then give the
        // new spelling although the text asked for is the old one.
        ASSERT_EQ(folder.Rename("file7.dat", folder, "File7.DAT"), 0);
        EXPECT_EQ(folder.FindNoCase("file7.dat"), "File7.DAT") << notify;
        ASSERT_EQ(folder.MakeFolder("Bin"), 0);
        EXPECT_TRUE(folder.Open("BIN", LinkPolicy::NeverFollow)) << notify;
        EXPECT_EQ(folder.Names().size(), 2000u) << notify; // 1999 files and Bin
    }
    // The switch outlives this test, so it is set back for the tests that follow.
    UseChangeNotification(true);
}

TEST(Folder, ChangesNeverFollowALink)
{
    TempDir dir;
    ::mkdir((dir / "site").c_str(), 0755);
    WriteFile(dir / "precious", "keep");
    const std::string target = dir / "precious";
    const Folder site = Folder::OpenPath(dir / "site");
    // Clears the name before linking, since symlink fails when the name is already taken.
    const auto plant = [&](const char* name) {
        ::unlink((dir / (std::string("site/") + name)).c_str());
        ASSERT_EQ(::symlink(target.c_str(), (dir / (std::string("site/") + name)).c_str()), 0);
    };

    plant("a");
    // A link is reported as Other even though it points to a regular file, because KindOf looks at
    // the entry itself.
    EXPECT_EQ(site.KindOf("a"), EntryKind::Other);
    EXPECT_EQ(site.RemoveFile("a"), 0);
    EXPECT_EQ(site.KindOf("a"), EntryKind::Missing);

    plant("b");
    EXPECT_EQ(site.ReplaceWhole("b", "new", 0644), 0);
    EXPECT_EQ(site.KindOf("b"), EntryKind::File); // the link itself was replaced

    plant("c");
    // The link "c" stays in place for all three calls: appending, reading and copying from it must
    // each fail, not reach the target.
    EXPECT_NE(site.AppendLine("c", "line"), 0);
    std::string text;
    EXPECT_FALSE(site.ReadWhole("c", text));
    EXPECT_NE(site.CopyFile("c", site, "d", true), 0);

    // This link points back to the folder that contains it. Removing it as a folder must fail and
    // leave the link standing.
    ASSERT_EQ(::symlink((dir / "site").c_str(), (dir / "site/loop").c_str()), 0);
    EXPECT_NE(site.RemoveFolder("loop"), 0);
    EXPECT_EQ(site.KindOf("loop"), EntryKind::Other);

    EXPECT_EQ(Slurp(target), "keep") << "a change went through a link";
}

// The file ends without a line break, so the first append closes the cut line with "#torn" and
// then writes "third". By the second append the file ends in a line break, and "fourth" gets no
// mark.
TEST(Folder, AppendLineEndsALineACrashCutShort)
{
    TempDir dir;
    WriteFile(dir / "log", "first\nsecond, cut");
    const Folder folder = Folder::OpenPath(dir.Path());
    ASSERT_EQ(folder.AppendLine("log", "third", "#torn"), 0);
    ASSERT_EQ(folder.AppendLine("log", "fourth", "#torn"), 0);
    EXPECT_EQ(Slurp(dir / "log"), "first\nsecond, cut#torn\nthird\nfourth\n");
}

TEST(Folder, HoldsJudgesWhereAFolderStandsNotHowItWasReached)
{
    TempDir dir;
    ::mkdir((dir / "site").c_str(), 0755);
    ::mkdir((dir / "site/bin").c_str(), 0755);
    ::mkdir((dir / "outside").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "site/away").c_str()), 0);
    const Folder site = Folder::OpenPath(dir / "site");
    EXPECT_TRUE(site.Holds(site));
    EXPECT_TRUE(site.Holds(site.Open("bin", LinkPolicy::NeverFollow)));
    // "away" is reached through site but really stands beside it, so it is not held. It is opened
    // as Trusted because NeverFollow would give no folder to ask about.
    EXPECT_FALSE(site.Holds(site.Open("away", LinkPolicy::Trusted)));
    EXPECT_FALSE(site.Open("bin", LinkPolicy::NeverFollow).Holds(site));
}
