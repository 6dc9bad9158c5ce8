#pragma once
// The text-level XML of the host protocol: writers of one element per line (`XMLElement` ...),
// values found by their exact tags (`XMLReadString` ...) and a balanced-element reader for file
// lists (`XMLReadElement`). Not a general XML parser; positions in status texts count from 1.
#include <cstdint>
#include <string>

namespace qx {

enum TXMLTagKind {
    xtOpen = 1,
    xtClose = 2,
    xtEmpty = 3,
    xtEnd = 4,
    xtRightBeforeLeft = 5,
    xtLeftBeforeRight = 7,
    xtNameTooLong = 8
};

std::string XMLEncode(const std::string& text);
std::string XMLDecode(const std::string& text);
std::string XMLOpenTag(const std::string& name);
std::string XMLCloseTag(const std::string& name);
std::string XMLElement(const std::string& name, const std::string& value, bool skipIfBlank);
std::string XMLIntegerElement(const std::string& name, std::int32_t value);
std::string XMLBooleanElement(const std::string& name, bool value);

std::string XMLTagText(const std::string& name, const std::string& text);
std::string XMLReadString(const std::string& name, const std::string& text, const std::string& fallback);
std::int32_t XMLReadInteger(const std::string& name, const std::string& text, std::int32_t fallback);
bool XMLReadBoolean(const std::string& name, const std::string& text, bool fallback);
bool IsTrueText(const std::string& text);

// `pos` is the 1-based scan position in bytes, updated in place; positions in
// status texts and the limits on tag length count characters.
TXMLTagKind XMLNextTag(const std::string& text, std::size_t& pos, std::size_t& openPos, std::size_t& closePos,
                       std::string& name);

// Takes one whole element off the front of `text`. `status` is "OK" on success.
void XMLReadElement(const std::string& text, std::string& name, std::string& content, std::string& status,
                    std::string& rest);

constexpr int kXMLMaxOpenElements = 100;

} // namespace qx
