/*
 * Checks the file helpers against real files in temporary folders: searching, erasing, copying,
 * renaming, time stamps, locks, purging, listing and the standard folders. Names are matched
 * without regard to case and failures carry Windows error numbers, although the calls underneath
 * are POSIX ones. Checks that depend on permissions run through `RunWithoutPrivileges`, because
 * root passes permission checks. Tests that could hang or must change the locale do their work in
 * a forked child and report through its exit status. Purging and listing also yield to the user
 * interface at intervals, which a fake UI counts or uses to interfere midway.
 */
#include "common/fileops.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "support/test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qx;
using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

namespace {
using test::ErrorOf;

void SetMtime(const std::string& path, time_t t)
{
    // Access and modification time get the same whole second, with no nanoseconds, so later
    // comparisons by second are exact.
    const timespec times[2] = {{t, 0}, {t, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}
} // namespace

// The name part may differ in case or hold wildcards. Folders, dot files and pipes do not count as
// found, and a missing parent folder gives false rather than an error.
TEST(FileFound, SeesOnlyNormalFiles)
{
    TempDir dir;
    WriteFile(dir / "a.txt", "x");
    WriteFile(dir / ".hidden", "x");
    ::mkdir((dir / "sub").c_str(), 0755);
    ::mkfifo((dir / "pipe").c_str(), 0600);
    EXPECT_TRUE(FileFound(dir / "a.txt"));
    EXPECT_TRUE(FileFound(dir / "A.TXT"));
    EXPECT_TRUE(FileFound(dir / "*.txt"));
    EXPECT_FALSE(FileFound(dir / "*.ini"));
    EXPECT_FALSE(FileFound(dir / "sub"));
    EXPECT_FALSE(FileFound(dir / ".hidden"));
    EXPECT_FALSE(FileFound(dir / "pipe"));
    EXPECT_FALSE(FileFound(dir / "missing/a.txt"));
}

TEST(SearchNames, EntrySearchListsFoldersAndDots)
{
    TempDir dir;
    WriteFile(dir / "f", "");
    WriteFile(dir / ".h", "");
    ::mkdir((dir / "d").c_str(), 0755);
    // "*.*" has its DOS meaning and also matches names without a dot, such as "f" and "d". The "."
    // and ".." entries are listed while the hidden ".h" is not.
    auto names = SearchNames(dir / "*.*", SearchKind::FolderEntries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "d", "f"}));
    names = SearchNames(dir / "*", SearchKind::FilesWithHidden);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".h", "f"}));
}

TEST(EraseFiles, SingleAndWildcard)
{
    TempDir dir;
    WriteFile(dir / "a.tmp", "");
    WriteFile(dir / "b.TMP", "");
    WriteFile(dir / "keep.txt", "");
    WriteFile(dir / ".h.tmp", "");
    // Nothing to erase counts as success, for a plain name and for a pattern alike.
    EXPECT_TRUE(EraseFiles(dir / "missing.tmp"));
    EXPECT_TRUE(EraseFiles(dir / "*.zzz"));
    EXPECT_TRUE(EraseFiles(dir / "*.tmp"));
    EXPECT_FALSE(Exists(dir / "a.tmp"));
    EXPECT_FALSE(Exists(dir / "b.TMP"));
    EXPECT_TRUE(Exists(dir / "keep.txt"));
    EXPECT_TRUE(Exists(dir / ".h.tmp")); // hidden files are not searched
    EXPECT_TRUE(EraseFiles(dir / "KEEP.TXT"));
    EXPECT_FALSE(Exists(dir / "keep.txt"));
}

TEST(EraseFiles, ProtectedFileFailsWithAccessDenied)
{
    TempDir dir;
    const std::string ro = dir / "ro/";
    ::mkdir(ro.c_str(), 0755);
    WriteFile(ro + "f.txt", "x");
    ::chmod(ro.c_str(), 0555);
    // Deleting needs write permission on the folder, not on the file, so the 0555 folder is what
    // makes this fail. Error 5 is the Windows code for access denied.
    EXPECT_TRUE(test::RunWithoutPrivileges([&] {
        return !EraseFiles(ro + "f.txt") &&
               ErrorOf([&] { EraseFileEx(ro + "f.txt"); }) == "EraseFileEx failed. File=" + ro + "f.txt Error=5";
    }));
    EXPECT_TRUE(Exists(ro + "f.txt"));
    // A missing file is no failure for the throwing variant either; "(no error)" is what `ErrorOf`
    // gives when nothing was thrown.
    EXPECT_EQ(ErrorOf([&] { EraseFileEx(dir / "missing"); }), "(no error)");
}

