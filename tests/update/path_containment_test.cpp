// A destination that climbs out of a folder that does not exist yet and then
// enters a link is judged, and written, by where the link leads.
#include "update/apply.h"
#include "update/base/file_steps.h"
#include "update/manifest.h"
#include "update/site/site_folder.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {
namespace {

TEST(PathContainment, DotDotAfterAMissingFolderStillFollowsLinks)
{
    test::TempDir dir;
    const InstallFolders f{dir / "site/", dir / "COMMON/", dir / "windows/", dir / "windows/system32/"};
    ASSERT_EQ(::mkdir((dir / "site").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "site/real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "site/link").c_str()), 0);
    struct Case {
        std::string path;
        SitePlace place;
    };
    SiteFolders site(f);
    for (const Case& c :
         {Case{dir / "site/nothere/../link/", SitePlace::Outside},
          Case{dir / "site/a/b/../../link/", SitePlace::Outside}, Case{dir / "site/link/inner/", SitePlace::Outside},
          Case{dir / "site/nothere/../real/", SitePlace::Root}, Case{dir / "site/a/b/../c/", SitePlace::Root},
          Case{dir / "COMMON/x/", SitePlace::Common}, Case{dir / "outside/", SitePlace::Outside}})
        EXPECT_EQ(site.Classify(c.path), c.place) << c.path;
    // The line through the link is skipped; the one that stays inside is not.
    EXPECT_EQ(Manifest::FromText("a;%DEST_ROOT%\\nothere\\..\\link\\;1;2\r\n", f).Refusals().size(), 1u);
    EXPECT_TRUE(Manifest::FromText("a;%DEST_ROOT%\\nothere\\..\\real\\;1;2\r\n", f).Refusals().empty());
}

TEST(PathContainment, NothingIsWrittenThroughALinkAfterDotDot)
{
    test::TempDir dir;
    test::FakeUserInterface ui;
    RunContext ctx;
    ctx.folders.root = dir / "Serialno_7/";
    ctx.folders.common = dir / "COMMON/";
    ctx.folders.windows = dir / "Serialno_7/windows/";
    ctx.folders.system = dir / "Serialno_7/windows/system32/";
    ctx.binPath = ctx.folders.root + "bin/";
    ctx.updatesPath = ctx.binPath + "updates/";
    ctx.backupRoot = ctx.binPath + "backup/";
    ctx.backupName = "261214_101500";
    ctx.backupPath = ctx.backupRoot + ctx.backupName + "/";
    ctx.installType = "HOME";
    ctx.ui = &ui;
    for (const auto& f : {ctx.folders.common, ctx.folders.root, ctx.binPath, ctx.updatesPath, dir / "outside/"})
        ::mkdir(f.c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "Serialno_7/link").c_str()), 0);
    test::WriteFile(ctx.updatesPath + "evil.txt", "planted");
    test::WriteFile(ctx.updatesPath + "tnfiles.lst",
                    "evil.txt;%DEST_ROOT%\\nothere\\..\\link\\;0;7;N;N;Y;N;N;Y;;;0;N\r\n");
    test::ErrorOf([&] { ApplyUpdates(ctx); }); // a skipped line or a refused run: either way
    EXPECT_TRUE(test::Exists(ctx.updatesPath + "evil.txt")) << "the planted file was applied";
    EXPECT_FALSE(test::Exists(dir / "outside/evil.txt")) << "a file was written outside the site";
}

} // namespace
} // namespace qx::update

// While a run applies files as root, a local user who can write to the site
// swaps a checked destination folder for a link (at a file step here).
namespace {

std::string gForms, gOutside;

void SwapFormsForLink() noexcept
{
    struct stat st {};
    if (::access((gForms + "/a.txt").c_str(), F_OK) == 0 && ::lstat(gForms.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        ::rename(gForms.c_str(), (gForms + ".moved").c_str());
        ::symlink(gOutside.c_str(), gForms.c_str());
        ::lchown(gForms.c_str(), 65534, 65534);
    }
}

TEST(PathContainment, AFolderSwappedForALinkDuringTheRunChangesNothing)
{
    using namespace qx;
    using namespace qx::update;
    test::TempDir dir;
    test::FakeUserInterface ui;
    RunContext ctx;
    ctx.folders.root = dir / "Serialno_7/";
    ctx.folders.common = dir / "COMMON/";
    ctx.folders.windows = dir / "Serialno_7/windows/";
    ctx.folders.system = dir / "Serialno_7/windows/system32/";
    ctx.binPath = ctx.folders.root + "bin/";
    ctx.updatesPath = ctx.binPath + "updates/";
    ctx.backupRoot = ctx.binPath + "backup/";
    ctx.backupName = "261214_101500";
    ctx.backupPath = ctx.backupRoot + ctx.backupName + "/";
    ctx.installType = "HOME";
    ctx.ui = &ui;
    for (const auto& f :
         {ctx.folders.common, ctx.folders.root, ctx.binPath, ctx.updatesPath, ctx.binPath + "forms/", dir / "outside/"})
        ::mkdir(f.c_str(), 0755);
    gForms = ctx.binPath + "forms";
    gOutside = dir / "outside";
    test::WriteFile(ctx.updatesPath + "a.txt", "first");
    test::WriteFile(ctx.updatesPath + "b.txt", "second");
    test::WriteFile(ctx.updatesPath + "tnfiles.lst", "a.txt;%DEST_ROOT%\\bin\\forms\\;0;5;N;N;Y;N;N;Y;;;0;N\r\n"
                                                     "b.txt;%DEST_ROOT%\\bin\\forms\\;0;6;N;N;Y;N;N;Y;;;0;N\r\n");
    SetFileStepHook(&SwapFormsForLink);
    const std::string error = test::ErrorOf([&] { ApplyUpdates(ctx); });
    SetFileStepHook(nullptr);
    // The folder was opened once, before the swap: the run goes on in it.
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(test::ReadFile(ctx.binPath + "forms.moved/a.txt"), "first");
    EXPECT_EQ(test::ReadFile(ctx.binPath + "forms.moved/b.txt"), "second");
    EXPECT_FALSE(test::Exists(dir / "outside/b.txt")) << "a file was written outside the site through the link";
}

} // namespace
