// Updates run as root on site folders that another user owns and can change.
// Each case plants what such a user could and checks that nothing outside the
// site changes, no root-only content reaches the site, and every replaced
// file can be recovered.
#include "update/apply.h"

#include "archive_maker.h"
#include "platform/file_io.h"
#include "support/site_fixture.h"
#include "update/backup/backups.h"
#include "update/backup/purge.h"
#include "update/branding.h"
#include "update/site/site_folder.h"
#include "update/zip_extract.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::update;
using test::ArchiveEntry;
using test::ErrorOf;
using test::Exists;
using test::MakeArchive;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

namespace {

constexpr uid_t kSiteUser = 65534; // "nobody": the user who owns the site

// Times to the second: a folder that gains and loses an entry may show a new time.
const test::TreeOptions kToTheSecond{{}, true, false};

#define REQUIRE_ROOT()                                                                                                 \
    if (::geteuid() != 0)                                                                                              \
    GTEST_SKIP() << "needs root: the rules are about root updating a folder that another user owns"

// True when some regular file below `folder` holds `needle`.
bool AnyFileHolds(const std::string& folder, const std::string& needle)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ReadFile(it->path()).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// A link planted by the site's user.
void PlantLink(const std::string& target, const std::string& at, uid_t owner = kSiteUser)
{
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0) << at;
}

// A site owned by another user, beside root-only files outside it.
struct HostileSite : test::SiteFixture {
    std::vector<std::string> lines;
    std::string outside; // root's, 0700
    const std::string secret = "ROOT ONLY: the key of the machine";

    HostileSite()
    {
        ::chmod(dir.Path().c_str(), 0755);
        for (const auto& f : {ctx.inputs.folders.common, ctx.inputs.folders.root, ctx.inputs.BinPath(),
                              ctx.inputs.UpdatesPath(), ctx.inputs.BinPath() + "forms/"}) {
            ::mkdir(f.c_str(), 0755);
            // The site root is root's (root refuses a site another user owns);
            // the folders below it are the site user's to change.
            if (f != ctx.inputs.folders.common && f != ctx.inputs.folders.root)
                ::chown(f.c_str(), kSiteUser, kSiteUser);
        }
        outside = dir / "root-only/";
        ::mkdir(outside.c_str(), 0700);
        WriteFile(outside + "shadow", secret);
        ::chmod((outside + "shadow").c_str(), 0600);
        ::mkdir((outside + "200101_000000").c_str(), 0700);
        WriteFile(outside + "200101_000000/old-log.txt", "root's old log"); // a purge would take it
        const timespec old[2] = {{946728000, 0}, {946728000, 0}};
        ::utimensat(AT_FDCWD, (outside + "200101_000000/old-log.txt").c_str(), old, 0);
        WriteFile(outside + "tnfiles.lst", "root's unrelated file");
    }

    void Waiting(const std::string& name, const std::string& dest, const std::string& content, bool archive = false)
    {
        lines.push_back(name + ";" + dest + ";0;" + std::to_string(content.size()) + ";N;N;Y;N;N;Y;;;0;" +
                        (archive ? "Y" : "N"));
        WriteFile(Update(name), content);
    }
    void Apply()
    {
        std::string text;
        for (const auto& l : lines)
            text += l + "\r\n";
        WriteFile(Update("tnfiles.lst"), text);
        ApplyUpdates(ctx);
    }
};

} // namespace

