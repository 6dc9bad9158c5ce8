// A destination that climbs out of a folder that does not exist yet and then
// enters a link is judged, and written, by where the link leads.
#include "update/apply.h"
#include "update/base/file_steps.h"
#include "update/manifest.h"
#include "update/site/site_folder.h"

#include "support/site_fixture.h"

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
    test::SiteFixture site; // Serialno_7/ with COMMON/ beside it
    const test::TempDir& dir = site.dir;
    RunContext& ctx = site.ctx;
    for (const auto& f : {ctx.inputs.folders.common, ctx.inputs.folders.root, ctx.inputs.BinPath(),
                          ctx.inputs.UpdatesPath(), dir / "outside/"})
        ::mkdir(f.c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "Serialno_7/link").c_str()), 0);
    test::WriteFile(ctx.inputs.UpdatesPath() + "evil.txt", "planted");
    test::WriteFile(ctx.inputs.UpdatesPath() + "tnfiles.lst",
                    "evil.txt;%DEST_ROOT%\\nothere\\..\\link\\;0;7;N;N;Y;N;N;Y;;;0;N\r\n");
    test::ErrorOf([&] { ApplyUpdates(ctx); }); // a skipped line or a refused run: either way
    EXPECT_TRUE(test::Exists(ctx.inputs.UpdatesPath() + "evil.txt")) << "the planted file was applied";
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
    test::SiteFixture site; // Serialno_7/ with COMMON/ beside it
    const test::TempDir& dir = site.dir;
    RunContext& ctx = site.ctx;
    for (const auto& f : {ctx.inputs.folders.common, ctx.inputs.folders.root, ctx.inputs.BinPath(),
                          ctx.inputs.UpdatesPath(), ctx.inputs.BinPath() + "forms/", dir / "outside/"})
        ::mkdir(f.c_str(), 0755);
    gForms = ctx.inputs.BinPath() + "forms";
    gOutside = dir / "outside";
    test::WriteFile(ctx.inputs.UpdatesPath() + "a.txt", "first");
    test::WriteFile(ctx.inputs.UpdatesPath() + "b.txt", "second");
    test::WriteFile(ctx.inputs.UpdatesPath() + "tnfiles.lst",
                    "a.txt;%DEST_ROOT%\\bin\\forms\\;0;5;N;N;Y;N;N;Y;;;0;N\r\n"
                    "b.txt;%DEST_ROOT%\\bin\\forms\\;0;6;N;N;Y;N;N;Y;;;0;N\r\n");
    SetFileStepHook(&SwapFormsForLink);
    const std::string error = test::ErrorOf([&] { ApplyUpdates(ctx); });
    SetFileStepHook(nullptr);
    // The folder was opened once, before the swap: the run goes on in it.
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(test::ReadFile(ctx.inputs.BinPath() + "forms.moved/a.txt"), "first");
    EXPECT_EQ(test::ReadFile(ctx.inputs.BinPath() + "forms.moved/b.txt"), "second");
    EXPECT_FALSE(test::Exists(dir / "outside/b.txt")) << "a file was written outside the site through the link";
}

} // namespace
