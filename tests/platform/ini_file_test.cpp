/*
 * Checks reading and writing of INI settings by section and key, on files that each test writes
 * into its own temporary folder. Reads fall back to the caller's default when the file, section or
 * key is absent. Writes are judged either by the exact bytes of the whole file or by reading the
 * value back through the same functions. The tests share no state and can run in any order.
 */
#include "platform/error.h"
#include "platform/ini_file.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace qx::platform;
using qx::test::ReadFile;
using qx::test::TempDir;
using qx::test::WriteFile;

// The file has [Main] twice with a User key in each; the first one wins, so "jdoe" is expected and
// not "second".
TEST(IniRead, ValuesAreFoundWithoutRegardToCaseAndTrimmed)
{
    TempDir dir;
    const std::string f = dir / "a.ini";
    WriteFile(f, "; comment\r\n[Main]\r\n  User =  jdoe  \r\nQuoted=\" a b \"\r\nbroken line\r\nEmpty=\r\n"
                 "[main]\r\nUser=second\r\n[Other]\r\nx=1\r\n");
    struct Case {
        const char *section, *key, *expected;
    } cases[] = {
        {"MAIN", "user", "jdoe"},        // case-insensitive, trimmed
        {"Main", "Quoted", " a b "},     // one pair of quotes removed
        {"Main", "Empty", ""},           // present but empty: not the default
        {"Main", "broken line", "dflt"}, // a line without "=" is no key
        {"Main", "x", "dflt"},           // key of another section
        {"Nope", "User", "dflt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadProfileString(f, c.section, c.key, "dflt"), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(ReadProfileString(dir / "missing.ini", "Main", "User", "dflt"), "dflt");
}

// Leading digits count and the rest is dropped, so "12x" gives 12. Text without digits, an empty
// value and a number too large for 32 bits all give the default 5.
TEST(IniRead, IntegersReadLikeWindows)
{
    TempDir dir;
    const std::string f = dir / "n.ini";
    WriteFile(f, "[S]\na=42\nb=-7\nc=12x\nd=abc\ne=\nf=99999999999\n");
    EXPECT_EQ(ReadProfileInt(f, "S", "a", 5), 42);
    EXPECT_EQ(ReadProfileInt(f, "S", "b", 5), -7);
    EXPECT_EQ(ReadProfileInt(f, "S", "c", 5), 12);
    EXPECT_EQ(ReadProfileInt(f, "S", "d", 5), 5);
    EXPECT_EQ(ReadProfileInt(f, "S", "e", 5), 5);
    EXPECT_EQ(ReadProfileInt(f, "S", "f", 5), 5);
    EXPECT_EQ(ReadProfileInt(f, "S", "missing", 5), 5);
}

TEST(IniWrite, EditsInPlaceKeepingOtherLines)
{
    TempDir dir;
    const std::string f = dir / "w.ini";
    WriteFile(f, "; keep me\r\n[Main]\r\nUser=old\r\nother=1\r\n\r\n[Items]\r\n1=a\r\n");
    WriteProfileString(f, "main", "user", "new");
    WriteProfileString(f, "MAIN", "rememberme", "1");
    WriteProfileString(f, "Items", "2", "b");
    WriteProfileString(f, "Fresh", "k", "v");
    // The changed line takes the caller's spelling "user". The new key goes after the last setting
    // of its section, before the blank line, and the unknown section is added at the end. Comment,
    // order and CRLF line ends stay.
    EXPECT_EQ(ReadFile(f), "; keep me\r\n[Main]\r\nuser=new\r\nother=1\r\nrememberme=1\r\n\r\n[Items]\r\n1=a\r\n2=b\r\n"
                           "[Fresh]\r\nk=v\r\n");
}

TEST(IniWrite, CreatesAMissingFileAndKeepsBytes)
{
    TempDir dir;
    const std::string f = dir / "new.ini";
    // The length is given because the value contains a zero byte, at which a plain C string would
    // end.
    const std::string scrambled("\x01\xFF\x00z\x1f", 5); // control bytes at both ends stay
    WriteProfileString(f, "Main", "pass", scrambled);
    EXPECT_EQ(ReadProfileString(f, "Main", "pass", ""), scrambled);
}

TEST(IniWrite, ALineBreakInAValueCannotAddKeys)
{
    TempDir dir;
    const std::string f = dir / "inj.ini";
    // Written as it stands, this value would start a section of its own. The test only demands
    // that no such section can be read afterwards.
    WriteProfileString(f, "Main", "user", "x\r\n[Evil]\r\nk=1");
    EXPECT_EQ(ReadProfileString(f, "Evil", "k", "none"), "none");
}

TEST(IniWrite, UnwritableFolderRaisesAndLeavesTheFileAlone)
{
    TempDir dir;
    const std::string sub = dir / "ro/";
    ::mkdir(sub.c_str(), 0755);
    WriteFile(sub + "s.ini", "[A]\nk=1\n");
    ::chmod(sub.c_str(), 0555);
    // Root is not bound by the folder's 0555 mode, so the write has to be tried without
    // privileges. It must raise an error that names the file, and the old value 1 must still be
    // readable.
    EXPECT_TRUE(qx::test::RunWithoutPrivileges([&] {
        try {
            WriteProfileString(sub + "s.ini", "A", "k", "2");
            return false;
        } catch (const qx::Error& e) {
            return std::string(e.what()).find("s.ini") != std::string::npos &&
                   ReadProfileString(sub + "s.ini", "A", "k", "") == "1";
        }
    }));
}
