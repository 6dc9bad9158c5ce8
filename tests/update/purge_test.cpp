/*
 * Checks which backups an update run erases and which it must leave alone. Age is counted in days
 * back from the date of the run, not from today, and an entry exactly at the limit stays. A folder
 * named like 261214_101500 is judged as a whole by the date in its name, while files elsewhere are
 * judged by their own modification time. The tests therefore build a tree, set file times by hand,
 * purge once and look at what is left. Links below the backup folder must survive together with
 * what they point to.
 */
#include "update/backup/purge.h"

#include "common/dates.h"
#include "support/site_fixture.h"
#include "update/backup/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx;
using namespace qx::update;
using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

namespace {

void SetMtime(const std::string& path, time_t t)
{
    // The first entry is the access time, the second the modification time. AT_SYMLINK_NOFOLLOW
    // makes a link passed here change its own time and not that of its target.
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Local noon of a calendar date, as a time stamp.
time_t Noon(int year, int month, int day)
{
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so 13 November 2026 becomes 126, 10, 13.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Noon lies far from both midnights, so a shift of an hour cannot move the stamp to another
    // day.
    tm.tm_hour = 12;
    // A negative value lets mktime find out for itself whether summer time applied on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

} // namespace

TEST(BackupFolderDate, Names)
{
    long days = 0;
    // The name reads yymmdd_hhmmss with the year counted from 2000: 261214 is 14 December 2026.
    // The time must be valid but does not affect the day number.
    ASSERT_TRUE(BackupFolderDate("261214_101500", days));
    EXPECT_EQ(days, DaysFromCivil(2026, 12, 14));
    // A number after a second underscore is accepted and leaves the date unchanged.
    ASSERT_TRUE(BackupFolderDate("260301_000000_2", days));
    EXPECT_EQ(days, DaysFromCivil(2026, 3, 1));
    // 2026 is no leap year, so 1 March follows 28 February directly.
    EXPECT_EQ(DaysFromCivil(2026, 3, 1) - DaysFromCivil(2026, 2, 28), 1);
    EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
    // Among the refused names are month 13, day 00, hour 24 and an underscore with no number after
    // it. A refused name is not taken for a run.
    for (const char* bad : {"", "261214", "261214-101500", "261314_101500", "261200_101500", "261214_241500",
                            "261214_101500_", "261214_101500x", "261214_10150a", "keep"})
        EXPECT_FALSE(BackupFolderDate(bad, days)) << bad;
}

TEST(PurgeBackups, RunsAreKeptThirtyDaysByTheirOwnDate)
{
    // Must come before the first call of Noon, because mktime works in the local time zone.
    test::ScopedTimeZone tz("UTC");
    TempDir dir;
    const std::string root = dir / "backup/";
    ::mkdir(root.c_str(), 0755);
    const auto run = [&](const std::string& name) {
        ::mkdir((root + name).c_str(), 0755);
        ::mkdir((root + name + "/bin").c_str(), 0755);
        ::mkdir((root + name + "/bin/forms").c_str(), 0755);
        // One file lies at the top of the run and one two folders down, so a purge has to descend
        // and then remove the emptied folders on its way back.
        WriteFile(root + name + "/a.dll", "a");
        WriteFile(root + name + "/bin/forms/CONFIG.XML", "c");
        // Backups keep the replaced file's time, often years old.
        SetMtime(root + name + "/a.dll", Noon(2019, 5, 1));
        SetMtime(root + name + "/bin/forms/CONFIG.XML", Noon(2019, 5, 1));
    };
    run("261214_090000");                           // this run: kept although its files are old
    run("261114_235959");                           // 30 days before: kept
    run("261113_000000");                           // 31 days before: purged
    run("260101_120000_2");                         // long ago: purged
    run("270101_000000");                           // dated after the run (a clock set back): kept
    WriteFile(root + "261113_000000/.hidden", "h"); // hidden files are never erased
    ::mkdir((root + "manual").c_str(), 0755);       // not a run: aged by each file's date
    WriteFile(root + "manual/old.txt", "o");
    WriteFile(root + "manual/new.txt", "n");
    WriteFile(root + "loose.txt", "l");
    // From 13 November to 14 December is 31 days, one over the limit; from 14 November it is
    // exactly 30. The pair pins the boundary for files as the folders above do for runs.
    SetMtime(root + "manual/old.txt", Noon(2026, 11, 13));
    SetMtime(root + "manual/new.txt", Noon(2026, 11, 14));
    SetMtime(root + "loose.txt", Noon(2020, 1, 1));

    PurgeBackupFolder(root, DaysFromCivil(2026, 12, 14), 30, {});

    for (const char* kept : {"261214_090000", "261114_235959", "270101_000000"}) {
        EXPECT_TRUE(Exists(root + kept + "/a.dll")) << kept;
        EXPECT_TRUE(Exists(root + kept + "/bin/forms/CONFIG.XML")) << kept;
    }
    EXPECT_FALSE(Exists(root + "260101_120000_2")); // emptied and removed
    EXPECT_FALSE(Exists(root + "261113_000000/a.dll"));
    // Subfolders go as soon as they are empty, even though the run folder itself must stay for its
    // hidden file.
    EXPECT_FALSE(Exists(root + "261113_000000/bin"));
    EXPECT_TRUE(Exists(root + "261113_000000/.hidden"));
    EXPECT_FALSE(Exists(root + "manual/old.txt"));
    EXPECT_TRUE(Exists(root + "manual/new.txt"));
    EXPECT_FALSE(Exists(root + "loose.txt"));
}

TEST(PurgeBackups, LinksBelowTheFolderAreNeverFollowedButTheFolderItselfMayBeOne)
{
    test::ScopedTimeZone tz("UTC");
    TempDir dir;
    // The backup folder on another disk, reached through a link.
    const std::string real = dir / "elsewhere/";
    ::mkdir(real.c_str(), 0755);
    ::mkdir((dir / "bin").c_str(), 0755);
    ASSERT_EQ(::symlink(real.c_str(), (dir / "bin/backup").c_str()), 0);
    ::mkdir((real + "200101_000000").c_str(), 0755);
    WriteFile(real + "200101_000000/old.dll", "old");
    // Links planted inside lead to files that must survive.
    const std::string precious = dir / "precious/";
    ::mkdir(precious.c_str(), 0755);
    WriteFile(precious + "data.txt", "keep me");
    // The target is given a date far past the limit, so a purge that followed one of the links
    // would find it old enough to erase.
    SetMtime(precious + "data.txt", Noon(2001, 1, 1));
    ASSERT_EQ(::symlink(precious.c_str(), (real + "200101_000000/link").c_str()), 0);
    // The name reads as a run of 2 February 2020, long expired. The entry must stay all the same,
    // because it is a link and not a folder.
    ASSERT_EQ(::symlink(precious.c_str(), (real + "200202_000000").c_str()), 0);
    ASSERT_EQ(::symlink(precious.c_str(), (real + "other").c_str()), 0);
    ASSERT_EQ(::symlink((precious + "data.txt").c_str(), (real + "file-link").c_str()), 0);

    // The path has no slash at the end and so names the link itself. The purge has to go through
    // this one link while following none below it.
    PurgeBackupFolder(dir / "bin/backup", DaysFromCivil(2026, 12, 14), 30, {});

    EXPECT_FALSE(Exists(real + "200101_000000/old.dll"));
    EXPECT_EQ(ReadFile(precious + "data.txt"), "keep me");
    EXPECT_TRUE(Exists(real + "200202_000000"));
    EXPECT_TRUE(Exists(real + "file-link"));
}

TEST(PurgeBackups, StepUsesTheRunDateAndReportsItsStatus)
{
    struct Reporter : RunReporter {
        std::vector<std::string> statuses;
        void SetStatus(const std::string& text, int, int) override { statuses.push_back(text); }
        void SetProgress(int) override {}
        void ClearFileCount() override {}
    } reporter;
    test::FakeUserInterface ui;
    test::ScopedClock clock;
    test::SiteFixture site; // its run is dated 261214_101500
    RunContext& ctx = site.ctx;
    // The context holds the addresses of these locals. They are declared before site, so they
    // outlive it.
    ctx.services.reporter = &reporter;
    ctx.services.ui = &ui;
    site.MakeFolders();
    ::mkdir(ctx.inputs.BackupRoot().c_str(), 0755);
    // The seconds run from 10 to 59 and repeat every 50 rounds, so 250 files land in 50 folders,
    // five in each. Even i gives 20 November, 24 days before the run and kept; odd i gives 1
    // October, 74 days before and purged. The repeated mkdir of an existing folder simply fails
    // and is ignored.
    for (int i = 0; i < 250; ++i) {
        const std::string folder =
            ctx.inputs.BackupRoot() + "26" + (i % 2 ? "1001" : "1120") + "_1000" + std::to_string(10 + i % 50);
        ::mkdir(folder.c_str(), 0755);
        WriteFile(folder + "/f" + std::to_string(i), "x");
    }
    PurgeBackups(ctx);
    // The empty second text clears the status line once the step is done.
    EXPECT_EQ(reporter.statuses, (std::vector<std::string>{"Purging backup files", ""}));
    EXPECT_FALSE(Exists(ctx.inputs.BackupRoot() + "261001_100011"));
    EXPECT_TRUE(Exists(ctx.inputs.BackupRoot() + "261120_100010/f0"));
    EXPECT_GT(ui.eventsProcessed, 0); // the window stays responsive over many names
}
