/*
 * Text helpers for UTF-8 strings: trimming, splitting, searching, replacing, padding, number
 * conversion and file name parts. Most results are new strings; ReplaceText and ReplaceChar change
 * their argument in place. Widths and length limits are counted in characters through the
 * platform's UTF-8 functions, while single-char arguments such as delimiters are compared byte by
 * byte and so should be ASCII. Several helpers treat text of nothing but blanks as empty.
 */
#include "common/text.h"

#include "platform/unicode.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace qx {

namespace {
// The cast matters: where char is signed, UTF-8 bytes from 128 up are negative and would count as
// blanks.
bool IsBlankByte(char c) { return static_cast<unsigned char>(c) <= 32; }
constexpr int kMaxPieces = 1024;
} // namespace

std::string TrimRightText(std::string_view text)
{
    while (!text.empty() && IsBlankByte(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string TrimLeftText(std::string_view text)
{
    while (!text.empty() && IsBlankByte(text.front()))
        text.remove_prefix(1);
    return std::string(text);
}

std::string TrimText(std::string_view text) { return TrimLeftText(TrimRightText(text)); }

std::string GetPiece(const std::string& text, int field, char delimiter)
{
    if (TrimRightText(text).empty() || field < 1 || field > kMaxPieces)
        return {};
    std::size_t start = 0;
    int count = 0; // delimiters passed
    for (;;) {
        // For "a|b|c" and field 2, the first bar at 1 makes count 1 and start 2; the next is at 3,
        // so substr(2, 1) gives "b". Field 4 meets the last piece with count 2 and gives an empty
        // string.
        const std::size_t next = text.find(delimiter, start);
        // The 1025th delimiter and everything after it form a field nobody can ask for.
        const bool last = next == std::string::npos || count == kMaxPieces;
        if (count + 1 == field)
            return last ? text.substr(start) : text.substr(start, next - start);
        if (last)
            return {};
        ++count;
        start = next + 1;
    }
}

std::size_t FindNoCase(std::string_view haystack, std::string_view needle, std::size_t from)
{
    // An empty needle is found right where the search starts, even at the very end of the text.
    if (needle.empty())
        return from <= haystack.size() ? from : std::string_view::npos;
    const std::string upperNeedle = platform::Utf8Upper(needle);
    for (std::size_t pos = from; pos < haystack.size(); pos += platform::Utf8SequenceLength(haystack, pos)) {
        // Compare character by character so that positions stay those of the original.
        std::size_t h = pos, n = 0;
        while (h < haystack.size() && n < upperNeedle.size()) {
            const std::size_t hs = h;
            const char32_t hc = platform::UpperCodePoint(platform::Utf8Next(haystack, h));
            const std::size_t ns = n;
            const char32_t nc = platform::Utf8Next(upperNeedle, n);
            // If both sides decode to U+FFFD, their first bytes must agree too, or two different
            // sequences that decode to it would count as equal.
            if (hc != nc || (hc == 0xFFFD && haystack[hs] != upperNeedle[ns]))
                break;
            if (n == upperNeedle.size())
                return pos;
        }
    }
    return std::string_view::npos;
}

void ReplaceText(std::string& text, const std::string& oldText, const std::string& newText)
{
    if (oldText.empty())
        return;
    auto replaceAllNoCase = [&] {
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            // The search stays on the unchanged text, so what was just inserted is not searched
            // again in the same pass.
            const std::size_t hit = FindNoCase(text, oldText, pos);
            if (hit == std::string::npos)
                break;
            out.append(text, pos, hit - pos);
            out += newText;
            // Skip the matched characters of the original text.
            std::size_t end = hit;
            for (std::size_t chars = platform::Utf8Length(oldText); chars > 0 && end < text.size(); --chars)
                end += platform::Utf8SequenceLength(text, end);
            pos = end;
        }
        out.append(text, pos);
        text = std::move(out);
    };
    // When the new text contains the old, as in "a" to "aa", each further pass would find it again
    // and the text would keep growing, so one pass has to do.
    if (FindNoCase(newText, oldText) != std::string::npos) {
        replaceAllNoCase();
        return;
    }
    // Joining the parts can form the old text anew: removing "ab" from "aabb" leaves "ab", which
    // the second pass removes. The limit guarantees an end for replacements that keep producing
    // the old text.
    for (int pass = 0; pass < 1001; ++pass) {
        replaceAllNoCase();
        if (text.find(oldText) == std::string::npos)
            break;
    }
}

void ReplaceChar(std::string& text, char find, char replacement)
{
    for (auto& c : text)
        if (c == find)
            c = replacement;
}

bool IsBlank(const std::string& text)
{
    // Underscores count as blank too, and empty text is blank.
    for (char c : text)
        if (!IsBlankByte(c) && c != '_')
            return false;
    return true;
}

std::string UpperText(std::string_view text) { return platform::Utf8Upper(text); }

std::string StripChar(char mode, char ch, const std::string& text)
{
    // Text of nothing but blanks gives an empty string in every mode, even when ch is not a blank.
    if (TrimRightText(text).empty())
        return {};
    std::string s = text;
    // A strips ch everywhere, L at the start, R at the end and B at both ends; other modes return
    // the text unchanged.
    switch (mode) {
    case 'A':
    case 'a': {
        std::string out;
        for (char c : s)
            if (c != ch)
                out += c;
        return out;
    }
    case 'B':
    case 'b':
    case 'L':
    case 'l':
    case 'R':
    case 'r': {
        // Clearing bit 0x20 turns an ASCII small letter into its capital: 'l' is 0x6C and becomes
        // 0x4C, 'L'.
        const char m = static_cast<char>(mode & ~0x20);
        if (m == 'B' || m == 'L') {
            std::size_t i = 0;
            while (i < s.size() && s[i] == ch)
                ++i;
            s.erase(0, i);
        }
        if (m == 'B' || m == 'R')
            while (!s.empty() && s.back() == ch)
                s.pop_back();
        return s;
    }
    default: return s;
    }
}

std::string PadLeft(const std::string& text, int width, char fill)
{
    if (width <= 0)
        return text;
    if (width > 255)
        width = 255;
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t len = platform::Utf8Length(text);
    // Text longer than the width is cut to its first w characters. This test also keeps the
    // unsigned w - len below from wrapping.
    if (len > w)
        return platform::Utf8Prefix(text, w);
    return std::string(w - len, fill) + text;
}

std::string IntToText(std::int32_t number) { return std::to_string(number); }

// ZeroPad(7, 3) gives "007".
std::string ZeroPad(std::int32_t number, int width) { return PadLeft(IntToText(number), width, '0'); }

// value is written just on success, so a caller's default survives a failure.
bool ParseInt32(std::string_view s, std::int32_t& value)
{
    // The platform's standard string-to-integer conversion: leading spaces, an
    // optional sign, then decimal digits, or "$" or "0x" and hexadecimal digits
    // (which may fill all 32 bits, so "$FFFFFFFF" is -1). Nothing may follow.
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    if (!s.empty() && s.front() == '$') {
        base = 16;
        s.remove_prefix(1);
    } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    // A sign or prefix with nothing after it, such as "-" or "$", is no number.
    if (s.empty() || !std::isxdigit(static_cast<unsigned char>(s.front())))
        return false;
    std::uint64_t v = 0;
    // from_chars takes no "$" or "0x", which is why they were removed above. The check of ptr
    // rejects trailing characters, as in "12a".
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return false;
    std::int64_t signedValue;
    if (base == 16) {
        if (v > 0xFFFFFFFFu)
            return false;
        signedValue = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    } else {
        // One more than the largest positive value is let through, because "-2147483648" is valid.
        if (v > 0x80000000u)
            return false;
        signedValue = static_cast<std::int64_t>(v);
    }
    // Done in 64 bits, since negating the smallest 32-bit value would overflow in 32.
    if (negative)
        signedValue = -signedValue;
    // Two inputs end up outside the range: decimal 2147483648 without a minus, which is refused,
    // and -$80000000.
    if (signedValue < INT32_MIN || signedValue > INT32_MAX) {
        if (base != 16)
            return false;
        signedValue = static_cast<std::int32_t>(static_cast<std::uint32_t>(signedValue)); // -$80000000 wraps
    }
    value = static_cast<std::int32_t>(signedValue);
    return true;
}

std::int32_t TextToInt(const std::string& text)
{
    std::string_view s = text;
    // ParseInt32 skips leading spaces alone and allows nothing behind the number, so tabs, line
    // ends and other blanks are trimmed here.
    while (!s.empty() && IsBlankByte(s.back()))
        s.remove_suffix(1);
    while (!s.empty() && IsBlankByte(s.front()))
        s.remove_prefix(1);
    std::int32_t value = 0;
    // Text that is no number gives 0, which callers cannot tell from a real zero.
    return ParseInt32(s, value) ? value : 0;
}

std::string Parenthesize(const std::string& text, bool leadingBlank)
{
    // Blank text gives an empty string rather than "()", so the result can be appended without a
    // check.
    if (TrimRightText(text).empty())
        return {};
    return (leadingBlank ? " (" : "(") + text + ")";
}

std::string AddBackslash(std::string_view text)
{
    std::string s = TrimRightText(text);
    // The separator added is a slash. Empty text stays empty, since a slash would turn "no folder"
    // into the root.
    if (!s.empty() && s.back() != '/')
        s += '/';
    return s;
}

std::string AddSlash(std::string_view text) { return AddBackslash(text); }

std::string RemoveBackslash(std::string_view text)
{
    std::string s = TrimRightText(text);
    if (s.size() > 1 && s.back() == '/') // the root folder stays "/"
        s.pop_back();
    return s;
}

std::string ExtractFolder(const std::string& path)
{
    const std::string s = TrimRightText(path);
    const auto slash = s.rfind('/');
    if (slash == std::string::npos)
        return {};
    if (slash == 0)
        return "/";
    // "/home/a.txt" gives "/home/", "/a.txt" gives "/" and "a.txt" gives an empty string.
    return AddBackslash(s.substr(0, slash));
}

std::string ExtractFileNamePart(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return slash == std::string::npos ? name : platform::Utf8Prefix(name, 255);
}

std::string GetExtension(const std::string& name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        return {};
    return TrimRightText(UpperText(platform::Utf8Prefix(std::string_view(name).substr(dot + 1), 99)));
}

std::string RemoveExtension(const std::string& name)
{
    // The test comes before the decrement, so index 0 is still looked at and the unsigned i ends
    // the loop in time.
    for (std::size_t i = name.size(); i-- > 0;) {
        // A dot before the last slash belongs to a folder: "/a.b/c" comes back whole.
        if (name[i] == '/')
            return name;
        if (name[i] == '.')
            return name.substr(0, i);
    }
    return name;
}

std::string ReplaceExtension(const std::string& name, const std::string& expected, const std::string& replacement)
{
    // Makes " .txt", "txt" and "TXT" equal, so callers may give extensions with or without the
    // dot.
    auto normalise = [](const std::string& ext) { return StripChar('A', '.', UpperText(TrimText(ext))); };
    const std::string upperName = UpperText(name);
    const std::string want = normalise(expected);
    const std::string repl = normalise(replacement);
    if (GetExtension(upperName) != want)
        return name;
    // "report.txt" with "txt" and "pdf" becomes "REPORT.PDF": a changed name is in capitals
    // throughout, while one whose extension differs keeps its case. An empty replacement drops the
    // dot as well.
    return RemoveExtension(upperName) + (repl.empty() ? std::string() : "." + repl);
}

std::string ToNativeSeparators(std::string text)
{
    ReplaceChar(text, '\\', '/');
    return text;
}

std::string Format(const std::string& pattern, std::initializer_list<std::string> args)
{
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            if (pattern[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Both markers take the next argument as it is, so "%d of %d%%" with "3" and "9" gives
            // "3 of 9%". A marker with no argument left vanishes, and surplus arguments are
            // ignored.
            if (pattern[i + 1] == 's' || pattern[i + 1] == 'd') {
                if (next != args.end())
                    out += *next++;
                ++i;
                continue;
            }
        }
        // A percent sign before another character, or at the very end, is copied like ordinary
        // text.
        out += pattern[i];
    }
    return out;
}

} // namespace qx
