/*
 * Pins down how a password is checked against a host's rule list and how that list is read.
 * CheckPasswordRules reads the values first, then tests the password and throws on the first
 * broken rule; ErrorOf turns that exception into text for the table. The kind of the error
 * separates a refused password from unreadable rules. SplitCommaText and SplitLines are tested on
 * their own, as their handling of quotes, blanks and a final separator decides how many items a
 * host's text yields.
 */
#include "auth/password_rules.h"
#include "platform/error.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace qx;
using test::ErrorOf;

namespace {
// What ErrorOf returns when nothing was thrown, so accepted passwords fit the same table as
// refused ones.
const std::string kNone = "(no error)";
const std::string kLength8 = "Password length must be at least 8 characters";
const std::string kLetter = "Password must contain at least one alphabetic character (A-Z, a-z)";
const std::string kUpper = "Password must contain at least one uppercase character (A-Z)";
const std::string kLower = "Password must contain at least one lowercase character (a-z)";
const std::string kDigit = "Password must contain at least one numeric character (0-9)";
const std::string kSpecial = "Password must contain at least \"special\" character (#,!,$, etc)";
const std::string kUsed = "This password has already been used";
} // namespace

TEST(CheckPasswordRules, Table)
{
    // Seven values in order: minimum length, letter, two mixed-case flags that count only
    // together, digit, special character, no earlier password. The password is tested in that
    // order, as the rows under "3,1,1,1,1,1,1" show: "123" fails on the letter, "abc" on
    // uppercase, "Abc" on the digit, "Abc1" on the special character.
    struct Case {
        // Past passwords are divided by line breaks and compared as whole entries without regard
        // to case: "Secret" is accepted although "Secret9" was used.
        std::string rules, past, password, expected;
    } cases[] = {
        // Length, counted in characters.
        {"0,0,0,0,0,0,0", "", "", kNone},
        {"-3,0,0,0,0,0,0", "", "", kNone},
        {"8,0,0,0,0,0,0", "", "abcdefg", kLength8},
        {"8,0,0,0,0,0,0", "", "abcdefgh", kNone},
        {"8, 1, 1, 1, 1, 1, 1", "", "aB1!", kLength8},
        {"5,0,0,0,0,0,0", "", "äöüßé", kNone},
        {"5,0,0,0,0,0,0", "", "äöüß", "Password length must be at least 5 characters"},
        // Letters, accented ones included.
        {"0,1,0,0,0,0,0", "", "1234!", kLetter},
        {"0,1,0,0,0,0,0", "", "é123", kNone},
        {"0,1,0,0,0,0,0", "", "Ж123", kNone},
        // Mixed case only with both flags on.
        {"0,0,1,0,0,0,0", "", "abc", kNone},
        {"0,0,0,1,0,0,0", "", "abc", kNone},
        {"0,0,1,1,0,0,0", "", "abc123", kUpper},
        {"0,0,1,1,0,0,0", "", "ABC123", kLower},
        {"0,0,1,1,0,0,0", "", "Ébc", kNone},
        {"0,0,1,1,0,0,0", "", "ÀÉ1", kLower},
        {"0,0,1,1,0,0,0", "", "àéß1", kUpper},
        // Digits are 0-9 only.
        {"0,0,0,0,1,0,0", "", "abc", kDigit},
        {"0,0,0,0,1,0,0", "", "abc٣", kDigit},
        {"0,0,0,0,1,0,0", "", "abc5", kNone},
        // The 27 special characters.
        {"0,0,0,0,0,1,0", "", "abc-=", kSpecial},
        {"0,0,0,0,0,1,0", "", "abc\"'` ", kSpecial},
        {"0,0,0,0,0,1,0", "", "abc€§", kSpecial},
        {"0,0,0,0,0,1,0", "", "abc_", kNone},
        {"0,0,0,0,0,1,0", "", "abc~", kNone},
        {"0,0,0,0,0,1,0", "", "\\", kNone},
        // Earlier passwords, any letter case, any line break.
        {"0,0,0,0,0,0,1", "old1\r\nSecret9\nx", "SECRET9", kUsed},
        {"0,0,0,0,0,0,1", "a\rb", "B", kUsed},
        {"0,0,0,0,0,0,1", "müller", "MÜLLER", kUsed},
        {"0,0,0,0,0,0,1", "old1\r\nSecret9", "Secret", kNone},
        {"0,0,0,0,0,0,0", "Secret9", "Secret9", kNone},
        // Only the first broken rule is reported.
        {"10,1,1,1,1,1,1", "abc", "abc", "Password length must be at least 10 characters"},
        {"3,1,1,1,1,1,1", "", "123", kLetter},
        {"3,1,1,1,1,1,1", "", "abc", kUpper},
        {"3,1,1,1,1,1,1", "", "Abc", kDigit},
        {"3,1,1,1,1,1,1", "", "Abc1", kSpecial},
        {"3,1,1,1,1,1,1", "Abc1!", "aBC1!", kUsed},
        {"3,1,1,1,1,1,1", "Abc1!", "Abc1?", kNone},
        // Flag forms: numbers and True/False in any case.
        {"0,True,false,TRUE,1.5,0.0,0", "x", "abc1", kNone},
        {"0,0,0,0,0,0,-2", "x", "X", kUsed},
        {"\"8\",\"1\",0,0,0,0,0", "", "abcdefgh", kNone},
        {"8,1,1,1,1,1,1,", "", "aB1!aB1!", kNone},
        {"8,1,1,1,1,1,1,junk,more", "", "aB1!aB1!", kNone},
        // Malformed rule values, read before any check.
        {"8,1,1,1,1,1", "", "", "List index out of bounds (6)"},
        {"", "", "", "List index out of bounds (0)"},
        {"8,1,1,1,1,1,", "", "", "'' is not a valid boolean value"},
        {"x,1", "", "", "'x' is not a valid integer value"},
        {"8.5,1,1,1,1,1,1", "", "", "'8.5' is not a valid integer value"},
        {"99999999999,0,0,0,0,0,0", "", "", "'99999999999' is not a valid integer value"},
        {"8,yes,1,1,1,1,1", "", "", "'yes' is not a valid boolean value"},
        {"8,1,1,1,1,1,nan", "", "", "'nan' is not a valid boolean value"},
        {"\"1\"\"\",0,0,0,0,0,0", "", "", "'1\"' is not a valid integer value"},
    };
    // Values after the seventh are ignored, while a missing seventh is an error: "8,1,1,1,1,1,"
    // ends in an empty item that is no boolean, and without the last comma index 6 does not exist.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { CheckPasswordRules(c.password, c.rules, c.past); }), c.expected)
            << "rules '" << c.rules << "' password '" << c.password << "'";
}

