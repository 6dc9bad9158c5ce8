/*
 * Converts between bytes and Base64 in groups of three bytes and four characters. Encoding fills
 * the input up with zero bytes and then overwrites as many output characters with "="; decoding
 * counts the trailing "=" and drops that many bytes from the end.
 */
#include "protocol/base64.h"

#include "platform/error.h"

#include <array>

namespace qx {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Has an entry for all 256 byte values, so decoding can index it with any input byte without a
// range check.
constexpr std::array<unsigned char, 256> MakeDecodeTable()
{
    std::array<unsigned char, 256> t{};
    for (auto& v : t)
        v = 61; // anything outside the alphabet, "=" included
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    return t;
}
constexpr auto kDecode = MakeDecodeTable();
} // namespace

std::string StrToBase64(const std::string& text)
{
    std::string in = text;
    std::size_t pad = 0;
    // The first condition makes the empty text grow to a full group of three zero bytes, with pad
    // 3.
    while (in.size() < 3 || in.size() % 3 != 0) {
        in += '\0';
        ++pad;
    }
    std::string out;
    out.reserve(in.size() / 3 * 4);
    for (std::size_t i = 0; i < in.size(); i += 3) {
        // "A" was filled up to 41 00 00, which splits into 16, 16, 0, 0 and gives "QQAA"; the
        // replacement below turns that into "QQ==".
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    out.replace(out.size() - pad, pad, pad, '=');
    return out;
}

std::string Base64ToStr(const std::string& text)
{
    if (text.size() <= 3 || text.size() % 4 != 0)
        throw Error("Base64ToStr: illegal input length!", ErrorKind::Format);
    std::size_t fill = 0;
    while (fill < text.size() && text[text.size() - 1 - fill] == '=')
        ++fill;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        // "=" enters as 61 and spoils only bytes that are cut off below: "QQ==" yields 41 0F 7D,
        // and dropping two leaves "A".
        for (std::size_t j = 0; j < 4; ++j)
            v = (v << 6) | kDecode[static_cast<unsigned char>(text[i + j])];
        out += static_cast<char>((v >> 16) & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    // The guard keeps the subtraction from wrapping: "====" has four fill characters but only
    // three decoded bytes. "A===" comes back as the empty text.
    out.resize(fill >= out.size() ? 0 : out.size() - fill);
    return out;
}

} // namespace qx
