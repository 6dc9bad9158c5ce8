// Where a user's sites go: beside COMMON in an unpackaged tree the user can
// write, else in the user's own data folder.
#include "common/install_tree.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::test;

namespace {

enum class Marker { None, File, Link };

struct RootCase {
    const char* name;
    Marker marker;
    bool writable;  // the installation root and COMMON can be written by the user
    bool expectOwn; // the user's own root is chosen
};

const RootCase kRootCases[] = {
    {"packaged", Marker::File, true, true},
    {"packaged and read-only", Marker::File, false, true},
    {"unwritable unpackaged tree", Marker::None, false, true},
    {"writable unpackaged tree", Marker::None, true, false},
    {"a link named like the marker does not count", Marker::Link, true, false},
};

class InstallRootChoice : public ::testing::TestWithParam<RootCase> {};

TEST_P(InstallRootChoice, SitesGoBesideCommonOnlyInAWritableUnpackagedTree)
{
    const RootCase& c = GetParam();
    TempDir dir;
    const std::string root = dir / "inst/";
    const std::string common = root + "COMMON/";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(common.c_str(), 0755), 0);
    if (c.marker == Marker::File)
        WriteFile(common + kPackageMarker, "");
    if (c.marker == Marker::Link) {
        ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (common + kPackageMarker).c_str()), 0);
    }
    const std::string data = dir / "data";
    ScopedEnv env({{"XDG_DATA_HOME", data.c_str()}});
    const std::string expected = c.expectOwn ? data + "/orvalis/" : root;
    if (c.writable) {
        // Open to the unprivileged user who runs the check.
        ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(common.c_str(), 0777), 0);
    }
    // Run as an ordinary user: root can write any folder.
    EXPECT_TRUE(RunWithoutPrivileges([&] {
        return UserInstallationRoot() == data + "/orvalis/" && ChooseInstallationRoot(common, root) == expected &&
               ProgramFilesAreManaged(common) == (c.marker == Marker::File || !c.writable);
    })) << c.name;
    EXPECT_EQ(IsPackagedProgramFolder(common), c.marker == Marker::File) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Trees, InstallRootChoice, ::testing::ValuesIn(kRootCases));

// Root is a user like any other: with the package its sites go to its own data folder.
TEST(InstallRoot, RootFollowsThePackageToo)
{
    TempDir dir;
    const std::string common = dir / "COMMON/";
    ASSERT_EQ(::mkdir(common.c_str(), 0755), 0);
    WriteFile(common + kPackageMarker, "");
    ScopedEnv env({{"XDG_DATA_HOME", nullptr}, {"HOME", dir.Path().c_str()}});
    EXPECT_EQ(ChooseInstallationRoot(common, dir.Path()), dir / ".local/share/orvalis/");
    EXPECT_TRUE(ProgramFilesAreManaged(common));
    // A relative XDG_DATA_HOME is not a data folder and is ignored.
    env.Set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(UserInstallationRoot(), dir / ".local/share/orvalis/");
}

TEST(InstallRoot, PrivateFoldersAreMadeForTheUserAloneAndExistingOnesAreKept)
{
    TempDir dir;
    const mode_t old = ::umask(0);
    ASSERT_EQ(::mkdir((dir / "kept").c_str(), 0755), 0);
    MakePrivateFolders(dir / "kept/a/b/");
    ::umask(old);
    struct stat st {};
    for (const char* made : {"kept/a", "kept/a/b"}) {
        ASSERT_EQ(::stat((dir / made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
        EXPECT_EQ(st.st_uid, ::geteuid()) << made;
    }
    ASSERT_EQ(::stat((dir / "kept").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    WriteFile(dir / "file", "x");
    EXPECT_NE(ErrorOf([&] { MakePrivateFolders(dir / "file/sub/"); }).find("Unable to create directory: "),
              std::string::npos);
}

} // namespace