TEST(CopyFileEx, ReplacesAtomicallyAndKeepsTheTime)
{
    TempDir dir;
    WriteFile(dir / "src.bin", "new content");
    SetMtime(dir / "src.bin", 1500000000);
    WriteFile(dir / "Target.bin", "old");
    CopyFileEx(dir / "src.bin", dir / "TARGET.BIN"); // finds the existing target without regard to case
    EXPECT_EQ(ReadFile(dir / "Target.bin"), "new content");
    // The copy goes into the existing "Target.bin" and keeps its spelling; a second file in the
    // requested spelling would mean that the lookup had failed.
    EXPECT_FALSE(Exists(dir / "TARGET.BIN"));
    struct stat st {};
    ::stat((dir / "Target.bin").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    // An empty source gives an empty target; a missing source does nothing.
    WriteFile(dir / "empty", "");
    CopyFileEx(dir / "empty", dir / "Target.bin");
    EXPECT_EQ(ReadFile(dir / "Target.bin"), "");
    CopyFileEx(dir / "missing", dir / "Target.bin");
    EXPECT_TRUE(Exists(dir / "Target.bin"));
    // A failure names both files and the error, and leaves no temporary file.
    const std::string msg = ErrorOf([&] { CopyFileEx(dir / "src.bin", dir / "nofolder/t.bin"); });
    // Error 3 is the Windows code for a path not found: the target's folder is missing, not the
    // source.
    EXPECT_EQ(msg, "CopyFileEx failed. Source=" + dir / "src.bin" + " Target=" + dir / "nofolder/t.bin" + " Error=3");
    // The three are src.bin, Target.bin and empty. Hidden files are included so that a leftover
    // temporary file with a dot name would be counted too.
    EXPECT_EQ(SearchNames(dir / "*", SearchKind::FilesWithHidden).size(), 3u);
}

TEST(RenameFileTo, RefusesAnExistingTarget)
{
    TempDir dir;
    WriteFile(dir / "a", "1");
    WriteFile(dir / "B", "2");
    EXPECT_FALSE(RenameFileTo(dir / "a", dir / "b")); // "B" exists, whatever the case
    EXPECT_EQ(ReadFile(dir / "B"), "2");
    // The source is also looked up without regard to case: "A" finds "a".
    EXPECT_TRUE(RenameFileTo(dir / "A", dir / "c"));
    EXPECT_EQ(ReadFile(dir / "c"), "1");
    EXPECT_FALSE(RenameFileTo(dir / "missing", dir / "d"));
    const auto failure = test::FailureOf([&] { RenameFileOrFail(dir / "c", dir / "B"); });
    EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
    EXPECT_NE(failure.text.find(dir / "c"), std::string::npos) << failure.text;
    EXPECT_NE(failure.text.find(dir / "B"), std::string::npos) << failure.text;
}

TEST(MakeFolder, CreatesEveryLevel)
{
    TempDir dir;
    EXPECT_FALSE(MakeFolder("   "));
    // A folder that already exists counts as success; only a blank name, or a path that runs
    // through a plain file, is refused.
    EXPECT_TRUE(MakeFolder(dir.Path()));
    EXPECT_TRUE(MakeFolder(dir / "x/y/z/"));
    struct stat st {};
    EXPECT_EQ(::stat((dir / "x/y/z").c_str(), &st), 0);
    WriteFile(dir / "file", "");
    EXPECT_FALSE(MakeFolder(dir / "file/sub"));
    EXPECT_EQ(ErrorOf([&] { MakeFolderOrFail(dir / "file/sub"); }), "Unable to create directory: " + dir / "file/sub");
}

// Failing file operations are file system errors whatever their text.
TEST(FileErrors, CarryTheFileSystemKind)
{
    TempDir dir;
    WriteFile(dir / "src.bin", "data");
    WriteFile(dir / "file", "");
    // Returns the kind of the error thrown, or General when nothing is thrown, so a call that
    // wrongly succeeds also fails the comparisons below.
    const auto kindOf = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.Kind();
        }
        return ErrorKind::General;
    };
    EXPECT_EQ(kindOf([&] { CopyFileEx(dir / "src.bin", dir / "nofolder/t.bin"); }), ErrorKind::FileSystem);
    EXPECT_EQ(kindOf([&] { MakeFolderOrFail(dir / "file/sub"); }), ErrorKind::FileSystem);
    EXPECT_EQ(kindOf([&] { OpenTextForWrite(dir / "no/t.txt"); }), ErrorKind::FileSystem);
    EXPECT_EQ(kindOf([&] { RenameFileOrFail(dir / "missing", dir / "other"); }), ErrorKind::FileSystem);
}

