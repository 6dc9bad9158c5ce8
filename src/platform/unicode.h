#pragma once
// UTF-8 helpers: `Utf8Upper`, lengths and prefixes that never split a sequence, decoding, and
// `EqualsAsciiNoCase`. Invalid bytes are treated as single characters of their own, so any byte
// string passes through unchanged where nothing is mapped.
#include <cstddef>
#include <string>
#include <string_view>

namespace qx::platform {

// Upper-cases letters of Latin-1, Latin Extended-A, Greek and Cyrillic, which
// covers the repertoire of the Windows single-byte code pages.
std::string Utf8Upper(std::string_view text);
char32_t UpperCodePoint(char32_t c);

// Length in bytes of the UTF-8 sequence starting at text[pos] (1 for invalid bytes).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos);

// Number of characters.
std::size_t Utf8Length(std::string_view text);

// The first `chars` characters, never splitting a sequence.
std::string Utf8Prefix(std::string_view text, std::size_t chars);

// Decodes one character at pos and advances pos; invalid bytes decode as U+FFFD.
char32_t Utf8Next(std::string_view text, std::size_t& pos);
void Utf8Append(std::string& out, char32_t c);

// Equal when only the case of the ASCII letters differs (as Windows matches
// INI section and key names).
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);

} // namespace qx::platform