TEST(HostileSite, PlantedFolderLinksStopTheRunBeforeAnythingChanges)
{
    REQUIRE_ROOT();
    struct Case {
        const char* link; // below the site root
        const char* dest; // where the update goes
    };
    const Case cases[] = {
        {"bin/backup", "%DEST_ROOT%\\bin\\"},                      // backups and the purge would go there
        {"bin/forms/deeper", "%DEST_ROOT%\\bin\\forms\\deeper\\"}, // a destination folder
        {"bin/updates", "%DEST_ROOT%\\bin\\"},                     // the manifest and downloads would come from there
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        HostileSite s;
        WriteFile(s.Root("bin/a.txt"), "old a");
        ::chown(s.Root("bin/a.txt").c_str(), kSiteUser, kSiteUser);
        s.Waiting("a.txt", c.dest, "new a");
        std::string text = s.lines[0] + "\r\n";
        WriteFile(s.Update("tnfiles.lst"), text);
        if (std::string(c.link) == "bin/updates") {
            // The site's user moves the real folder aside and names root's in its place.
            ::rename(s.ctx.inputs.UpdatesPath().substr(0, s.ctx.inputs.UpdatesPath().size() - 1).c_str(),
                     s.Root("bin/mine").c_str());
            WriteFile(s.outside + "a.txt", "root's a.txt");
        }
        PlantLink(s.outside.substr(0, s.outside.size() - 1), s.Root(c.link));
        const auto outsideBefore = test::SnapshotTree(s.outside, kToTheSecond);
        const auto siteBefore = test::SnapshotTree(s.ctx.inputs.folders.root, kToTheSecond);

        const auto failure = test::FailureOf([&] { ApplyUpdates(s.ctx); });
        const std::string& error = failure.text;
        EXPECT_EQ(failure.kind, ErrorKind::LinkRefused) << error;
        EXPECT_NE(error.find(s.Root(c.link)), std::string::npos) << error << " " << c.link; // names the link
        EXPECT_EQ(test::SnapshotTree(s.outside, kToTheSecond), outsideBefore);
        EXPECT_EQ(test::SnapshotTree(s.ctx.inputs.folders.root, kToTheSecond), siteBefore);
        EXPECT_FALSE(AnyFileHolds(s.ctx.inputs.folders.root, s.secret));
    }
}

TEST(HostileSite, PurgeNeverFollowsAPlantedBackupLink)
{
    REQUIRE_ROOT();
    HostileSite s;
    PlantLink(s.outside.substr(0, s.outside.size() - 1), s.Root("bin/backup"));
    const auto before = test::SnapshotTree(s.outside, kToTheSecond);
    const auto failure = test::FailureOf([&] { PurgeBackups(s.ctx); });
    EXPECT_EQ(failure.kind, ErrorKind::LinkRefused) << failure.text;
    EXPECT_NE(failure.text.find(s.Root("bin/backup")), std::string::npos) << failure.text;
    EXPECT_EQ(test::SnapshotTree(s.outside, kToTheSecond), before);
}

TEST(HostileSite, TrustedLinksAreFollowedAndOthersNamed)
{
    REQUIRE_ROOT();
    TempDir dir;
    ::chmod(dir.Path().c_str(), 0755);
    // Root's site root; the links go into a folder of it that the site user owns.
    const std::string siteRoot = dir / "site/";
    ::mkdir(siteRoot.c_str(), 0755);
    const std::string site = siteRoot + "area/";
    ::mkdir(site.c_str(), 0755);
    ::chown(site.c_str(), kSiteUser, kSiteUser);
    const std::string rootOwn = dir / "root-own";
    ::mkdir(rootOwn.c_str(), 0755);
    const std::string userOwn = dir / "user-own";
    ::mkdir(userOwn.c_str(), 0755);
    ::chown(userOwn.c_str(), kSiteUser, kSiteUser);
    const std::string shared = dir / "shared"; // root's, but anybody may rename in it
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 0777);
    ::mkdir((shared + "/in").c_str(), 0755);
    const std::string sticky = dir / "sticky"; // as /tmp: only an entry's owner may replace it
    ::mkdir(sticky.c_str(), 0777);
    ::chmod(sticky.c_str(), 01777);
    ::mkdir((sticky + "/in").c_str(), 0755);
    ::mkdir((site + "real").c_str(), 0755);
    struct Case {
        const char* name;
        std::string target;
        uid_t owner;
        bool followed;
    };
    const Case cases[] = {
        {"by-root", rootOwn, 0, true},                // the administrator's own link
        {"relative", "real", 0, false},               // root's, but into the user's site
        {"by-user", rootOwn, kSiteUser, false},       // the site user's link
        {"to-user-folder", userOwn, 0, false},        // root's link into the user's folder
        {"through-shared", shared + "/in", 0, false}, // a folder on the way others can swap
        {"through-sticky", sticky + "/in", 0, true},  // sticky: root's entry stays root's
        {"by-user-inside", "real", kSiteUser, false}, // even when it stays inside
    };
    InstallFolders folders;
    folders.root = siteRoot;
    folders.common = dir / "COMMON/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlantLink(c.target, site + c.name, c.owner);
        SiteFolders sites(folders);
        const auto failure = test::FailureOf([&] { sites.Open(site + c.name + "/" + c.name + "/", true); });
        const std::string& error = failure.text;
        if (c.followed) {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_EQ(failure.kind, ErrorKind::LinkRefused) << error;
            EXPECT_NE(error.find(site + c.name), std::string::npos) << error;
            EXPECT_FALSE(Exists(c.target + "/" + c.name));
            EXPECT_FALSE(Exists(site + "real/" + c.name));
        }
    }
    EXPECT_TRUE(Exists(rootOwn + "/by-root"));
    EXPECT_TRUE(Exists(sticky + "/in/through-sticky"));
}