TEST(CanWriteFolder, LeavesNoFileBehind)
{
    TempDir dir;
    EXPECT_TRUE(CanWriteFolder(dir.Path()));
    // The check may create a probe file to find out, but none may remain, hidden or not.
    EXPECT_TRUE(SearchNames(dir / "*", SearchKind::FilesWithHidden).empty());
    const std::string ro = dir / "ro/";
    ::mkdir(ro.c_str(), 0555);
    EXPECT_TRUE(test::RunWithoutPrivileges([&] { return !CanWriteFolder(ro); }));
    EXPECT_TRUE(SearchNames(ro + "*", SearchKind::FilesWithHidden).empty());
}

TEST(FileStamps, DosTimeRoundTripInLocalTime)
{
    test::ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    TempDir dir;
    WriteFile(dir / "f", "x");
    // 2011-03-07 09:05:02 local (CET, UTC+1) = 08:05:02 UTC
    SetMtime(dir / "f", 1299485102);
    const std::int32_t stamp = FileDateStamp(dir / "f");
    // Taken as unsigned because the year fills the top bits: from 2044 on the stamp is negative,
    // and a signed shift would spread the sign into the date half.
    const std::uint32_t u = static_cast<std::uint32_t>(stamp);
    // The high half holds years since 1980, month and day: 2011 is stored as 31, giving 31, 3 and
    // 7.
    EXPECT_EQ(u >> 16, (31u << 9) | (3u << 5) | 7u);
    // The low half holds hour, minute and seconds divided by two, so 09:05:02 is stored as 9, 5
    // and 1. Odd seconds cannot be represented.
    EXPECT_EQ(u & 0xFFFF, (9u << 11) | (5u << 5) | 1u);
    EXPECT_EQ(FileDateStamp(dir.Path()), -1);
    EXPECT_EQ(FileDateStamp(dir / "missing"), -1);
    // A summer date: local time is UTC+2 then.
    const std::int32_t summer = static_cast<std::int32_t>((((2020u - 1980) << 9 | 7u << 5 | 1u) << 16) | (12u << 11));
    // The offset used is the one in force on the file's own date: 12:00 on 1 July is summer time,
    // so two hours are taken off to reach 10:00 UTC. Reading the stamp back must undo exactly
    // that.
    EXPECT_TRUE(SetFileDateStamp(dir / "f", summer));
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 1593597600); // 2020-07-01 10:00:00 UTC
    EXPECT_EQ(FileDateStamp(dir / "f"), summer);
    EXPECT_FALSE(SetFileDateStamp(dir / "missing", summer));
}

TEST(FileSizeOf, SizesAndMissingFiles)
{
    TempDir dir;
    WriteFile(dir / "f", "12345");
    EXPECT_EQ(FileSizeOf(dir / "F"), 5);
    EXPECT_EQ(FileSizeOf(dir / "missing"), -1);
}

TEST(FileInUse, LocksAndMissingFiles)
{
    TempDir dir;
    WriteFile(dir / "f", "x");
    EXPECT_FALSE(FileInUse(dir / "f"));
    EXPECT_FALSE(FileInUse(dir / "missing"));
    EXPECT_FALSE(FileInUse(" _ "));
    {
        // A `flock` lock belongs to the open file description, so even the same process is refused
        // when it opens the file anew. Leaving this block closes the descriptor and drops the
        // lock, which the check after it relies on.
        platform::UniqueFd holder(::open((dir / "f").c_str(), O_RDWR));
        ASSERT_EQ(::flock(holder.Get(), LOCK_EX), 0);
        EXPECT_TRUE(FileInUse(dir / "f"));
    }
    EXPECT_FALSE(FileInUse(dir / "f"));
    // A read-only file cannot be opened for writing: access denied counts as in use.
    WriteFile(dir / "ro", "x");
    ::chmod((dir / "ro").c_str(), 0444);
    EXPECT_TRUE(test::RunWithoutPrivileges([&] { return FileInUse(dir / "ro"); }));
}

