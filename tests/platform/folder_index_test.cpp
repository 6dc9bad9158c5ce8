#include "platform/folder_index.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
        {"*.*", "noext", true},   {"*.txt", "A.TXT", true},     {"*.txt", "a.txt.bak", false},
        {"?.ini", "a.ini", true}, {"?.ini", "ab.ini", false},   {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false}, {"*", "", true},            {"\xC3\xBC*", "\xC3\x9C" "ber", true}, // ü* matches Über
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

TEST(ReadFolder, ReportsKindsAndHiddenNames)
{
    TempDir dir;
    WriteFile(dir / "f", "");
    WriteFile(dir / ".h", "");
    ::mkdir((dir / "d").c_str(), 0755);
    ::mkfifo((dir / "p").c_str(), 0600);
    ::symlink((dir / "f").c_str(), (dir / "l").c_str());
    int files = 0, folders = 0, other = 0, hidden = 0;
    for (const auto& e : ReadFolder(dir.Path())) {
        files += e.kind == EntryKind::File;
        folders += e.kind == EntryKind::Folder;
        other += e.kind == EntryKind::Other;
        hidden += e.hidden;
    }
    EXPECT_EQ(files, 3);   // f, .h and the link to f
    EXPECT_EQ(folders, 3); // d, ".", ".."
    EXPECT_EQ(other, 1);   // the pipe
    EXPECT_EQ(hidden, 3);  // .h, ".", ".."
}