TEST(HostileSite, TargetLinkIsReplacedNeverReadAndItsBackupIsTheLink)
{
    REQUIRE_ROOT();
    HostileSite s;
    PlantLink(s.outside + "shadow", s.Root("bin/README.TXT"));
    s.Waiting("README.TXT", "%DEST_ROOT%\\bin\\", "the new readme");
    const auto before = test::SnapshotTree(s.outside, kToTheSecond);
    s.Apply();
    EXPECT_EQ(test::SnapshotTree(s.outside, kToTheSecond), before);
    EXPECT_TRUE(S_ISREG(ModeOf(s.Root("bin/README.TXT"))));
    EXPECT_EQ(ReadFile(s.Root("bin/README.TXT")), "the new readme");
    ASSERT_TRUE(S_ISLNK(ModeOf(s.Backup("README.TXT"))));
    EXPECT_EQ(std::filesystem::read_symlink(s.Backup("README.TXT")).string(), s.outside + "shadow");
    EXPECT_FALSE(AnyFileHolds(s.ctx.inputs.folders.root, s.secret));
    EXPECT_TRUE(s.ui.boxes.empty()); // no in-use question through the link
}

TEST(HostileSite, ArchivesBackUpWhatTheyReplaceAndKeepOutOfTheRunsOwnFolders)
{
    REQUIRE_ROOT();
    HostileSite s;
    WriteFile(s.Root("bin/forms/a.txt"), "old a");
    WriteFile(s.Root("bin/forms/c.txt"), "old c");
    WriteFile(s.Root("bin/version.ini"), "[tessanet]\nversion=1\n");
    PlantLink(s.outside + "shadow", s.Root("bin/forms/linked.txt"));
    ::mkdir(s.ctx.inputs.BackupRoot().c_str(), 0755);
    ::mkdir((s.ctx.inputs.BackupRoot() + "261101_080000").c_str(), 0755);
    WriteFile(s.ctx.inputs.BackupRoot() + "261101_080000/a.txt", "an earlier backup");
    MakeArchive(s.dir / "forms.zip", {{"a.txt", "new a"},
                                      {"../../escape.txt", "refused in the middle"},
                                      {"c.txt", "new c"},
                                      {"linked.txt", "new linked"},
                                      {"wide.sh", "#!/bin/sh\n", ArchiveEntry::Kind::File, 06777},
                                      {"open.txt", "x", ArchiveEntry::Kind::File, 0666}});
    MakeArchive(s.dir / "bin.zip", {{"backup/261101_080000/a.txt", "overwritten backup"},
                                    {"BACKUP/261214_101500/x.txt", "into this run's backups"},
                                    {"updates/tnfiles.lst", "a manifest of its own"},
                                    {"Version.ini", "[tessanet]\nversion=99\n"},
                                    {"ok.txt", "ok"}});
    s.Waiting("forms._zip", "%DEST_ROOT%\\bin\\forms\\", ReadFile(s.dir / "forms.zip"), true);
    const auto before = test::SnapshotTree(s.outside, kToTheSecond);
    const mode_t umask = ::umask(0); // even an administrator's umask of 0 gives no group or other write
    const auto failure = test::FailureOf([&] { s.Apply(); });
    ::umask(umask);
    EXPECT_EQ(failure.kind, ErrorKind::Refused);
    EXPECT_EQ(failure.text.rfind("Archive error: ../../escape.txt ", 0), 0u) << failure.text;
    // Installed around the refused entry, each replaced file kept under its path in the site.
    EXPECT_EQ(ReadFile(s.Root("bin/forms/a.txt")), "new a");
    EXPECT_EQ(ReadFile(s.Root("bin/forms/c.txt")), "new c");
    EXPECT_EQ(ReadFile(s.Backup("bin/forms/a.txt")), "old a");
    EXPECT_EQ(ReadFile(s.Backup("bin/forms/c.txt")), "old c");
    ASSERT_TRUE(S_ISLNK(ModeOf(s.Backup("bin/forms/linked.txt"))));
    EXPECT_EQ(ReadFile(s.Root("bin/forms/linked.txt")), "new linked");
    // Modes: never group or other write, never set-id or sticky.
    EXPECT_EQ(ModeOf(s.Root("bin/forms/wide.sh")) & 07777, 0755u);
    EXPECT_EQ(ModeOf(s.Root("bin/forms/open.txt")) & 07777, 0644u);
    EXPECT_EQ(test::SnapshotTree(s.outside, kToTheSecond), before);
    EXPECT_FALSE(AnyFileHolds(s.ctx.inputs.folders.root, s.secret));

    // Entries aimed at the backups or the waiting updates are skipped one by one,
    // by name; the archive's version file comes last, and the rest is applied.
    HostileSite t;
    WriteFile(t.Root("bin/version.ini"), "[tessanet]\nversion=1\n");
    ::mkdir(t.ctx.inputs.BackupRoot().c_str(), 0755);
    ::mkdir((t.ctx.inputs.BackupRoot() + "261101_080000").c_str(), 0755);
    WriteFile(t.ctx.inputs.BackupRoot() + "261101_080000/a.txt", "an earlier backup");
    t.Waiting("bin._zip", "%DEST_ROOT%\\bin\\", ReadFile(s.dir / "bin.zip"), true);
    EXPECT_EQ(ErrorOf([&] { t.Apply(); }), "(no error)");
    std::vector<std::string> problems;
    for (const RunProblem& p : t.ctx.problems) {
        EXPECT_EQ(p.kind, ProblemKind::Permanent) << p.text;
        problems.push_back(p.text);
    }
    const auto skipped = [](const char* entry) {
        return "BIN.ZIP: the entry " + std::string(entry) +
               " was skipped; it would land among the backups or the waiting updates";
    };
    EXPECT_EQ(problems,
              (std::vector<std::string>{skipped("backup/261101_080000/a.txt"), skipped("BACKUP/261214_101500/x.txt"),
                                        skipped("updates/tnfiles.lst")}));
    EXPECT_EQ(ReadFile(t.ctx.inputs.BackupRoot() + "261101_080000/a.txt"), "an earlier backup");
    EXPECT_FALSE(Exists(t.Backup("x.txt")));
    EXPECT_FALSE(Exists(t.ctx.inputs.BackupRoot() + "261214_101500/x.txt"));
    EXPECT_FALSE(Exists(t.Update("x.txt")));
    EXPECT_EQ(ReadFile(t.Update("tnfiles.lst")).find("a manifest of its own"), std::string::npos);
    EXPECT_EQ(ReadFile(t.Root("bin/version.ini")), "[tessanet]\nversion=99\n");
    EXPECT_EQ(ReadFile(t.Backup("bin/version.ini")), "[tessanet]\nversion=1\n"); // nothing is lost
    EXPECT_EQ(ReadFile(t.Root("bin/ok.txt")), "ok");
    EXPECT_FALSE(Exists(t.Update("bin._zip"))); // applied, not left waiting
}