TEST(TextFiles, WriteAppendAndErrors)
{
    TempDir dir;
    auto w = OpenTextForWrite(dir / "t.txt");
    w.Write("one\r\n");
    // Each writer is closed before the file is opened again or read, so the test does not depend
    // on when text reaches the disk.
    w.Close();
    auto a = OpenTextForAppend(dir / "t.txt");
    a.Write("two\r\n");
    a.Close();
    EXPECT_EQ(ReadFile(dir / "t.txt"), "one\r\ntwo\r\n");
    for (const auto& open : std::vector<std::function<void()>>{[&] { OpenTextForWrite(dir / "no/t.txt"); },
                                                               [&] { OpenTextForAppend(dir / "no/t.txt"); }}) {
        const auto failure = test::FailureOf(open);
        EXPECT_EQ(failure.kind, ErrorKind::FileSystem);
        // Again the Windows code for a path not found, kept as a number beside the text so that
        // callers need not parse the message.
        EXPECT_EQ(failure.winCode, 3);
        EXPECT_NE(failure.text.find(dir / "no/t.txt"), std::string::npos) << failure.text;
    }
}

TEST(PurgeOldFiles, AgeInCalendarDaysAndRecursion)
{
    test::ScopedClock clock;
    TempDir dir;
    const time_t now = std::chrono::system_clock::to_time_t(clock->now);
    ::mkdir((dir / "sub").c_str(), 0755);
    ::mkdir((dir / ".hiddendir").c_str(), 0755);
    WriteFile(dir / "old.bak", "");
    WriteFile(dir / "edge.bak", "");
    WriteFile(dir / "new.bak", "");
    WriteFile(dir / "old.txt", "");
    WriteFile(dir / ".old.bak", "");
    WriteFile(dir / "sub/old.bak", "");
    WriteFile(dir / ".hiddendir/old.bak", "");
    for (const char* f : {"old.bak", "old.txt", ".old.bak", "sub/old.bak", ".hiddendir/old.bak"})
        SetMtime(dir / f, now - 31 * 86400);
    SetMtime(dir / "edge.bak", now - 30 * 86400);
    // The limit is exclusive: files 31 days old go, while edge.bak at exactly 30 days stays.
    PurgeOldFiles(dir.Path(), "*.bak", 30);
    EXPECT_FALSE(Exists(dir / "old.bak"));
    EXPECT_FALSE(Exists(dir / "sub/old.bak"));
    EXPECT_TRUE(Exists(dir / "edge.bak"));
    EXPECT_TRUE(Exists(dir / "new.bak"));
    EXPECT_TRUE(Exists(dir / "old.txt"));
    EXPECT_TRUE(Exists(dir / ".old.bak"));
    // Hidden folders are not entered, just as hidden files are not matched.
    EXPECT_TRUE(Exists(dir / ".hiddendir/old.bak"));
    // Only files are purged; the subfolder stays even though it is now empty.
    EXPECT_TRUE(Exists(dir / "sub"));
    // An empty mask does not mean "nothing": together with 0 days it removes even a file just
    // written, though still no hidden one.
    PurgeOldFiles(dir.Path(), "", 0);
    EXPECT_FALSE(Exists(dir / "new.bak"));
    EXPECT_TRUE(Exists(dir / ".old.bak"));
}

TEST(PurgeOldFiles, DoesNotFollowLinksOutOfTheTree)
{
    TempDir outside, dir;
    WriteFile(outside / "precious.bak", "");
    ::symlink(outside.Path().c_str(), (dir / "link").c_str());
    // The link sits inside the tree, so entering it as if it were a subfolder would delete files
    // elsewhere.
    PurgeOldFiles(dir.Path(), "*.bak", 0);
    EXPECT_TRUE(Exists(outside / "precious.bak"));
}

