#include "platform/codepage.h"
#include "platform/error.h"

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

TEST(CodePage, CharactersOutsideTheCodePageBecomeQuestionMarks)
{
    const CodePage cp("WINDOWS-1252");
    EXPECT_EQ(cp.FromUtf8("a\xE4\xB8\xAD" "b"), "a?b"); // a CJK character
    EXPECT_EQ(cp.FromUtf8("x\xFFy"), "x?y");          // invalid UTF-8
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
