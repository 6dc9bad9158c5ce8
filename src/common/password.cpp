/*
 * Scrambles text by XOR with the complement of a repeating 63-byte key, and turns bytes into
 * hexadecimal digits for output that must be printable.
 */
#include "common/password.h"

#include "platform/deployment.h"
#include "platform/error.h"

namespace qx {

namespace {
constexpr std::size_t kScrambleKeyLength = 63;
}

std::string ScrambleText(const std::string& text, const std::string& key)
{
    if (key.size() != kScrambleKeyLength)
        throw Error("The scramble key must have 63 characters, not " + std::to_string(key.size()) + ".",
                    ErrorKind::Setting);
    std::string out(text.size(), '\0');
    // The key is read from its second byte: text byte 0 takes key[1], byte 62 takes key[0]. The
    // same mask applied twice cancels out, so one routine serves both directions.
    for (std::size_t k = 0; k < text.size(); ++k)
        out[k] = static_cast<char>(~static_cast<unsigned char>(key[(k + 1) % kScrambleKeyLength]) ^
                                   static_cast<unsigned char>(text[k]));
    return out;
}

std::string ScrambleText(const std::string& text)
{
    const auto& settings = platform::Deployment();
    const std::string key = settings.Require("ScrambleKey");
    // Checked here as well so that the error can name the settings file.
    if (key.size() != kScrambleKeyLength)
        throw Error("The deployment setting ScrambleKey in " + settings.File() + " must have 63 characters.",
                    ErrorKind::Setting);
    return ScrambleText(text, key);
}

std::string HexEncode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char b : text) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace qx
