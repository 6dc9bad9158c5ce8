#include "platform/file_io.h"
#include "platform/folder.h"
#include "platform/folder_index.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qx::platform;
using qx::test::TempDir;
using qx::test::WriteFile;

TEST(WildcardMatch, WindowsPatterns)
{
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.*", "noext", true},
        {"*.txt", "A.TXT", true},
        {"*.txt", "a.txt.bak", false},
        {"?.ini", "a.ini", true},
        {"?.ini", "ab.ini", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*", "", true},
        {"\xC3\xBC*",
         "\xC3\x9C"
         "ber",
         true},                      // ü* matches Über
        {"x?z", "x\xC3\xA9z", true}, // "?" is one character, not one byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(ResolvePath, FindsExistingNamesWithoutRegardToCase)
{
    TempDir dir;
    ::mkdir((dir / "Bin").c_str(), 0755);
    WriteFile(dir / "Bin/qxclient.exe", "x");
    EXPECT_EQ(ResolvePath(dir / "BIN/QXCLIENT.EXE"), dir / "Bin/qxclient.exe");
    // A missing name keeps the caller's case; existing folders take their real case.
    EXPECT_EQ(ResolvePath(dir / "bin/New.Txt"), dir / "Bin/New.Txt");
    EXPECT_EQ(ResolvePath(dir / "none/Sub/x"), dir / "none/Sub/x");
    EXPECT_EQ(ResolvePath(dir / "bin/"), dir / "Bin/");
}

TEST(ResolvePath, SeesFilesCreatedAfterTheFolderWasListed)
{
    TempDir dir;
    WriteFile(dir / "a.txt", "x");
    EXPECT_EQ(ResolvePath(dir / "B.TXT"), dir / "B.TXT"); // listed now, not there
    WriteFile(dir / "b.txt", "x");
    EXPECT_EQ(ResolvePath(dir / "B.TXT"), dir / "b.txt");
}

TEST(FolderList, KindsWithoutFollowingLinksAndNoDotEntries)
{
    TempDir dir;
    WriteFile(dir / "f", "");
    WriteFile(dir / ".h", "");
    ::mkdir((dir / "d").c_str(), 0755);
    ::mkfifo((dir / "p").c_str(), 0600);
    ::symlink((dir / "f").c_str(), (dir / "l").c_str());
    std::string listed;
    for (const auto& e : Folder::OpenPath(dir.Path()).List())
        listed += e.name + (e.kind == EntryKind::File ? ":F " : e.kind == EntryKind::Folder ? ":D " : ":O ");
    EXPECT_EQ(listed, ".h:F d:D f:F l:O p:O ");
}

namespace {
// Sets a folder's modification time, as a file system with coarse timestamps
// leaves it after a change within the same tick.
void SetFolderTime(const std::string& folder, const struct timespec& mtime)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

struct timespec FolderTime(const std::string& folder)
{
    struct stat st {};
    ::stat(folder.c_str(), &st);
    return st.st_mtim;
}
} // namespace

TEST(ResolvePath, NoStaleAnswerWhenTheFolderTimeStaysTheSame)
{
    for (bool notify : {true, false}) {
        UseChangeNotification(notify);
        TempDir dir;
        WriteFile(dir / "a.txt", "x");
        const auto before = FolderTime(dir.Path());
        EXPECT_EQ(ResolvePath(dir / "QXCLIENT.EXE"), dir / "QXCLIENT.EXE") << notify; // listed: not there
        WriteFile(dir / "qxclient.exe", "x");
        SetFolderTime(dir.Path(), before);
        EXPECT_EQ(ResolvePath(dir / "QXCLIENT.EXE"), dir / "qxclient.exe") << notify;
        EXPECT_EQ(Folder::OpenPath(dir.Path()).FindNoCase("QxClient.exe"), "qxclient.exe") << notify;
        // A removal in the same tick is seen as well.
        ::unlink((dir / "qxclient.exe").c_str());
        SetFolderTime(dir.Path(), before);
        EXPECT_EQ(ResolvePath(dir / "QXCLIENT.EXE"), dir / "QXCLIENT.EXE") << notify;
        // A rename in the same tick.
        ::rename((dir / "a.txt").c_str(), (dir / "b.txt").c_str());
        SetFolderTime(dir.Path(), before);
        EXPECT_EQ(ResolvePath(dir / "B.TXT"), dir / "b.txt") << notify;
        EXPECT_EQ(ResolvePath(dir / "A.TXT"), dir / "A.TXT") << notify;
    }
    UseChangeNotification(true);
}

TEST(ResolvePath, FolderReplacedUnderTheSameName)
{
    TempDir dir;
    ::mkdir((dir / "Bin").c_str(), 0755);
    WriteFile(dir / "Bin/one.txt", "x");
    EXPECT_EQ(ResolvePath(dir / "bin/ONE.TXT"), dir / "Bin/one.txt");
    ::rename((dir / "Bin").c_str(), (dir / "Old").c_str());
    ::mkdir((dir / "BIN").c_str(), 0755);
    WriteFile(dir / "BIN/Two.txt", "x");
    EXPECT_EQ(ResolvePath(dir / "bin/ONE.TXT"), dir / "BIN/ONE.TXT");
    EXPECT_EQ(ResolvePath(dir / "bin/TWO.TXT"), dir / "BIN/Two.txt");
}

TEST(ResolvePath, OverlongFormsMatchNothing)
{
    TempDir dir;
    WriteFile(dir / "a", "x");
    // "\xE0\x81\x81" is an over-long "A"; it names nothing here.
    EXPECT_EQ(Folder::OpenPath(dir.Path()).FindNoCase("\xE0\x81\x81"), "");
    EXPECT_FALSE(WildcardMatch("\xE0\x81\x81", "a"));
}

TEST(FolderFindNoCase, ListingFollowsChangesMadeAfterItWasRead)
{
    // The folder's time is pinned to an old value after every change, so that
    // without change notification the listing looks current and only the
    // check on disk stands between a stale spelling and the caller.
    const struct timespec old {
        1'600'000'000, 0
    };
    for (bool notify : {true, false}) {
        UseChangeNotification(notify);
        TempDir dir;
        WriteFile(dir / "Data.bin", "x");
        WriteFile(dir / "keep.txt", "x");
        SetFolderTime(dir.Path(), old);
        const Folder fd = Folder::OpenPath(dir.Path());
        ASSERT_TRUE(fd);
        EXPECT_EQ(fd.FindNoCase("DATA.BIN"), "Data.bin") << notify;
        EXPECT_EQ(fd.FindNoCase("new.bin"), "") << notify;

        // Renamed to another spelling: the old one is never given out again.
        ::rename((dir / "Data.bin").c_str(), (dir / "DATA.bin").c_str());
        SetFolderTime(dir.Path(), old);
        EXPECT_EQ(fd.FindNoCase("data.BIN"), "DATA.bin") << notify;

        // Created by someone else under the exact name asked for.
        WriteFile(dir / "new.bin", "x");
        SetFolderTime(dir.Path(), old);
        EXPECT_EQ(fd.FindNoCase("new.bin"), "new.bin") << notify;

        // Deleted: nothing is found, so a new file takes the caller's name.
        ::unlink((dir / "DATA.bin").c_str());
        SetFolderTime(dir.Path(), old);
        EXPECT_EQ(fd.FindNoCase("DATA.BIN"), "") << notify;
        EXPECT_EQ(fd.FindNoCase("KEEP.TXT"), "keep.txt") << notify;

        if (notify) {
            // Another spelling created by someone else is seen at once.
            WriteFile(dir / "Other.Dat", "x");
            EXPECT_EQ(fd.FindNoCase("OTHER.DAT"), "Other.Dat");
        }
    }
    UseChangeNotification(true);
}

TEST(FolderFindNoCase, FollowsTheFolderNotItsPath)
{
    TempDir dir;
    ::mkdir((dir / "Bin").c_str(), 0755);
    WriteFile(dir / "Bin/one.txt", "x");
    const Folder bin = Folder::OpenPath(dir / "Bin");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin.FindNoCase("ONE.TXT"), "one.txt");
    // A new folder under the old path has its own listing; the handle keeps its folder.
    ::rename((dir / "Bin").c_str(), (dir / "Old").c_str());
    ::mkdir((dir / "Bin").c_str(), 0755);
    WriteFile(dir / "Bin/ONE.txt", "x");
    const Folder fresh = Folder::OpenPath(dir / "Bin");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh.FindNoCase("one.TXT"), "ONE.txt");
    EXPECT_EQ(bin.FindNoCase("one.TXT"), "one.txt");
    EXPECT_EQ(bin.FindNoCase("."), "");
}
