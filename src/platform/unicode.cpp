/*
 * Steps through UTF-8 text one character at a time. Utf8SequenceLength alone decides where a
 * character ends, and decoding, counting, cutting and upper-casing all advance by its result, so
 * they agree on the boundaries even in malformed text. Its result is at least 1, which is what
 * makes the loops here end. It and Utf8Next read text[pos] without a check, so callers must keep
 * pos below text.size().
 */
#include "platform/unicode.h"

namespace qx::platform {

std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos)
{
    // Well-formed sequences only (no over-long forms, surrogates or values
    // above U+10FFFF): anything else would let one character pass as another.
    const auto b = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    // 0xC0 and 0xC1 could only start over-long forms of ASCII, so they keep length 1, as do stray
    // continuation bytes and anything above 0xF4.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // E0 A0 80 is U+0800, the first character that needs three bytes; ED 9F BF is U+D7FF, the
        // last one before the surrogates.
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    }
    // A sequence cut off by the end of the text counts as one invalid byte; this test also keeps
    // the reads below inside the text.
    if (len == 1 || pos + len > text.size())
        return 1;
    const auto second = static_cast<unsigned char>(text[pos + 1]);
    if (second < low || second > high)
        return 1;
    for (std::size_t i = 2; i < len; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80)
            return 1;
    return len;
}

char32_t Utf8Next(std::string_view text, std::size_t& pos)
{
    const std::size_t len = Utf8SequenceLength(text, pos);
    const auto b = static_cast<unsigned char>(text[pos]);
    char32_t c;
    if (len == 1) {
        // Length 1 means either ASCII or an invalid byte; the top bit tells them apart.
        c = b < 0x80 ? b : 0xFFFD;
    } else {
        // The shift leaves only the payload bits of the first byte: 0x1F, 0x0F or 0x07 for two,
        // three or four bytes. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        c = b & (0xFF >> (len + 1));
        for (std::size_t i = 1; i < len; ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    pos += len;
    return c;
}

// Picks the shortest form by value. The range is not checked, so c must be a valid code point.
void Utf8Append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Maps one code point to one code point; a letter without a single capital, such as U+00DF, comes
// back unchanged.
char32_t UpperCodePoint(char32_t c)
{
    if (c >= 'a' && c <= 'z')
        return c - 32;
    if (c < 0xE0)
        return c;
    // 0xF7 is the division sign, which sits among the small letters but has no case.
    if (c <= 0xFE)
        return c == 0xF7 ? c : c - 32;
    if (c == 0xFF)
        return 0x178;
    // In these ranges the capital is even and its small letter follows: 0x101 becomes 0x100.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? c - 1 : c;
    // Here the pairs start on an odd number instead: 0x13A becomes 0x139. 0x138 and 0x149 lie
    // between the ranges and stay as they are.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c : c - 1;
    if (c == 0x192)
        return 0x191;
    // 0x3C2, the final sigma, is left alone because no letter stands 32 places before it.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2)
        return c - 32;
    // The accented Greek letters keep no common distance to their capitals: 0x3AD becomes 0x388,
    // but 0x3AC needs its own case.
    if (c >= 0x3AC && c <= 0x3AF)
        return c == 0x3AC ? 0x386 : c - 37;
    if (c >= 0x3CC && c <= 0x3CE)
        return c == 0x3CC ? 0x38C : c - 63;
    if (c >= 0x430 && c <= 0x44F)
        return c - 32;
    if (c >= 0x450 && c <= 0x45F)
        return c - 80;
    if (c >= 0x490 && c <= 0x4BF)
        return (c & 1) ? c - 1 : c;
    return c;
}

// Every non-ASCII mapping goes from one two-byte character to another, so the result has as many
// bytes as the input and the reserved size suffices.
std::string Utf8Upper(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const std::size_t len = Utf8SequenceLength(text, pos);
        if (len == 1) {
            // ASCII and invalid bytes: keep the byte itself.
            const char ch = text[pos++];
            out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
            continue;
        }
        const char32_t c = Utf8Next(text, pos);
        const char32_t u = UpperCodePoint(c);
        if (u == c)
            out.append(text.substr(start, pos - start));
        else
            Utf8Append(out, u);
    }
    return out;
}

std::size_t Utf8Length(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += Utf8SequenceLength(text, pos))
        ++n;
    return n;
}

// A count beyond the end returns the whole text.
std::string Utf8Prefix(std::string_view text, std::size_t chars)
{
    std::size_t pos = 0;
    for (std::size_t n = 0; n < chars && pos < text.size(); ++n)
        pos += Utf8SequenceLength(text, pos);
    return std::string(text.substr(0, pos));
}

// Bytes outside ASCII must match exactly, so accented letters that differ in case are unequal.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace qx::platform
