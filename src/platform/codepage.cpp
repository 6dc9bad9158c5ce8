/*
 * Converts text between UTF-8 and a single-byte code page through two tables built once in the
 * constructor. iconv is needed only there: each of the 256 byte values is translated to a code
 * point, and the reverse map is filled from the result. The conversions then only read these
 * tables. UTF-8 itself is recognised by name and leaves the tables empty, so each conversion tests
 * `identity_` first.
 */
#include "platform/codepage.h"

#include "platform/error.h"
#include "platform/unicode.h"

#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <memory>

namespace qx::platform {

namespace {
std::string Upper(std::string s)
{
    for (auto& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return s;
}
} // namespace

CodePage::CodePage(const std::string& name) : name_(name)
{
    const std::string upper = Upper(name);
    if (upper == "UTF-8" || upper == "UTF8") {
        identity_ = true;
        return;
    }
    // UTF-32LE writes four bytes per character and no byte order mark, so the bytes can be put
    // together below in a fixed order on any machine.
    iconv_t raw = ::iconv_open("UTF-32LE", name.c_str());
    if (raw == reinterpret_cast<iconv_t>(-1))
        throw Error("The host code page \"" + name + "\" does not exist on this system.", ErrorKind::Setting);
    std::unique_ptr<void, int (*)(iconv_t)> cd(raw, ::iconv_close);
    // Each byte is converted by itself after a reset of the descriptor, so a byte that failed
    // cannot influence the next one.
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char* inp = &in;
        std::size_t inLeft = 1;
        unsigned char out[8] = {};
        char* outp = reinterpret_cast<char*>(out);
        std::size_t outLeft = sizeof out;
        ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        const std::size_t r = ::iconv(cd.get(), &inp, &inLeft, &outp, &outLeft);
        char32_t cp = static_cast<char32_t>(b); // undefined bytes keep their value as a code point
        // Accepts exactly one code point for the byte. In Windows-1252, 0x80 yields AC 20 00 00,
        // read as U+20AC.
        if (r != static_cast<std::size_t>(-1) && inLeft == 0 && sizeof out - outLeft == 4)
            cp = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
        toUnicode_[static_cast<std::size_t>(b)] = cp;
    }
    asciiSame_ = true;
    for (char32_t b = 0; b < 0x80; ++b)
        asciiSame_ = asciiSame_ && toUnicode_[b] == b;
    // Runs downwards because later entries overwrite earlier ones: when two bytes share a
    // character, the lowest byte is the one written back.
    for (int b = 255; b >= 0; --b)
        fromUnicode_[toUnicode_[static_cast<std::size_t>(b)]] = static_cast<unsigned char>(b);
}

std::string CodePage::ToUtf8(std::string_view bytes) const
{
    std::string out;
    out.reserve(bytes.size() + (identity_ ? 0 : bytes.size() / 8));
    AppendUtf8(out, bytes);
    return out;
}

namespace {
// Where the first byte of 0x80 or above lies, eight bytes at a time.
std::size_t AsciiRun(std::string_view bytes, std::size_t from)
{
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    std::size_t i = from;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        // memcpy allows a read at any alignment. A set top bit in any of the eight bytes ends the
        // fast loop, and the byte loop below finds the exact place, also in a tail shorter than
        // eight.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word & high)
            break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}
} // namespace

void CodePage::AppendUtf8(std::string& out, std::string_view bytes) const
{
    if (identity_) {
        out += bytes;
        return;
    }
    // Runs of characters that stand for themselves are copied whole: host
    // files are mostly ASCII.
    std::size_t i = 0;
    // Each turn copies a run, possibly empty, and then translates the one byte that ended it, so
    // the loop moves on even without a run. In Latin-1, 41 E9 42 gives "A", then C3 A9, then "B".
    while (i < bytes.size()) {
        std::size_t j = i;
        if (asciiSame_) {
            j = AsciiRun(bytes, i);
        } else {
            // For code pages that give some byte below 0x80 another meaning, the run must be
            // checked against the table byte by byte.
            while (j < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes[j]);
                if (b >= 0x80 || toUnicode_[b] != b)
                    break;
                ++j;
            }
        }
        out.append(bytes.data() + i, j - i);
        if (j < bytes.size())
            Utf8Append(out, toUnicode_[static_cast<unsigned char>(bytes[j++])]);
        i = j;
    }
}

std::string CodePage::FromUtf8(std::string_view text) const
{
    std::string out;
    if (identity_) {
        // Ill-formed bytes leave as "?", as with every other code page: a
        // lenient reader on the host could take an over-long form for "<".
        out.reserve(text.size());
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t len = Utf8SequenceLength(text, pos);
            const auto b = static_cast<unsigned char>(text[pos]);
            // A well-formed character of one byte lies below 0x80, so length 1 with a higher byte
            // marks an ill-formed one. Each such byte gives its own "?".
            if (len == 1 && b >= 0x80)
                out += '?';
            else
                out.append(text.substr(pos, len));
            pos += len;
        }
        return out;
    }
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80 && toUnicode_[b] == b) {
            out += static_cast<char>(b);
            ++pos;
            continue;
        }
        // `Utf8Next` moves `pos` past the whole character, so a character the code page lacks
        // becomes one "?", not one per byte.
        const char32_t c = Utf8Next(text, pos);
        const auto it = fromUnicode_.find(c);
        out += it == fromUnicode_.end() ? '?' : static_cast<char>(it->second);
    }
    return out;
}

} // namespace qx::platform
