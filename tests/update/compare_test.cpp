/*
 * Checks how an update list is compared with the files of a site: which entries are selected for
 * download, which files only get a corrected time stamp, and what is logged. The fixture creates
 * files with a chosen size and stamp, parses list lines into a manifest and runs CompareFiles on
 * it, either asking for each file or using facts gathered beforehand. Local time is fixed at
 * UTC+2, and the expected stamps depend on that. The last tests cover stamp conversion's
 * neighbours: progress text and the file mode derived from content.
 */
#include "update/compare.h"

#include "common/dates.h"
#include "common/fileops.h"
#include "platform/file_io.h"
#include "support/site_fixture.h"
#include "update/fetch/downloader.h"
#include "update/site/installed_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

namespace qx::update {
namespace {

using test::TempDir;

using test::DosStamp;

// Converts stamps to date values and back. Date values count in days, so adding 1.0 / 24 moves the
// stamp on by exactly one hour, from 10:20:30 to 11:20:30.
TEST(DosStamps, RoundTripAndText)
{
    const std::int32_t s = DosStamp(2023, 11, 14, 10, 20, 30);
    EXPECT_EQ(DateTimeToDosStamp(DosStampToDateTime(s)), s);
    EXPECT_EQ(DateTimeText(DosStampToDateTime(s)), "11/14/2023 10:20:30");
    EXPECT_EQ(DateTimeText(DosStampToDateTime(DosStamp(2024, 2, 29, 0, 0, 0))), "02/29/2024"); // midnight: no time
    EXPECT_EQ(DateTimeToDosStamp(DosStampToDateTime(s) + 1.0 / 24), DosStamp(2023, 11, 14, 11, 20, 30));
}

// A site in a temporary folder, the zone fixed at UTC+2 without daylight saving.
class CompareTest : public ::testing::Test, public test::SiteFixture {
protected:
    // POSIX zone strings count westward offsets as positive, so "-2" means two hours ahead of UTC.
    CompareTest() : zone("XST-2")
    {
        MakeFolder(ctx.inputs.UpdatesPath());
        MakeFolder(ctx.inputs.folders.common);
    }
    // Creates a file of exactly this size and stamp; the bytes themselves do not matter to the
    // comparison. The stamp is set last, because writing would change the file's time again. A
    // failed ASSERT leaves only this helper, not the calling test.
    void Put(const std::string& path, std::int64_t size, std::int32_t stamp)
    {
        test::WriteFile(path, std::string(static_cast<std::size_t>(size), 'x'));
        ASSERT_TRUE(SetFileDateStamp(path, stamp));
    }
    CompareResult Select(const std::string& lines, const CompareOptions& options = {})
    {
        return SelectIn(ctx, lines, options);
    }
    // Keeps the parsed list in the fixture's manifest, so a test can look at the entry states
    // after the comparison. Each call replaces the list of the call before.
    CompareResult SelectIn(RunContext& run, const std::string& lines, const CompareOptions& options = {})
    {
        manifest = Manifest::FromText(lines, run.inputs.folders);
        return CompareFiles(manifest, run, options);
    }

