#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/unicode.h"

#include <cstring>

#include <gtest/gtest.h>

using qx::platform::CodePage;

TEST(CodePage, EveryByteSurvivesTheRoundTrip)
{
    const CodePage cp("WINDOWS-1252");
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    const std::string utf8 = cp.ToUtf8(all);
    EXPECT_EQ(cp.FromUtf8(utf8), all);
}

TEST(CodePage, MapsKnownAndUndefinedBytes)
{
    const CodePage cp("WINDOWS-1252");
    struct Case {
        std::string bytes, utf8;
    } cases[] = {
        {"M\xFCller-\xE9", "M\xC3\xBCller-\xC3\xA9"}, // Müller-é
        {"\x80", "\xE2\x82\xAC"},                     // euro sign
        {"\x81", "\xC2\x81"},                         // undefined: U+0081 as Windows does
        {"\x9D", "\xC2\x9D"},
        {"\x9F", "\xC5\xB8"}, // Ÿ
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cp.ToUtf8(c.bytes), c.utf8);
        EXPECT_EQ(cp.FromUtf8(c.utf8), c.bytes);
    }
}

TEST(CodePage, ALetterBeyondAsciiIsFoundWhereverItStandsInALongRun)
{
    // ASCII is passed over eight bytes at a time: a letter in any place of a
    // word, or in the short tail, must still be converted.
    const CodePage cp("WINDOWS-1252");
    for (std::size_t at = 0; at < 20; ++at) {
        std::string bytes(20, 'a');
        bytes[at] = '\xE4';
        std::string expected(20, 'a');
        expected.replace(at, 1, "\xC3\xA4"); // ä
        EXPECT_EQ(cp.ToUtf8(bytes), expected) << "at " << at;
        std::string appended = "kept ";
        cp.AppendUtf8(appended, bytes);
        EXPECT_EQ(appended, "kept " + expected) << "at " << at;
    }
}

TEST(CodePage, ACodePageWhoseLowBytesAreNotAsciiIsConvertedByteForByte)
{
    const CodePage cp("IBM037"); // EBCDIC: 0xC1 is "A", 0x41 is not "A"
    EXPECT_EQ(cp.ToUtf8("\xC1\x81\x40\xC1\x81\x40\xC1\x81\x40"), "Aa Aa Aa ");
    EXPECT_EQ(cp.FromUtf8("Aa "), "\xC1\x81\x40");
}

TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    const CodePage cp("WINDOWS-1252");
    EXPECT_EQ(cp.FromUtf8("a\xE4\xB8\xAD"
                          "b"),
              "a?b");                        // a CJK character
    EXPECT_EQ(cp.FromUtf8("x\xFFy"), "x?y"); // invalid UTF-8
}

TEST(CodePage, UnknownCodePageGivesAClearError)
{
    try {
        CodePage cp("NO-SUCH-CODEPAGE-42");
        FAIL() << "accepted an unknown code page";
    } catch (const qx::Error& e) {
        EXPECT_NE(std::string(e.what()).find("NO-SUCH-CODEPAGE-42"), std::string::npos);
    }
}

TEST(CodePage, Utf8IsPassedThrough)
{
    const CodePage cp("UTF-8");
    EXPECT_EQ(cp.ToUtf8("\xC3\xBC"), "\xC3\xBC");
}

TEST(CodePage, IllFormedSequencesAreInvalidBytes)
{
    // Over-long forms, surrogates and values above U+10FFFF must not turn into
    // the characters they seem to encode: E0 80 BC would otherwise be a "<".
    const char* const illFormed[] = {
        "\xE0\x80\xBC",     // over-long "<"
        "\xC0\xBC",         // over-long "<", two bytes
        "\xF0\x80\x80\xBC", // over-long "<", four bytes
        "\xED\xA0\x80",     // surrogate U+D800
        "\xF4\x90\x80\x80", // U+110000
    };
    for (const char* name : {"WINDOWS-1252", "UTF-8"}) {
        const CodePage cp(name);
        for (const char* bytes : illFormed) {
            const std::string out = cp.FromUtf8(std::string("a") + bytes + "b");
            EXPECT_EQ(out.find('<'), std::string::npos) << name << " " << bytes;
            EXPECT_EQ(out, "a" + std::string(std::strlen(bytes), '?') + "b") << name;
        }
        // Well-formed neighbours still convert.
        EXPECT_EQ(cp.FromUtf8("\xC3\xA9"), std::string(name) == "UTF-8" ? "\xC3\xA9" : "\xE9");
    }
}

TEST(Utf8, SequenceLengthsOfWellFormedAndIllFormedText)
{
    using qx::platform::Utf8Length;
    EXPECT_EQ(Utf8Length("\xE0\x80\xBC"), 3u);
    EXPECT_EQ(Utf8Length("\xED\x9F\xBF"), 1u);     // U+D7FF
    EXPECT_EQ(Utf8Length("\xED\xA0\x80"), 3u);     // surrogate
    EXPECT_EQ(Utf8Length("\xF4\x8F\xBF\xBF"), 1u); // U+10FFFF
    EXPECT_EQ(Utf8Length("\xF0\x90\x80\x80"), 1u); // U+10000
    EXPECT_EQ(Utf8Length("\xE0\xA0\x80"), 1u);     // U+0800
}