TEST(HostileSite, ArchiveLargerThanTheFreeSpaceWritesNothing)
{
    REQUIRE_ROOT();
    TempDir dir;
    // A small file system of its own for the destination.
    const std::string small = dir / "small";
    ::mkdir(small.c_str(), 0755);
    if (std::system(("mount -t tmpfs -o size=1m tmpfs '" + small + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount {
        std::string at;
        ~Unmount() { (void)std::system(("umount '" + at + "'").c_str()); }
    } unmount{small};
    WriteFile(small + "/kept.txt", "old");
    // 4 MiB that pack into a few KiB.
    MakeArchive(dir / "big.zip", {{"kept.txt", "new"}, {"big.bin", std::string(4 << 20, 'z')}});
    const std::string error = ErrorOf([&] { ExtractArchive(dir / "big.zip", small); });
    EXPECT_EQ(error.rfind("Not enough disk space to extract " + (dir / "big.zip") + ": 5 MB needed, ", 0), 0u) << error;
    EXPECT_EQ(ReadFile(small + "/kept.txt"), "old");
    EXPECT_FALSE(Exists(small + "/big.bin"));
}

TEST(HostileSite, BrandingFilesAreDataAndNeverReplaceTheInstallation)
{
    REQUIRE_ROOT();
    HostileSite s;
    WriteFile(s.Update("tnfiles.lst"), "QXCLIENT._EXE;%DEST_ROOT%\\bin\\;0;4;N;N;Y;N;N;Y;;;0;N\r\n");
    WriteFile(s.Root("bin/QXCLIENT.EXE"), "the client");
    PlantLink(s.outside + "shadow", s.Root("bin/logo.png"));
    const auto outsideBefore = test::SnapshotTree(s.outside, kToTheSecond);
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case& c : {Case{"qxclient.exe", false}, Case{"QXCLIENT._EXE", false}, Case{"version.ini", false},
                          Case{"updates", true}, Case{"backup", false}}) {
        SCOPED_TRACE(c.name);
        ScratchFolder fetched;
        WriteFile(fetched.Path() + "a-good.txt", "fine");
        if (c.folder) {
            ::mkdir((fetched.Path() + c.name).c_str(), 0755);
            WriteFile(fetched.Path() + c.name + "/x", "x");
        } else {
            WriteFile(fetched.Path() + c.name, "\x7f"
                                               "ELF replaced");
        }
        const auto installed = [&] {
            // Folders by presence: writing the good file changes bin/'s time.
            auto snap = test::SnapshotTree(s.ctx.inputs.folders.root, {{}, false, false});
            snap.erase("bin/a-good.txt");
            return snap;
        };
        const auto siteBefore = installed();
        std::vector<std::string> skipped;
        EXPECT_EQ(
            ErrorOf([&] { skipped = InstallBranding(fetched.Path(), s.ctx.inputs.folders, s.ctx.inputs.BinPath()); }),
            "(no error)");
        const std::string shown = c.folder ? std::string(c.name) + "/x" : std::string(c.name);
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].rfind("The branding file " + shown + " was skipped: ", 0), 0u) << skipped[0];
        EXPECT_EQ(installed(), siteBefore); // only the good file was written
        EXPECT_EQ(ReadFile(s.Root("bin/a-good.txt")), "fine");
    }
    ScratchFolder fetched;
    WriteFile(fetched.Path() + "logo.png", "\x7f"
                                           "ELF but only a picture");
    WriteFile(fetched.Path() + "welcome.txt", "hello");
    InstallBranding(fetched.Path(), s.ctx.inputs.folders, s.ctx.inputs.BinPath());
    EXPECT_EQ(ReadFile(s.Root("bin/logo.png")), "\x7f"
                                                "ELF but only a picture");
    EXPECT_EQ(ModeOf(s.Root("bin/logo.png")) & 07777, 0644u); // never executable
    EXPECT_EQ(ReadFile(s.Root("bin/welcome.txt")), "hello");
    EXPECT_EQ(test::SnapshotTree(s.outside, kToTheSecond), outsideBefore);
    EXPECT_EQ(ReadFile(s.Root("bin/QXCLIENT.EXE")), "the client");
}