TEST(ListFiles, UpperCasedAndSorted)
{
    test::ScopedUI ui;
    TempDir dir;
    WriteFile(dir / "b.txt", "");
    WriteFile(dir / "A.TXT", "");
    WriteFile(dir / ".c.txt", "");
    // The old entry must be gone afterwards: the list is replaced, not added to.
    std::vector<std::string> list{"stale"};
    ListFiles(dir.Path(), "*.txt", false, list);
    EXPECT_EQ(list, (std::vector<std::string>{"A.TXT", "B.TXT"}));
    ListFiles(dir.Path(), "*.txt", true, list);
    EXPECT_EQ(list, (std::vector<std::string>{".C.TXT", "A.TXT", "B.TXT"}));
    for (int i = 0; i < 450; ++i)
        WriteFile(dir / ("n" + std::to_string(i)), "");
    ListFiles(dir.Path(), "n*", false, list);
    EXPECT_EQ(list.size(), 450u);
    // With 450 names the events are handled after the 201st and the 402nd, hence twice.
    EXPECT_EQ(ui->eventsProcessed, 2); // events handled every 201 names
}

TEST(StandardFolders, PrivateTempAndAppData)
{
    TempDir dir;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", dir.Path().c_str(), 1);
    const std::string temp = GetTempFolder();
    const std::string prefix = dir / ("orvalis-" + std::to_string(::getuid()) + "-");
    EXPECT_EQ(temp.rfind(prefix, 0), 0u) << temp;
    // The seventh character is the closing slash, which callers need because they append file
    // names directly.
    EXPECT_EQ(temp.size(), prefix.size() + 7) << temp; // a random name of six characters
    struct stat st {};
    ::stat(temp.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(temp.c_str(), 0777); // reachable by others: never used again
    // The first folder is still there but now has mode 0777, so a new one with another random name
    // must be made instead of returning the old path.
    const std::string next = GetTempFolder();
    EXPECT_NE(next, temp);
    ::stat(next.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    EXPECT_EQ(GetAppDataFolder(""), dir / "cfg/");
    // Trailing blanks are trimmed from the name, a slash is added, and the folder is created on
    // the way.
    EXPECT_EQ(GetAppDataFolder("Orvalis  "), dir / "cfg/Orvalis/");
    EXPECT_TRUE(Exists(dir / "cfg/Orvalis"));
    ::unsetenv("TMPDIR");
    SetInstallationRoot(dir / "root");
    EXPECT_EQ(GetWindowsFolder(), dir / "root/windows/");
    EXPECT_EQ(GetSystemFolder(), dir / "root/windows/system32/");
}

TEST(FileStamps, DatesOutsideThePackedRangeHaveNoStamp)
{
    // With UTC as local time, the limits of the packed range fall exactly on the seconds used
    // below.
    test::ScopedTimeZone tz("UTC0");
    TempDir dir;
    WriteFile(dir / "f", "x");
    SetMtime(dir / "f", 315532799); // 1979-12-31 23:59:59
    EXPECT_EQ(FileDateStamp(dir / "f"), -1);
    SetMtime(dir / "f", 315532800); // 1980-01-01 00:00:00, the earliest stamp
    // Year 0, month 1 and day 1 above an all-zero time: 33 shifted left by 16.
    EXPECT_EQ(FileDateStamp(dir / "f"), (1 << 5 | 1) << 16);
    SetMtime(dir / "f", 4354819200); // 2108-01-01
    // The year has seven bits, so 1980 + 127 = 2107 is the last that fits; 2108 would wrap round
    // to 1980.
    EXPECT_EQ(FileDateStamp(dir / "f"), -1);
}

TEST(FileOps, PipesAreRefusedWithoutBlocking)
{
    TempDir dir;
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // In a child with an alarm: a blocking open would hang it, not the tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through `_exit`, or it would go on to run the remaining tests and
    // delete the parent's temporary folder.
    if (child == 0) {
        ::alarm(10);
        // Opening a pipe for reading normally waits for a writer, and none ever comes here.
        bool ok = FileSizeOf(fifo) == -1 && !SetFileDateStamp(fifo, (1 << 5 | 1) << 16);
        std::string data;
        ok = ok && !platform::ReadWholeFile(fifo, data);
        // Throwing and quietly doing nothing are both accepted; what matters is that no copy
        // appears.
        try {
            CopyFileEx(fifo, dir / "copy");
        } catch (const Error&) {
        }
        ok = ok && !Exists(dir / "copy");
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If a call blocks, the alarm's signal kills the child, and then it has not exited normally.
    EXPECT_TRUE(WIFEXITED(status)) << "blocked on the pipe";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PurgeOldFiles, AFolderSwappedForALinkMidwayLeadsNowhere)
{
    // While the purge yields to the window (every 101 names), the folder it
    // is working in is swapped for a link to files outside the tree.
    test::ScopedUI ui;
    TempDir outside, dir;
    ::mkdir((dir / "sub").c_str(), 0755);
    // 150 files are more than the 101 after which the purge yields, so the swap happens while
    // files are still left to delete.
    for (int i = 0; i < 150; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bak";
        WriteFile(dir / ("sub/" + name), "");
        WriteFile(outside / name, "precious");
    }
    bool swapped = false;
    ui->onProcessEvents = [&] {
        // The swap must happen once only: at a later yield "sub" is already the link, and renaming
        // it again would spoil the setup.
        if (swapped)
            return;
        swapped = true;
        ::rename((dir / "sub").c_str(), (dir / "moved").c_str());
        ::symlink(outside.Path().c_str(), (dir / "sub").c_str());
    };
    PurgeOldFiles(dir.Path(), "*.bak", 0);
    // Without this the test could pass without the swap ever having taken place.
    EXPECT_TRUE(swapped);
    // Same names exist on both sides, so deleting by the path "sub/..." after the swap would hit
    // these files. They survive only if the purge keeps to the folder it opened, wherever that has
    // been moved.
    for (int i = 0; i < 150; ++i)
        EXPECT_TRUE(Exists(outside / ("f" + std::to_string(i) + ".bak"))) << i;
    // The folder it was purging was purged to the end.
    EXPECT_TRUE(SearchNames(dir / "moved/*", SearchKind::NormalFiles).empty());
}

TEST(PurgeOldFiles, TheNamedFolderMayBeALink)
{
    TempDir disk, dir;
    ::mkdir((disk / "inner").c_str(), 0755);
    WriteFile(disk / "old.bak", "");
    WriteFile(disk / "inner/old.bak", "");
    ::symlink(disk.Path().c_str(), (dir / "backup").c_str());
    // Links are refused only below the starting point. The folder the caller names may itself be a
    // link, and its real subfolders are purged as well.
    PurgeOldFiles(dir / "backup/", "*.bak", 0);
    EXPECT_FALSE(Exists(disk / "old.bak"));
    EXPECT_FALSE(Exists(disk / "inner/old.bak"));
}

TEST(ListFiles, SortedInTheCollationOfTheUsersLocale)
{
    // A locale of our own, compiled for the test, so the order does not
    // depend on what the machine has installed.
    TempDir locales;
    const std::string command = "localedef -i en_US -f UTF-8 '" + locales / "en_US.UTF-8" + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "localedef cannot build en_US.UTF-8 here";
    test::ScopedUI ui;
    TempDir dir;
    // The accented name is split into two literals because the "c" of "clair" is a hex digit and
    // would otherwise be read as part of the escape.
    for (const char* name : {"f.txt",
                             "\xC3\xA9"
                             "clair.txt",
                             "d.txt", "a_b.txt", "ab.txt", "Z.txt"})
        WriteFile(dir / name, "");
    // In a child: the locale comes from its environment, and glibc keeps a
    // little memory for LOCPATH that the leak checker would report at exit.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The environment is set before the list is built, and only in the child, so the parent's
    // other tests keep their own locale.
    if (child == 0) {
        ::setenv("LOCPATH", locales.Path().c_str(), 1);
        ::setenv("LC_ALL", "en_US.UTF-8", 1);
        std::vector<std::string> list;
        ListFiles(dir.Path(), "*.txt", false, list);
        // Gives the position in the list; a name that is absent gets the list's size, which is
        // beyond every real position.
        const auto at = [&](const std::string& name) {
            return std::find(list.begin(), list.end(), name) - list.begin();
        };
        // The accented letter sorts with its base letter, not after Z as its bytes would.
        const bool ok = list.size() == 6 &&
                        at("D.TXT") < at("\xC3\x89"
                                         "CLAIR.TXT") &&
                        at("\xC3\x89"
                           "CLAIR.TXT") < at("F.TXT") &&
                        list.back() == "Z.TXT";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not in the collation order of en_US.UTF-8";
}
