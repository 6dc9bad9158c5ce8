#pragma once
// Windows profile (INI) files: `ReadProfileString`, `ReadProfileInt` and `WriteProfileString`,
// one value per call, the file read (and for writes, rewritten) each time. Sections and keys
// match without regard to ASCII case; values are trimmed and lose one pair of enclosing quotes,
// as the Windows profile functions do. Bytes are kept as they are.
#include <optional>
#include <string>

namespace qx::platform {

// The same lookups on the text of a file, for callers that hold it already.
std::optional<std::string> FindProfileValue(const std::string& text, const std::string& section,
                                            const std::string& key);
std::string SetProfileValue(const std::string& text, const std::string& section, const std::string& key,
                            const std::string& value);

// The value, or `fallback` when the file, section or key is missing.
std::string ReadProfileString(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& fallback);

// The leading decimal number (optionally signed) of a value, or `fallback`
// when it does not start with one.
int ParseProfileInt(const std::string& value, int fallback);

// The leading decimal number of the value (optionally signed), or `fallback`
// when the key is missing or the value does not start with a number.
int ReadProfileInt(const std::string& file, const std::string& section, const std::string& key, int fallback);

// Sets the value, creating the file, section or key when missing. Other lines,
// comments and the order stay; the file is replaced atomically. Line breaks
// inside the value become blanks so that a value cannot add lines.
// Throws qx::Error when the file cannot be written.
void WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value);

} // namespace qx::platform
