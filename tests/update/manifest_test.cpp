#include "update/manifest.h"

#include "platform/deployment.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {
namespace {

using test::TempDir;

TEST(TargetName, Table)
{
    const struct {
        const char* name;
        const char* target;
    } cases[] = {
        {"QXSOFT._EXE", "QXSOFT.EXE"},
        {"Forms._zip", "FORMS.ZIP"},
        {"readme.txt", "readme.txt"},
        {"NoDot", "NoDot"},
        {"trailing.", "trailing."},
        {"lib._", "LIB"},
        {"a.b._dll ", "A.B.DLL"},
        {"x._ext_", "X.EXT_"},
        {"Mixed.Case._Ab", "MIXED.CASE.AB"},
        {"émigré._txt", "ÉMIGRÉ.TXT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TargetName(c.name), c.target) << c.name;
}

TEST(ManifestLine, Fields)
{
    const ManifestEntry e =
        ParseManifestLine("QXCLIENT._EXE;%DEST_ROOT%\\bin\\;1234567;-1;Y;N;Y;y;Y ;Y;x;z;98765 ;Y", 7);
    EXPECT_EQ(e.index, 7);
    EXPECT_EQ(e.name, "QXCLIENT._EXE");
    EXPECT_EQ(e.destination, "%DEST_ROOT%\\bin\\");
    EXPECT_EQ(e.stamp, 1234567);
    EXPECT_EQ(e.size, -1);
    EXPECT_TRUE(e.installHost);
    EXPECT_FALSE(e.installRemote);
    EXPECT_TRUE(e.installHome);
    EXPECT_FALSE(e.installTphonsolo); // flags are exactly "Y"
    EXPECT_FALSE(e.installKreader);
    EXPECT_TRUE(e.refresh);
    EXPECT_EQ(e.utcStamp, 98765); // trailing blanks removed
    EXPECT_TRUE(e.archiveFlag);
    EXPECT_FALSE(e.IsArchive()); // no "._ZIP" in the name
}

TEST(ManifestLine, NumbersAndShortLines)
{
    const struct {
        const char* field;
        std::int64_t value;
    } cases[] = {{"", 0},
                 {"12", 12},
                 {"12  ", 12},
                 {" 12", 0},
                 {"12a", 0},
                 {"-1", -1},
                 {"-7", -1},
                 {"-9223372036854775808", -1},
                 {"0x10", 0}, // below -1: no valid size
                 {"99999999999", 99999999999}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseManifestLine(std::string("a;b;1;") + c.field, 0).size, c.value) << c.field;
    EXPECT_EQ(ParseManifestLine("a;b;99999999999", 0).stamp, 0); // beyond 32 bits
    const ManifestEntry shortLine = ParseManifestLine("only", 0);
    EXPECT_EQ(shortLine.name, "only");
    EXPECT_EQ(shortLine.destination, "");
    EXPECT_FALSE(shortLine.refresh);
    EXPECT_TRUE(ParseManifestLine("   ", 0).Empty());
}

TEST(ManifestLine, InstallTypeColumns)
{
    const char* types[] = {"HOST", "REMOTE", "HOME", "TPHONSOLO", "KREADER"};
    for (int col = 0; col < 5; ++col) {
        std::string line = "f;d;0;0";
        for (int i = 0; i < 5; ++i)
            line += i == col ? ";Y" : ";N";
        const ManifestEntry e = ParseManifestLine(line, 0);
        for (int t = 0; t < 5; ++t)
            EXPECT_EQ(e.InstallsFor(types[t]), t == col) << line << " " << types[t];
        EXPECT_FALSE(e.InstallsFor("home"));
        EXPECT_FALSE(e.InstallsFor("OTHER"));
    }
}

InstallFolders Folders(const std::string& base)
{
    return {base + "site/", base + "COMMON/", base + "windows/", base + "windows/system32/"};
}

TEST(ExpandFolder, Table)
{
    const InstallFolders f{"/r/site/", "/r/COMMON/", "/r/win/", "/r/win/sys/"};
    const struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"%DEST_ROOT%\\bin\\", "/r/site/bin/"},
        {"%dest_root%\\bin\\forms", "/r/site/bin/forms/"},
        {"%DEST_COMMON%\\", "/r/COMMON/"},
        {"%WINDOWS%\\fonts\\", "/r/win/fonts/"},
        {"%System%\\", "/r/win/sys/"},
        {"%DEST_ROOT%", "%DEST_ROOT%/"}, // a placeholder includes its backslash
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandFolder(c.text, f), c.expanded) << c.text;
}

TEST(Manifest, DerivedValuesAndLookup)
{
    TempDir dir;
    const InstallFolders f = Folders(dir.Path());
    const Manifest m = Manifest::FromText("QXCLIENT._EXE;%DEST_ROOT%\\bin\\;1;2;Y;Y;Y;Y;Y;Y;;;0;N\r\n"
                                          "\r\n"
                                          "qxlogin;%DEST_COMMON%\\;1;2\r\n"
                                          "forms._zip;%DEST_ROOT%\\bin\\forms\\;1;2;;;;;;;;;;Y\n"
                                          "odd;%DEST_ROOT%\\COMMON\\;1;2\n"
                                          "qxclient._exe;%DEST_ROOT%\\other\\;1;2",
                                          f);
    ASSERT_EQ(m.Size(), 6u);
    EXPECT_EQ(m.Entries()[0].folder, f.root + "bin/");
    EXPECT_EQ(m.Entries()[0].targetName, "QXCLIENT.EXE");
    EXPECT_EQ(m.Entries()[0].LocalFile(), f.root + "bin/QXCLIENT.EXE");
    EXPECT_FALSE(m.Entries()[0].loginFile);
    EXPECT_TRUE(m.Entries()[1].Empty());
    EXPECT_TRUE(m.Entries()[2].loginFile);
    EXPECT_TRUE(m.Entries()[3].IsArchive());
    EXPECT_TRUE(m.Entries()[4].loginFile);              // "\COMMON" in field 2, exact case
    EXPECT_EQ(m.FindManifestEntry("qxclient._EXE"), 0); // the first of two
    EXPECT_EQ(m.FindManifestEntry("FORMS._ZIP"), 3);
    EXPECT_EQ(m.FindManifestEntry("tnfiles.lst"), -1);
    EXPECT_EQ(m.FindManifestEntry(""), -1);
}

TEST(Manifest, LoginFileByCaseAndPlace)
{
    TempDir dir;
    const InstallFolders f = Folders(dir.Path());
    const Manifest m = Manifest::FromText("a;%DEST_ROOT%\\bin\\Common\\;1;2\n"
                                          "b;%DEST_ROOT%\\bin\\COMMONS\\;1;2\n",
                                          f);
    EXPECT_FALSE(m.Entries()[0].loginFile);
    EXPECT_TRUE(m.Entries()[1].loginFile); // the exact-case rule as the host wrote it
}

TEST(Manifest, RefusesUnsafeLines)
{
    TempDir dir;
    const InstallFolders f = Folders(dir.Path());
    ASSERT_EQ(mkdir((dir / "site").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "outside").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "site/link").c_str()), 0);
    const struct {
        const char* line;
        const char* why;
    } cases[] = {
        {"../evil;%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {"a\\b;%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {"..;%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {"._;%DEST_ROOT%\\bin\\;1;2", "plain file name"}, // its target name is empty
        {"a\tb;%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {";%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {"*.dat;%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {"forms?.dat;%DEST_ROOT%\\bin\\;1;2", "plain file name"},
        {"a;%DEST_ROOT%\\..\\..\\etc\\;1;2", "outside"},
        {"a;/etc/;1;2", "outside"},
        {"a;c:\\windows\\;1;2", "outside"},
        {"a;bin\\;1;2", "outside"},
        {"a;%DEST_ROOT%\\link\\;1;2", "outside"},
        {"a;%DEST_ROOT%\\link\\..\\outside\\;1;2", "outside"}, // ".." after a link starts where it leads
    };
    for (const auto& c : cases) {
        const std::string text = std::string("good;%DEST_ROOT%\\bin\\;1;2\r\n") + c.line + "\r\n";
        // The odd line is skipped by name; the good one stands.
        const Manifest m = Manifest::FromText(text, f);
        ASSERT_EQ(m.Refusals().size(), 1u) << c.line;
        const std::string& msg = m.Refusals()[0];
        EXPECT_EQ(msg.rfind("Line 2 of the update list was skipped: ", 0), 0u) << c.line << ": " << msg;
        EXPECT_NE(msg.find(c.why), std::string::npos) << c.line << ": " << msg;
        EXPECT_EQ(m.Entries()[1].state, EntryState::Refused) << c.line;
        EXPECT_TRUE(m.Entries()[1].folder.empty()) << c.line; // nothing to write to
        EXPECT_EQ(m.FindManifestEntry("good"), 0);
        EXPECT_EQ(m.Entries()[0].state, EntryState::Unselected);
    }
    // Staying inside after ".." is fine; so are the Windows and system folders.
    EXPECT_NO_THROW(Manifest::FromText("a;%DEST_ROOT%\\bin\\..\\forms\\;1;2\n"
                                       "b;%WINDOWS%\\fonts\\;1;2\n"
                                       "c;%SYSTEM%\\;1;2\n",
                                       f));
}

TEST(Manifest, ListsBeyondTheLimitAreRefusedUnread)
{
    TempDir dir;
    InstallFolders folders{dir / "site/", dir / "COMMON/", dir / "site/", dir / "site/"};
    ::mkdir((dir / "site").c_str(), 0755);
    // A sparse file: refused by its size before a byte is read.
    test::WriteFile(dir / "tnfiles.lst", "a.dat;%DEST_ROOT%\\bin\\;0;1\r\n");
    ASSERT_EQ(::truncate((dir / "tnfiles.lst").c_str(), kMaxManifestBytes + 1), 0);
    EXPECT_EQ(test::ErrorOf([&] { Manifest::Load(dir / "tnfiles.lst", folders); }),
              "The update list " + (dir / "tnfiles.lst") + " is larger than 128 MB and was refused");
    // Blank lines cost memory too: the number of lines has its own limit.
    test::WriteFile(dir / "tnfiles.lst", std::string(kMaxManifestLines, '\n') + "a.dat;%DEST_ROOT%\\bin\\;0;1");
    EXPECT_EQ(test::ErrorOf([&] { Manifest::Load(dir / "tnfiles.lst", folders); }),
              "The update list " + (dir / "tnfiles.lst") + " has more than 2000000 lines and was refused");
}

TEST(Manifest, ListsLargerThanSixteenMegabytesAreRead)
{
    TempDir dir;
    InstallFolders folders{dir / "site/", dir / "COMMON/", dir / "site/", dir / "site/"};
    ::mkdir((dir / "site").c_str(), 0755);
    // Read in pieces; letters beyond ASCII make the text outgrow the file's size.
    std::string text;
    int lines = 0;
    for (; text.size() <= (std::size_t{17} << 20); ++lines) {
        const std::string name = "f" + std::to_string(lines) + (lines % 1000 == 999 ? "\xE9" : "") + "._dat";
        text += name + ";%DEST_ROOT%\\bin\\d" + std::to_string(lines % 7) + "\\;0;1;N;N;Y;N;N;Y;;;0;N\r\n";
    }
    test::WriteFile(dir / "tnfiles.lst", text);
    const Manifest m = Manifest::Load(dir / "tnfiles.lst", folders);
    ASSERT_EQ(m.Size(), static_cast<std::size_t>(lines));
    EXPECT_TRUE(m.Refusals().empty());
    const ManifestEntry& e = m.Entries()[999];
    EXPECT_EQ(e.name, "f999\xC3\xA9._dat"); // Windows-1252 "é"
    EXPECT_EQ(e.targetName, "F999\xC3\x89.DAT");
    EXPECT_EQ(e.LocalFile(), folders.root + "bin/d5/F999\xC3\x89.DAT");
    EXPECT_EQ(m.FindManifestEntry("F999\xC3\x89._DAT"), 999);
    EXPECT_EQ(m.FindManifestEntry(std::string("f") + std::to_string(lines - 1) + "._DAT"), lines - 1);
}

TEST(Manifest, EntriesStayRightWhenTheManifestIsCopiedMovedOrGone)
{
    TempDir dir;
    const InstallFolders f = Folders(dir.Path());
    // Short lines: a text kept inside a string object would move with it.
    const std::string text = "a._x;%DEST_ROOT%\\b\\;1;2\nb;%DEST_ROOT%\\b\\;3;4\n";
    auto check = [&](const Manifest& m) {
        ASSERT_EQ(m.Size(), 2u);
        EXPECT_EQ(m.Entries()[0].line, "a._x;%DEST_ROOT%\\b\\;1;2");
        EXPECT_EQ(m.Entries()[0].LocalFile(), f.root + "b/A.X");
        EXPECT_EQ(m.Entries()[1].name, "b");
        EXPECT_EQ(m.Entries()[1].folder, f.root + "b/");
        EXPECT_EQ(m.FindManifestEntry("B"), 1);
    };
    ManifestEntry kept;
    Manifest moved;
    {
        Manifest original = Manifest::FromText(text, f);
        original.FindManifestEntry("a._x"); // the name index is copied and moved too
        const Manifest copy = original;
        check(copy);
        kept = original.Entries()[0];
        moved = std::move(original);
        original = Manifest::FromText("other;%DEST_ROOT%\\c\\;5;6\n", f);
        check(copy);
    }
    check(moved);
    moved = Manifest();
    EXPECT_EQ(kept.targetName, "A.X"); // an entry outlives its manifest
    EXPECT_EQ(kept.LocalFile(), f.root + "b/A.X");
    EXPECT_EQ(kept.stamp, 1);
}

} // namespace
} // namespace qx::update
