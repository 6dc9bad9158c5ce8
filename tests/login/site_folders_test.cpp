// Site folders below an installation root that a group shares.
#include "login/site_folders.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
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
    ASSERT_EQ(::mkdir((shared + "Serialno_12").c_str(), 0750), 0);
    qx::MakeSharedSiteFolder(shared + "Serialno_12/");
    EXPECT_EQ(ModeOf(shared + "Serialno_12"), 0750u);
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
