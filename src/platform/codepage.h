#pragma once
// `CodePage`: conversion between UTF-8 and a host's single-byte code page. Lossless for every
// byte: bytes the code page leaves undefined map to U+0080..U+009F and back, as Windows does, so
// a scrambled password survives the round trip. Characters the code page lacks become "?".
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qx::platform {

class CodePage {
public:
    // Throws qx::Error naming the code page when iconv does not know it.
    explicit CodePage(const std::string& name);

    const std::string& Name() const { return name_; }
    std::string ToUtf8(std::string_view bytes) const;
    // The same, added to the end of out: a long text converted a piece at a
    // time needs no copy of each piece.
    void AppendUtf8(std::string& out, std::string_view bytes) const;
    std::string FromUtf8(std::string_view text) const;

private:
    std::string name_;
    bool identity_ = false;
    bool asciiSame_ = false; // every byte below 0x80 stands for itself
    std::array<char32_t, 256> toUnicode_{};
    std::unordered_map<char32_t, unsigned char> fromUnicode_;
};

} // namespace qx::platform
