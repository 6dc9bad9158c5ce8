/*
 * Pins down the helpers for fields, replacement, trimming, numbers, paths and formatting, mostly
 * as pairs of input and expected result. The escaped bytes are largely UTF-8 letters of two bytes
 * each, which reveal whether a helper works on characters or on bytes. ReplaceText changes its
 * argument in place, while the other helpers return their result.
 */
#include "common/text.h"

#include <gtest/gtest.h>

using namespace qx;

TEST(GetPiece, Fields)
{
    std::string many;
    // Field n of this text holds the number n, so a miscount shows up directly in the result.
    for (int i = 1; i <= 1030; ++i)
        many += std::to_string(i) + ";";
    // Fields count from 1; field 0 and fields past the end give empty text. A text of blanks alone
    // gives nothing, yet blanks around other text are kept.
    struct Case {
        std::string text;
        int field;
        std::string expected;
    } cases[] = {
        {"a;b;c", 2, "b"},
        {"a;b;c", 4, ""},
        {"a;b;c", 0, ""},
        {"a;b;c", 1025, ""},
        {"a;b;", 3, ""},
        {"   ", 1, ""},
        {" x ", 1, " x "},
        {"abc", 1, "abc"},
        {"abc", 2, ""},
        {"a; b ;c", 2, " b "},
        {many, 1024, "1024"},
        {many, 1, "1"},
        {"https://h;extra", 2, "extra"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPiece(c.text, c.field, ';'), c.expected) << c.text.substr(0, 20) << " field " << c.field;
}

TEST(ReplaceText, PassesAndCase)
{
    struct Case {
        // In the first case one pass turns four blanks into two and the next turns two into one.
        // When the new text contains the old one, repeating would never end, so there is a single
        // pass.
        std::string text, oldText, newText, expected;
    } cases[] = {
        {"a    b", "  ", " ", "a b"}, // repeated passes
        {"x", "x", "xx", "xx"},       // one pass when new contains old
        {"aXbx", "x", "y", "ayby"},   // letters compared without regard to case
        {"abc", "", "z", "abc"},      // empty old text
        {"Line one|Line two", "|", "\r", "Line one\rLine two"},
        {"\xC3\xBC"
         "ber",
         "\xC3\x9C", "u", "uber"}, // accented letters match without case too
    };
    // Each case is copied, because ReplaceText writes into its first argument and the table is not
    // meant to change.
    for (auto c : cases) {
        ReplaceText(c.text, c.oldText, c.newText);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(TextHelpers, TrimBlankPadAndNumbers)
{
    // Underscores count as blank here, just like spaces and tabs.
    EXPECT_TRUE(IsBlank(" _ \t_"));
    EXPECT_FALSE(IsBlank(" a "));
    EXPECT_EQ(TrimText("\t a b \r\n"), "a b");
    EXPECT_EQ(TrimLeftText("  a "), "a ");
    EXPECT_EQ(TrimRightText("  a "), "  a");
    EXPECT_EQ(PadLeft("abc", 5, '*'), "**abc");
    // Text longer than the width is cut at the end, but a width of 0 leaves it whole.
    EXPECT_EQ(PadLeft("abcdef", 3, '*'), "abc");
    EXPECT_EQ(PadLeft("", 2, '0'), "00");
    EXPECT_EQ(PadLeft("abc", 0, '*'), "abc");
    EXPECT_EQ(PadLeft("\xC3\xA9t\xC3\xA9", 4, '.'), ".\xC3\xA9t\xC3\xA9"); // counts characters
    EXPECT_EQ(PadLeft("\xC3\xA9t\xC3\xA9", 1, '.'), "\xC3\xA9");           // never splits one
    // The zeros go in front of the sign: "-5" has two characters, so width 3 adds one zero before
    // it.
    EXPECT_EQ(ZeroPad(-5, 3), "0-5");
    EXPECT_EQ(ZeroPad(42, 5), "00042");
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
    // written as one negated int literal.
    EXPECT_EQ(IntToText(-2147483647 - 1), "-2147483648");
    // Text that is not wholly a number, or is out of range, gives 0 and never a partial value such
    // as 12. Hex with "$" or "0x" is taken as a 32-bit pattern, so $80000000 becomes the minimum,
    // while decimal 2147483648 is out of range.
    struct Num {
        const char* text;
        int value;
    } nums[] = {{"12x", 0},
                {"", 0},
                {"9999999999", 0},
                {" 42  ", 42},
                {"-17", -17},
                {"+5", 5},
                {"2147483647", 2147483647},
                {"-2147483648", -2147483647 - 1},
                {"2147483648", 0},
                {"--1", 0},
                {"$ff", 255},
                {" 0x7FFFFFFF ", 2147483647},
                {"$80000000", -2147483647 - 1},
                {"0x1G", 0}};
    for (const auto& n : nums)
        EXPECT_EQ(TextToInt(n.text), n.value) << n.text;
    EXPECT_EQ(Parenthesize("u", true), " (u)");
    EXPECT_EQ(Parenthesize("u", false), "(u)");
    // Blank text gives nothing at all, not even the leading space that the flag asks for.
    EXPECT_EQ(Parenthesize("  ", true), "");
}

TEST(TextHelpers, UpperCasingCoversAccentedLetters)
{
    // The third letter after the hyphen's first two bytes changes its lead byte too, from C3 BF to
    // C5 B8, so adjusting only the second byte would not do.
    EXPECT_EQ(UpperText("m\xC3\xBCller-\xC3\xA9\xC3\xBF\xC5\xA1\xC5\x93"),
              "M\xC3\x9CLLER-\xC3\x89\xC5\xB8\xC5\xA0\xC5\x92");
    EXPECT_EQ(UpperText("\xC3\x9F"), "\xC3\x9F"); // ß has no single upper-case letter
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(UpperText("a\xFF"
                        "b"),
              "A\xFF"
              "B"); // invalid bytes stay
}

TEST(TextHelpers, StripChar)
{
    // The first argument selects where characters go: "a" everywhere, "R" at the end, "L" at the
    // start, "b" at both ends. An unknown letter such as "Q" changes nothing.
    EXPECT_EQ(StripChar('a', '.', ".d.l.l."), "dll");
    EXPECT_EQ(StripChar('R', '0', "1000"), "1");
    EXPECT_EQ(StripChar('L', '0', "0010"), "10");
    EXPECT_EQ(StripChar('b', '*', "**x**"), "x");
    EXPECT_EQ(StripChar('Q', '*', "**x**"), "**x**");
    EXPECT_EQ(StripChar('A', '*', "   "), "");
}

TEST(PathHelpers, FoldersAndNames)
{
    EXPECT_EQ(AddBackslash("/dir  "), "/dir/");
    EXPECT_EQ(AddBackslash("/dir/"), "/dir/");
    // A blank folder stays empty; adding a separator would turn it into the root folder.
    EXPECT_EQ(AddBackslash("   "), "");
    EXPECT_EQ(AddSlash("https://h/ovwebsvc"), "https://h/ovwebsvc/");
    EXPECT_EQ(RemoveBackslash("/a/ "), "/a");
    EXPECT_EQ(RemoveBackslash("/"), "/");
    // The folder keeps its final separator, so joined with the file name it gives the path again.
    // A path without a folder gives empty text.
    EXPECT_EQ(ExtractFolder("/a/b.txt"), "/a/");
    EXPECT_EQ(ExtractFolder("/dir/"), "/dir/");
    EXPECT_EQ(ExtractFolder("/b.txt"), "/");
    EXPECT_EQ(ExtractFolder("b.txt"), "");
    EXPECT_EQ(ExtractFileNamePart("/a/b.txt"), "b.txt");
    EXPECT_EQ(ExtractFileNamePart("b.txt"), "b.txt");
    // File names are cut to 255 characters.
    EXPECT_EQ(ExtractFileNamePart("/a/" + std::string(300, 'x')), std::string(255, 'x'));
}

TEST(PathHelpers, Extensions)
{
    // GetExtension takes the last dot anywhere, even one in a folder name, while RemoveExtension
    // leaves such a path alone.
    EXPECT_EQ(GetExtension("/dir.old/readme"), "OLD/README");
    EXPECT_EQ(RemoveExtension("/dir.old/readme"), "/dir.old/readme");
    EXPECT_EQ(GetExtension("a.txt "), "TXT");
    EXPECT_EQ(GetExtension("a."), "");
    EXPECT_EQ(GetExtension("a"), "");
    EXPECT_EQ(GetExtension("a." + std::string(120, 'x')), std::string(99, 'X'));
    EXPECT_EQ(RemoveExtension("a.b.c"), "a.b");
    EXPECT_EQ(RemoveExtension(".cfg"), "");
    // The old extension is compared without regard to case, and a match returns the whole name in
    // upper case. A name that does not match keeps its spelling.
    EXPECT_EQ(ReplaceExtension("setup.new", "NEW", "exe"), "SETUP.EXE");
    EXPECT_EQ(ReplaceExtension("setup.txt", "new", "exe"), "setup.txt");
    // Blanks and a dot around the old extension are ignored, and an empty new one removes the dot
    // as well.
    EXPECT_EQ(ReplaceExtension("lib.dll", " .DLL", ""), "LIB");
    EXPECT_EQ(ReplaceExtension("readme", "", "txt"), "README.TXT");
    EXPECT_EQ(ToNativeSeparators("%DEST_ROOT%\\bin\\forms\\"), "%DEST_ROOT%/bin/forms/");
}

TEST(Format, FillsPlaceholdersInTurn)
{
    EXPECT_EQ(Format("Could not locate %s in the folder: %s ", {"qxclient.exe", "/site/bin/"}),
              "Could not locate qxclient.exe in the folder: /site/bin/ ");
    EXPECT_EQ(Format("List index out of bounds (%d)", {"7"}), "List index out of bounds (7)");
    // "%%" gives one percent sign and uses up no argument.
    EXPECT_EQ(Format("Transferred %s of %s bytes (%s %%)", {"1", "2", "50"}), "Transferred 1 of 2 bytes (50 %)");
    EXPECT_EQ(Format("%s and %s", {"only"}), "only and "); // missing arguments fill nothing
    EXPECT_EQ(Format("%s", {"100%s done"}), "100%s done"); // arguments are never read as patterns
    EXPECT_EQ(Format("trailing %", {}), "trailing %");
}
