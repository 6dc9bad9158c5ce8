/*
 * Judges a new password by the rule values of the user's group and by the list of earlier
 * passwords. The rule text is split into items, which are read by position as a number or a flag;
 * then each active rule is tested in a fixed order, and the first one broken raises an error with
 * a translated message. Character rules walk the password by code point and use the letter classes
 * defined here, so accented, Greek and Cyrillic letters count too. Malformed rule values raise a
 * Format error, a refused password an Input error.
 */
#include "auth/password_rules.h"

#include "common/text.h"
#include "common/translation.h"
#include "platform/error.h"
#include "platform/unicode.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace qx {

namespace {

constexpr std::string_view kDomain = "Login.MainForm";

std::string Tr(std::string_view text) { return Translate(kDomain, text); }

// NUL is excluded because the list splitter reads NUL past the end of the text; its skipping loops
// stop there.
bool IsBlankByte(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }

// A decimal number, as the host may write a flag: sign, digits, fraction, exponent.
bool ParseNumber(std::string_view text, double& value)
{
    std::string_view s = text;
    // std::from_chars does not accept a leading plus sign.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return false;
    const std::size_t first = s.front() == '-' ? 1 : 0;
    // No "inf" or "nan": only digits and a point start a number.
    if (first >= s.size() || !((s[first] >= '0' && s[first] <= '9') || s[first] == '.'))
        return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // The whole text must be used up: "1.5" and "1e3" are numbers, "1x" is not.
    return ec == std::errc() && end == s.data() + s.size();
}

// The seven rule values, read in order; the first malformed one raises.
class RuleValues {
public:
    explicit RuleValues(const std::string& text) : items_(SplitCommaText(text)) {}

    const std::string& Item(std::size_t index) const
    {
        if (index >= items_.size())
            throw Error(Format(Tr("List index out of bounds (%d)"), {std::to_string(index)}), ErrorKind::Format);
        return items_[index];
    }
    std::int32_t Integer(std::size_t index) const
    {
        const std::string& item = Item(index);
        std::int32_t value = 0;
        if (!ParseInt32(item, value))
            throw Error(Format(Tr("'%s' is not a valid integer value"), {item}), ErrorKind::Format);
        return value;
    }
    // Numbers are tried first: "0.0" is false, "-1" is true. After that only the two words count,
    // in any case; an empty item raises.
    bool Flag(std::size_t index) const
    {
        const std::string& item = Item(index);
        double number = 0;
        if (ParseNumber(item, number))
            return number != 0;
        if (platform::EqualsAsciiNoCase(item, "True"))
            return true;
        if (platform::EqualsAsciiNoCase(item, "False"))
            return false;
        throw Error(Format(Tr("'%s' is not a valid boolean value"), {item}), ErrorKind::Format);
    }

private:
    std::vector<std::string> items_;
};

// Utf8Next moves pos past the character it returns, which is what ends the loop. An empty password
// gives false.
template <class Test>
bool Any(const std::string& password, Test test)
{
    std::size_t pos = 0;
    while (pos < password.size())
        if (test(platform::Utf8Next(password, pos)))
            return true;
    return false;
}

} // namespace