    // Facts of the site gathered whole before a comparison, as a report
    // gathers them while the list downloads; null when this machine has no
    // processor to spare for the gathering.
    std::unique_ptr<InstalledFacts> Gathered()
    {
        const platform::UniqueFd root(::open(ctx.inputs.folders.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const platform::UniqueFd bin(::open(ctx.inputs.BinPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto seen = std::make_unique<InstalledFacts>(root.Get());
        // Gathering runs in the background, so this polls for the bin folder, at most 1000 times 5
        // ms, about five seconds. Running out of tries gives null, like a machine that does not
        // gather.
        for (int i = 0; i < 1000 && !seen->In(bin.Get()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return seen->In(bin.Get()) ? std::move(seen) : nullptr;
    }

    // Members are built in this order and destroyed in reverse, so the zone is set before the
    // fixed clock is made and restored after the clock is gone.
    test::ScopedTimeZone zone;
    test::ScopedClock clock; // "now" is fixed, and so is the zone's bias
    test::ScopedUI scopedUi;
    Manifest manifest;
};

const std::int32_t kLocal = DosStamp(2023, 11, 14, 10, 20, 30);
const std::int32_t kUtc = DosStamp(2023, 11, 14, 8, 20, 30); // the same moment in UTC

// Each row describes one list line and the copies already on the site. The row is compared twice,
// first with gathered facts and then by asking for each file, and both ways must give the same
// choice.
TEST_F(CompareTest, RulesTable)
{
    struct Case {
        // In order: HOST, REMOTE, HOME, TPHONSOLO, KREADER, then refresh. The first five decide
        // whether a missing file is new for that install type; the sixth lets a file that is
        // already there be replaced.
        std::string name, flags; // flags: fields 5..10
        std::int32_t stamp;
        std::int64_t size;
        // 0 means the line has no UTC stamp and the local one counts. Otherwise this one decides
        // and the local stamp is ignored, as the row with 12345 shows.
        std::int32_t utc;
        // -1 means that no such file is created, while 0 creates an empty file. The same holds for
        // updateSize.
        std::int64_t localSize;
        std::int32_t localStamp;
        std::int64_t updateSize;
        std::int32_t updateStamp;
        std::string installType;
        bool selected;
    };
    // Two seconds is the smallest step a DOS stamp can express, so this is the nearest stamp that
    // differs.
    const std::int32_t other = DosStamp(2023, 11, 14, 10, 20, 32);
    const std::int32_t hourOff = DosStamp(2023, 11, 14, 9, 20, 30);
    // For the UTC rows, a file at 10:20:30 local time is 08:20:30 UTC. A listed 09:20:30 is a
    // whole hour off and counts as the same file, but 09:21:30 is 61 minutes off and is selected.
    // In the midnight row the file's 01:20:30 is 23:20:30 UTC of the day before; the listed
    // 00:20:30 is also one hour away, yet on another date, so the file is selected.
    const Case table[] = {
        {"new file for its install type", "N;N;Y;N;N;N", kLocal, 5, 0, -1, 0, -1, 0, "HOME", true},
        {"new file for another type", "Y;N;N;N;N;Y", kLocal, 5, 0, -1, 0, -1, 0, "HOME", false},
        {"HOST column", "Y;N;N;N;N;N", kLocal, 5, 0, -1, 0, -1, 0, "HOST", true},
        {"REMOTE column", "N;Y;N;N;N;N", kLocal, 5, 0, -1, 0, -1, 0, "REMOTE", true},
        {"TPHONSOLO column", "N;N;N;Y;N;N", kLocal, 5, 0, -1, 0, -1, 0, "TPHONSOLO", true},
        {"KREADER column", "N;N;N;N;Y;N", kLocal, 5, 0, -1, 0, -1, 0, "KREADER", true},
        {"install type compared exactly", "N;N;Y;N;N;Y", kLocal, 5, 0, -1, 0, -1, 0, "home", false},
        {"missing, refresh only", "N;N;N;N;N;Y", kLocal, 5, 0, -1, 0, -1, 0, "HOME", false},
        {"changed but no refresh", "N;N;Y;N;N;N", kLocal, 5, 0, 4, kLocal, -1, 0, "HOME", false},
        {"installed and current", "N;N;Y;N;N;Y", kLocal, 5, 0, 5, kLocal, -1, 0, "HOME", false},
        {"installed, other stamp", "N;N;Y;N;N;Y", kLocal, 5, 0, 5, other, -1, 0, "HOME", true},
        {"installed, other size", "N;N;Y;N;N;Y", kLocal, 5, 0, 4, kLocal, -1, 0, "HOME", true},
        {"waiting copy current", "N;N;Y;N;N;Y", kLocal, 5, 0, 4, other, 5, kLocal, "HOME", false},
        {"waiting copy only, current", "N;N;N;N;N;Y", kLocal, 5, 0, -1, 0, 5, kLocal, "HOME", false},
        {"waiting copy stale, installed current", "N;N;Y;N;N;Y", kLocal, 5, 0, 5, kLocal, 3, other, "HOME", false},
        {"both stale", "N;N;Y;N;N;Y", kLocal, 5, 0, 4, kLocal, 3, kLocal, "HOME", true},
        {"size 0 and empty file", "N;N;Y;N;N;Y", kLocal, 0, 0, 0, kLocal, -1, 0, "HOME", false},
        {"UTC stamp matches", "N;N;Y;N;N;Y", 12345, 5, kUtc, 5, kLocal, -1, 0, "HOME", false},
        {"UTC stamp overrides local", "N;N;Y;N;N;Y", kLocal, 5, kUtc + 2, 5, kLocal, -1, 0, "HOME", true},
        {"UTC, size differs", "N;N;Y;N;N;Y", kLocal, 5, kUtc, 4, kLocal, -1, 0, "HOME", true},
        {"UTC, whole hours off", "N;N;Y;N;N;Y", kLocal, 5, hourOff, 5, kLocal, -1, 0, "HOME", false},
        {"UTC, minutes off", "N;N;Y;N;N;Y", kLocal, 5, DosStamp(2023, 11, 14, 9, 21, 30), 5, kLocal, -1, 0, "HOME",
         true},
        {"UTC, shift across midnight", "N;N;Y;N;N;Y", kLocal, 5, DosStamp(2023, 11, 14, 0, 20, 30), 5,
         DosStamp(2023, 11, 14, 1, 20, 30), -1, 0, "HOME", true},
        {"UTC, waiting copy matches", "N;N;Y;N;N;Y", kLocal, 5, kUtc, 5, other, 5, kLocal, "HOME", false},
    };
    int n = 0;
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        // Each row gets its own file name, so files left by earlier rows cannot affect it. The
        // installed copy is stored under the name TargetName gives, the waiting copy under the
        // name from the list.
        const std::string name = "f" + std::to_string(n++) + "._exe";
        const std::string target = TargetName(name);
        if (c.localSize >= 0)
            Put(ctx.inputs.BinPath() + target, c.localSize, c.localStamp);
        if (c.updateSize >= 0)
            Put(ctx.inputs.UpdatesPath() + name, c.updateSize, c.updateStamp);
        RunContext run = OtherRun([&](RunInputs& in) { in.installType = c.installType; });
        // The two empty fields after the flags put the UTC stamp in field 13.
        const std::string line = name + ";%DEST_ROOT%\\bin\\;" + std::to_string(c.stamp) + ";" +
                                 std::to_string(c.size) + ";" + c.flags + ";;;" + std::to_string(c.utc) + ";N";
        // A report from facts gathered beforehand selects what asking for each file selects.
        const auto seen = Gathered();
        // Only a machine with a single processor may go without gathered facts; elsewhere null is
        // a failure, so this half of the test cannot drop out unnoticed.
        if (std::thread::hardware_concurrency() > 1) {
            ASSERT_TRUE(seen) << "the site was not gathered";
        }
        if (seen) {
            CompareOptions report;
            // The first comparison must leave the file alone. In the row that is whole hours off
            // it would otherwise correct the stamp, and the second comparison would meet an exact
            // match instead of the shifted one.
            report.restamp = false;
            report.seen = seen.get();
            // The extra line in front makes the tested entry number 1, so a result holding a wrong
            // index is noticed.
            const CompareResult r = SelectIn(run, "other;%DEST_ROOT%\\;1;1\r\n" + line + "\r\n", report);
            EXPECT_EQ(r.selected.size() == 1 && r.selected[0] == 1, c.selected) << "gathered: " << line;
        }
        const CompareResult r = SelectIn(run, "other;%DEST_ROOT%\\;1;1\r\n" + line + "\r\n");
        EXPECT_EQ(r.selected.size() == 1 && r.selected[0] == 1, c.selected) << line;
        EXPECT_EQ(manifest.Entries()[1].state == EntryState::Selected, c.selected);
    }
}

// The file's 10:20:30 local time is 08:20:30 UTC, while the list says 09:20:30. Three runs follow
// the correction: reported only, carried out, no longer needed.
TEST_F(CompareTest, ShiftedStampIsCorrectedOnceThenMatchesExactly)
{
    const std::string file = ctx.inputs.BinPath() + "a.dll";
    Put(file, 3, kLocal);
    const std::int32_t hourOff = DosStamp(2023, 11, 14, 9, 20, 30); // the host's UTC, one hour later
    const std::string line = "a.dll;%DEST_ROOT%\\bin\\;1;3;N;N;Y;N;N;Y;;;" + std::to_string(hourOff);

    // A dry run only reports.
    CompareOptions dry;
    dry.restamp = false;
    CompareResult r = Select(line, dry);
    EXPECT_TRUE(r.selected.empty());
    // The file is listed as restamped although its stamp stays as it was: a dry run tells what a
    // real run would do.
    ASSERT_EQ(r.restamped.size(), 1u);
    EXPECT_EQ(FileDateStamp(file), kLocal);

    r = Select(line);
    EXPECT_TRUE(r.selected.empty());
    EXPECT_EQ(r.restamped.size(), 1u);
    EXPECT_EQ(FileDateStamp(file), DosStamp(2023, 11, 14, 11, 20, 30)); // UTC 09:20:30 in UTC+2

    r = Select(line);
    EXPECT_TRUE(r.selected.empty());
    EXPECT_TRUE(r.restamped.empty()); // now an exact match
}

// The same one-hour shift as above, but the file is locked, so its stamp cannot be corrected and
// the file is selected instead.
TEST_F(CompareTest, ShiftedStampOfAFileInUseIsDownloaded)
{
    const std::string file = ctx.inputs.BinPath() + "a.dll";
    Put(file, 3, kLocal);
    // An flock lock belongs to this open descriptor, so it also conflicts with a separate open in
    // the same process. Read access is enough for an exclusive lock.
    platform::UniqueFd holder(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
    const CompareResult r =
        Select("a.dll;%DEST_ROOT%\\bin\\;1;3;N;N;Y;N;N;Y;;;" + std::to_string(DosStamp(2023, 11, 14, 9, 20, 30)));
    EXPECT_EQ(r.selected.size(), 1u);
    EXPECT_EQ(FileDateStamp(file), kLocal);
}

// Three files take three paths: a.dll is missing, b.dll is one hour off and gets restamped, and
// c.dll has 2 bytes where the list says 3.
TEST_F(CompareTest, DiagnosticLog)
{
    DiagnosticLog log(dir / "qxsoft.log", true);
    ctx.services.log = &log;
    Put(ctx.inputs.BinPath() + "b.dll", 3, kLocal);
    const std::string lineA = "a.dll;%DEST_ROOT%\\bin\\;1;3;N;N;Y;N;N;Y";
    const std::string lineB =
        "b.dll;%DEST_ROOT%\\bin\\;1;3;N;N;Y;N;N;Y;;;" + std::to_string(DosStamp(2023, 11, 14, 9, 20, 30));
    const std::string lineC = "c.dll;%DEST_ROOT%\\bin\\;1;3;N;N;N;N;N;Y";
    Put(ctx.inputs.BinPath() + "c.dll", 2, kLocal);
    Select(lineA + "\r\n" + lineB + "\r\n" + lineC + "\r\n");
    // The log object is still alive here, so its lines must reach the file without waiting for its
    // destructor.
    const std::string text = test::ReadFile(dir / "qxsoft.log");
    EXPECT_EQ(text.find("Download File=0"), std::string::npos); // new files are not logged
    EXPECT_NE(text.find(" Download File=2 " + lineC + "\r\n"), std::string::npos) << text;
    // Both times in this line are UTC: the file's 10:20:30 local time appears as 08:20:30. The
    // "Changed To" line below gives local time, so the listed 09:20:30 becomes 11:20:30.
    EXPECT_NE(text.find(ctx.inputs.BinPath() + "b.dll FileAgeDT=11/14/2023 08:20:30 UTCAgeDT=11/14/2023 09:20:30\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(ctx.inputs.BinPath() + "b.dll Changed To: 11/14/2023 11:20:30\r\n"), std::string::npos) << text;
}

// The flag is set before the comparison starts. The file is missing and marked for HOME, which for
// that install type would otherwise select it.
TEST_F(CompareTest, CancelledRunComparesNothing)
{
    std::atomic<bool> cancelled{true};
    ctx.services.cancelled = &cancelled;
    EXPECT_TRUE(Select("f;%DEST_ROOT%\\bin\\;1;5;N;N;Y;N;N;N").selected.empty());
}

// Gathering never goes through a link: a link where a file belongs is no file
// (it is replaced, as when each file is asked for), and a folder reached only
// through a link is not gathered.
TEST_F(CompareTest, GatheredFactsDoNotFollowLinks)
{
    const TempDir outside;
    Put(outside / "b.dll", 3, kLocal);
    // A link to a current file: only not following it tells.
    ASSERT_EQ(::symlink((outside / "b.dll").c_str(), (ctx.inputs.BinPath() + "b.dll").c_str()), 0);
    // The link's own size and time are those of a current file: only its kind tells.
    const std::string link = ctx.inputs.BinPath() + "a.dll";
    // The size of a link is the length of its target, so "abc" gives the 3 bytes that the list
    // asks for.
    ASSERT_EQ(::symlink("abc", link.c_str()), 0);
    // Sets the link's own modification time and leaves its access time alone; without
    // AT_SYMLINK_NOFOLLOW the call would go to the target, which does not exist.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(TimeFromDosStamp(kLocal)), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(::symlink(outside.Path().c_str(), (ctx.inputs.BinPath() + "sub").c_str()), 0);
    const auto seen = Gathered();
    if (!seen)
        GTEST_SKIP() << "one processor: nothing is gathered";
    // Opens the real folder behind "sub", so the question below concerns the folder itself and not
    // the path that leads to it.
    const platform::UniqueFd linked(::open(outside.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    CompareOptions report;
    report.restamp = false;
    report.seen = seen.get();
    const std::string a = "a.dll;%DEST_ROOT%\\bin\\;" + std::to_string(kLocal) + ";3;N;N;Y;N;N;Y";
    const std::string b = "b.dll;%DEST_ROOT%\\bin\\;" + std::to_string(kLocal) + ";3;N;N;Y;N;N;Y";
    // Both entries are selected: a link in place of a file is never current, whether its own facts
    // or its target's match the list.
    EXPECT_EQ(Select(a + "\r\n" + b + "\r\n", report).selected, (std::vector<int>{0, 1}));
    // Null can also mean "not gathered yet", as the loop in Gathered shows, so the folder is asked
    // for only after stopping.
    seen->Stop();
    EXPECT_EQ(seen->In(linked.Get()), nullptr);
}

// Without an expected size the text gives no total and the percentage is 100. Halves go to the
// even neighbour: 3 of 200 is 1.5 and becomes 2, and 5 of 200 is 2.5 and also becomes 2. The
// trailing blanks are part of the text. The last row has sizes beyond 32 bits.
TEST(TransferProgressText, Table)
{
    const struct {
        std::int64_t received, expected;
        const char* text;
        int percent;
    } cases[] = {
        {0, 0, "Transferred 0 bytes", 100},
        {4096, 0, "Transferred 4096 bytes", 100},
        {0, 200, "Transferred 0 of 200 bytes (0 %)             ", 0},
        {1, 200, "Transferred 1 of 200 bytes (0 %)             ", 0}, // 0.5 rounds to even
        {3, 200, "Transferred 3 of 200 bytes (2 %)             ", 2}, // 1.5
        {5, 200, "Transferred 5 of 200 bytes (2 %)             ", 2}, // 2.5
        {7, 200, "Transferred 7 of 200 bytes (4 %)             ", 4}, // 3.5
        {2, 3, "Transferred 2 of 3 bytes (67 %)             ", 67},
        {200, 200, "Transferred 200 of 200 bytes (100 %)             ", 100},
        {3000000000LL, 4000000000LL, "Transferred 3000000000 of 4000000000 bytes (75 %)             ", 75},
    };
    for (const auto& c : cases) {
        const TransferProgress p = MakeTransferProgress(c.received, c.expected);
        EXPECT_EQ(p.text, c.text);
        EXPECT_EQ(p.percent, c.percent) << c.text;
    }
}

TEST(FileModes, ByContent)
{
    // The expected modes hold under this mask: 0777 becomes 0755 and 0666 becomes 0644. The mask
    // applies to the whole process, so it is put back at the end; the checks are EXPECT, not
    // ASSERT, so that line is reached even when one fails.
    const mode_t mask = ::umask(022);
    // The literal is split because "\x7fE" would be read as one longer hex escape.
    EXPECT_EQ(ModeForContent("\x7f"
                             "ELF\x02",
                             5),
              0755u);
    EXPECT_EQ(ModeForContent("#!/bin/sh", 9), 0755u);
    // One "#" alone does not make a script; the data ends before a "!" could follow.
    EXPECT_EQ(ModeForContent("#", 1), 0644u);
    EXPECT_EQ(ModeForContent("MZ\x90", 3), 0644u);
    EXPECT_EQ(ModeForContent("", 0), 0644u);
    ::umask(mask);
}

} // namespace
} // namespace qx::update
