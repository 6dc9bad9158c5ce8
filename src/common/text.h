#pragma once
// Text helpers of the common library: pieces, trimming, case, padding, numbers and the
// `Format` that fills "%s" placeholders of a (translated) text.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qx {

// Text helpers shared by every part of the program. Texts are UTF-8; lengths
// given in characters never split a UTF-8 sequence. A blank is any byte up to 32.
// None of them fails for any input.

std::string GetPiece(const std::string& text, int field, char delimiter);
void ReplaceText(std::string& text, const std::string& oldText, const std::string& newText);
void ReplaceChar(std::string& text, char find, char replacement);
bool IsBlank(const std::string& text);
std::string TrimRightText(std::string_view text);
std::string TrimLeftText(std::string_view text);
std::string TrimText(std::string_view text);
std::string UpperText(std::string_view text);
std::string StripChar(char mode, char ch, const std::string& text);
std::string PadLeft(const std::string& text, int width, char fill);
std::string ZeroPad(std::int32_t number, int width);
std::string IntToText(std::int32_t number);
std::int32_t TextToInt(const std::string& text);
// Reads the whole text as a 32-bit integer the way the platform's standard
// conversion does: leading spaces, an optional sign, then decimal digits or
// "$"/"0x" and hexadecimal digits; false (value untouched) for anything else.
bool ParseInt32(std::string_view text, std::int32_t& value);
std::string Parenthesize(const std::string& text, bool leadingBlank);
// Replaces each "%s" (or "%d") of `pattern` in turn by the next argument, by nothing once
// they run out, and "%%" by "%". The arguments themselves are never scanned.
std::string Format(const std::string& pattern, std::initializer_list<std::string> args);

// Byte position of the first occurrence of `needle` in `haystack`, letters
// compared without regard to case; npos when absent.
std::size_t FindNoCase(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Path helpers. The folder separator is "/"; AddBackslash keeps its name.
std::string AddBackslash(std::string_view text);
std::string AddSlash(std::string_view text);
std::string RemoveBackslash(std::string_view text);
std::string ExtractFolder(const std::string& path);
std::string ExtractFileNamePart(const std::string& path);
std::string GetExtension(const std::string& name);
std::string RemoveExtension(const std::string& name);
std::string ReplaceExtension(const std::string& name, const std::string& expected, const std::string& replacement);

// Turns the "\" of a host-supplied folder or file text into "/".
std::string ToNativeSeparators(std::string text);

} // namespace qx