std::vector<std::string> SplitCommaText(const std::string& text)
{
    std::vector<std::string> items;
    // The host's list ends at a NUL, as its own reader does.
    const std::string_view s(text.c_str());
    std::size_t p = 0;
    auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
    while (IsBlankByte(at(p)))
        ++p;
    // At the top of each pass p stands on an item or a comma, never on a blank. Blanks separate
    // items as commas do: "1 2" gives two items.
    while (p < s.size()) {
        std::string item;
        if (s[p] == '"') {
            ++p;
            // A doubled quote stands for one, so "a""b" in quotes yields a"b, and commas and
            // blanks are kept. Without a closing quote the item runs to the end.
            while (p < s.size()) {
                if (s[p] == '"') {
                    if (at(p + 1) == '"') {
                        item += '"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += s[p++];
            }
        } else {
            // The item is empty if a comma stands here: "1,,2" gives "1", "" and "2". The comma is
            // then consumed below, so the loop still moves on.
            const std::size_t start = p;
            while (p < s.size() && !IsBlankByte(s[p]) && s[p] != ',')
                ++p;
            item.assign(s.substr(start, p - start));
        }
        items.push_back(std::move(item));
        while (IsBlankByte(at(p)))
            ++p;
        if (at(p) == ',') {
            // A comma as the very last character adds an empty item, as no further pass would:
            // "1," gives "1" and "".
            if (p + 1 == s.size())
                items.emplace_back();
            do
                ++p;
            while (IsBlankByte(at(p)));
        }
    }
    return items;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        // CR LF counts as one break, so "a\r\n\r\nb" gives "a", "" and "b". A break at the end
        // adds no empty line.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

bool IsPasswordUpper(char32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c < 0xC0)
        return false;
    // U+00D7 is the multiplication sign, in the midst of the capitals.
    if (c <= 0xDE)
        return c != 0xD7;
    // Capitals and small letters alternate here, the capital on the even code point: U+0100 is a
    // capital, U+0101 its small letter.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) == 0;
    // In these two ranges the capital is on the odd code point, as in U+0139 and U+013A.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) == 1;
    if (c == 0x178 || c == 0x191)
        return true;
    if (c == 0x386 || (c >= 0x388 && c <= 0x38A) || c == 0x38C || c == 0x38E || c == 0x38F)
        return true;
    // U+03A2 is unassigned.
    if (c >= 0x391 && c <= 0x3AB)
        return c != 0x3A2;
    if (c >= 0x400 && c <= 0x42F)
        return true;
    if (c >= 0x490 && c <= 0x4BF)
        return (c & 1) == 0;
    return false;
}

bool IsPasswordLower(char32_t c)
{
    // Lower-case letters without a single upper-case form: µ ß ĸ ŉ ſ ς ΐ ΰ.
    if (c == 0xB5 || c == 0xDF || c == 0x138 || c == 0x149 || c == 0x17F || c == 0x3C2 || c == 0x390 || c == 0x3B0)
        return true;
    // Any character that upper-casing changes is a small letter.
    return platform::UpperCodePoint(c) != c;
}

bool IsPasswordLetter(char32_t c)
{
    if (IsPasswordUpper(c) || IsPasswordLower(c))
        return true;
    // Letters without case: the ordinal indicators, Hebrew and Arabic letters.
    return c == 0xAA || c == 0xBA || (c >= 0x5D0 && c <= 0x5EA) || (c >= 0x621 && c <= 0x64A);
}

bool IsPasswordSpecial(char32_t c)
{
    constexpr std::string_view kSpecial = "!#$%&()*+,./:;<>?@[\\]^_{|}~";
    // The range test must come before the cast: U+0121 would otherwise be cut down to 0x21 and
    // pass as "!". Quotes, hyphen and equals sign are not in the set.
    return c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos;
}

void CheckPasswordRules(const std::string& password, const std::string& rulesValues, const std::string& pastPasswords)
{
    // All values are read before the password is looked at, so a malformed list is reported
    // whatever was typed.
    const RuleValues rules(rulesValues);
    const std::int32_t minLength = rules.Integer(0);
    const bool needLetter = rules.Flag(1);
    const bool mixedA = rules.Flag(2);
    const bool mixedB = rules.Flag(3);
    const bool needDigit = rules.Flag(4);
    const bool needSpecial = rules.Flag(5);
    const bool noReuse = rules.Flag(6);

    // Zero or less means no minimum, and testing that first keeps a negative value from turning
    // into a huge unsigned one. Length counts characters, not bytes.
    if (minLength > 0 && platform::Utf8Length(password) < static_cast<std::size_t>(minLength))
        throw Error(Format(Tr("Password length must be at least %s characters"), {std::to_string(minLength)}),
                    ErrorKind::Input);
    if (needLetter && !Any(password, IsPasswordLetter))
        throw Error(Tr("Password must contain at least one alphabetic character (A-Z, a-z)"), ErrorKind::Input);
    // The case rules apply only when both flags are set; one alone demands nothing.
    if (mixedA && mixedB) {
        if (!Any(password, IsPasswordUpper))
            throw Error(Tr("Password must contain at least one uppercase character (A-Z)"), ErrorKind::Input);
        if (!Any(password, IsPasswordLower))
            throw Error(Tr("Password must contain at least one lowercase character (a-z)"), ErrorKind::Input);
    }
    if (needDigit && !Any(password, [](char32_t c) { return c >= '0' && c <= '9'; }))
        throw Error(Tr("Password must contain at least one numeric character (0-9)"), ErrorKind::Input);
    if (needSpecial && !Any(password, IsPasswordSpecial))
        throw Error(Tr("Password must contain at least \"special\" character (#,!,$, etc)"), ErrorKind::Input);
    // Earlier passwords are compared without regard to case, so "abc1" is refused if "ABC1" was
    // used before.
    if (noReuse) {
        const std::string upper = UpperText(password);
        for (const auto& line : SplitLines(pastPasswords))
            if (UpperText(line) == upper)
                throw Error(Tr("This password has already been used"), ErrorKind::Input);
    }
}

} // namespace qx
