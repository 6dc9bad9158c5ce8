// Site folders below an installation root that a group shares.
#include "login/site_folders.h"
#include "support/test_support.h"

#include <cerrno>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Runs `step` in a child process as another user of the group; gives the
// errno the step ended with (0 for success).
int AsMember(uid_t uid, gid_t gid, const std::function<int()>& step)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(255);
        ::_exit(step() == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SiteFoldersTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = ::umask(022); }
    void TearDown() override { ::umask(previous_); }
    qx::test::TempDir dir;

private:
    mode_t previous_ = 022;
};

} // namespace

TEST_F(SiteFoldersTest, InASharedRootTheSiteFolderIsOpenToTheGroupWithTheStickyBit)
{
    const std::string root = dir / "opt/";
    ASSERT_EQ(::mkdir(root.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(root.c_str(), 03775), 0);
    qx::MakeSharedSiteFolder(root + "Serialno_12/");
    EXPECT_EQ(ModeOf(root + "Serialno_12"), 03775u);
}

TEST_F(SiteFoldersTest, ElsewhereTheUmaskDecidesAndExistingFoldersStayAsTheyAre)
{
    const std::string root = dir / "plain/";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    qx::MakeSharedSiteFolder(root + "Serialno_12/");
    EXPECT_EQ(ModeOf(root + "Serialno_12"), 0755u);

    // An administrator's own choice for an existing site folder is kept.
    const std::string shared = dir / "shared/";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02775), 0);
    ASSERT_EQ(::mkdir((shared + "Serialno_12").c_str(), 0750), 0); // the set-group-ID bit is inherited
    qx::MakeSharedSiteFolder(shared + "Serialno_12/");
    EXPECT_EQ(ModeOf(shared + "Serialno_12"), 02750u);
}

TEST_F(SiteFoldersTest, MissingFoldersOnTheWayAreMadeAndAFailureIsReported)
{
    qx::MakeSharedSiteFolder(dir / "a/b/Serialno_1/");
    EXPECT_TRUE(qx::test::Exists(dir / "a/b/Serialno_1"));
    qx::test::WriteFile(dir / "file", "x");
    EXPECT_THROW(qx::MakeSharedSiteFolder(dir / "file/Serialno_1/"), std::exception);
}

TEST_F(SiteFoldersTest, TheUmaskNeverLetsOthersWrite)
{
    for (mode_t given : {000, 002, 007, 027, 077}) {
        ::umask(given);
        qx::LimitUmaskForSites();
        const mode_t now = ::umask(given);
        EXPECT_EQ(now, given | 022) << given;
    }
}

// Two members of the group on a terminal server: each adds an own folder to
// the site's shared folder; neither can move the other's aside (and plant a
// folder of its own in its place), nor COMMON beside it.
TEST_F(SiteFoldersTest, MembersCannotMoveEachOthersFolders)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const gid_t group = 40000;
    const uid_t alice = 40001, bob = 40002;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string root = dir / "opt/";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "COMMON").c_str(), 0755), 0);
    ASSERT_EQ(::chown(root.c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(root.c_str(), 03775), 0);
    qx::MakeSharedSiteFolder(root + "Serialno_12/");
    const std::string site = root + "Serialno_12/";
    EXPECT_EQ(AsMember(alice, group, [&] { return ::mkdir((site + "alice").c_str(), 0755); }), 0);
    EXPECT_EQ(AsMember(bob, group, [&] { return ::mkdir((site + "bob").c_str(), 0755); }), 0);
    EXPECT_EQ(AsMember(bob, group, [&] { return ::rename((site + "alice").c_str(), (site + "moved").c_str()); }),
              EPERM);
    EXPECT_EQ(AsMember(bob, group, [&] { return ::rename((root + "COMMON").c_str(), (root + "moved").c_str()); }),
              EPERM);
    EXPECT_TRUE(qx::test::Exists(site + "alice"));
}