// A password the rules refuse is the user's to mend; rules that cannot be read are the host's.
TEST(CheckPasswordRules, RefusalsAreInputUnreadableRulesAreFormat)
{
    // Returns General when nothing is thrown, so an accepted password cannot be mistaken for
    // either expected kind.
    const auto kindOf = [](const std::string& password, const std::string& rules) {
        try {
            CheckPasswordRules(password, rules, "");
        } catch (const Error& e) {
            return e.Kind();
        }
        return ErrorKind::General;
    };
    EXPECT_EQ(kindOf("short", "8,0,0,0,0,0,0"), ErrorKind::Input);
    EXPECT_EQ(kindOf("longenough", "8,1,1,1,1,1,1"), ErrorKind::Input);
    EXPECT_EQ(kindOf("longenough", "x,1"), ErrorKind::Format);
    EXPECT_EQ(kindOf("longenough", "8,yes,1,1,1,1,1"), ErrorKind::Format);
}

TEST(SplitCommaText, HostListForms)
{
    // Blanks separate items just as commas do, quotes keep them together and a doubled quote
    // stands for one. A final comma adds an empty item, but "a, " yields just "a". A NUL ends the
    // text; the length 6 is passed so that the string keeps its embedded NUL.
    struct Case {
        std::string text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"8,1,1", {"8", "1", "1"}},
        {"  8 , 1,\t1  ", {"8", "1", "1"}},
        {"a b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {",a", {"", "a"}},
        {"a,", {"a", ""}},
        {"a, ", {"a"}},
        {"\"a,b\",c", {"a,b", "c"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"open", {"open"}},
        {"\"8\"x,1", {"8", "x", "1"}},
        {std::string("a,b\0,c", 6), {"a", "b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommaText(c.text), c.items) << c.text;
}

TEST(SplitLines, AnyLineBreak)
{
    // CR LF counts as one break. A final break closes its line without starting another, so "\r\n"
    // is one empty line, while an empty text has none.
    EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitLines("a\n\nb\r\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(SplitLines("\r\n"), (std::vector<std::string>{""}));
    EXPECT_TRUE(SplitLines("").empty());
}
