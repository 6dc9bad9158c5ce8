/*
 * Builds and reads the protocol's XML as plain strings, without a document tree. The typed readers
 * rest on XMLTagText, which searches for one exact, case-sensitive tag pair. XMLReadElement
 * instead steps through the tags with XMLNextTag and matches their upper-cased names on a stack to
 * find where an element ends. Scan positions are 1-based bytes, so one is subtracted before they
 * index the string.
 */
#include "protocol/xml_text.h"

#include "common/text.h"
#include "platform/unicode.h"

#include <algorithm>

#include <vector>

namespace qx {

namespace {

constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kMaxBracketText = 256;
constexpr int kReadBudget = 50000;

// The search goes on after each hit, so inserted text is not replaced again. from must not be
// empty: pos would then stop advancing and the loop would not end.
std::string ReplaceAllExact(const std::string& text, const std::string& from, const std::string& to)
{
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(text, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

// The 1-based character position of the 1-based byte position `pos`.
std::string CharPosition(const std::string& text, std::size_t pos)
{
    // Position 0 and positions past the end are clamped. After one two-byte letter, byte position
    // 3 keeps 2 bytes, which are 1 character, and gives 2.
    const std::size_t bytes = pos == 0 ? 0 : std::min(pos - 1, text.size());
    return std::to_string(platform::Utf8Length(std::string_view(text).substr(0, bytes)) + 1);
}

// The ampersand must stay first. Encoding runs down the table, so the ampersands of later entities
// are not encoded again; decoding runs up it, so &amp;lt; becomes &lt; and not a bracket.
const char* const kEntities[][2] = {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&apos;"}};

} // namespace

std::string XMLEncode(const std::string& text)
{
    std::string s = text;
    for (const auto& e : kEntities)
        s = ReplaceAllExact(s, e[0], e[1]);
    return s;
}

std::string XMLDecode(const std::string& text)
{
    std::string s = text;
    for (int i = 4; i >= 0; --i)
        s = ReplaceAllExact(s, kEntities[i][1], kEntities[i][0]);
    return s;
}

std::string XMLOpenTag(const std::string& name) { return "<" + name + ">\r\n"; }
std::string XMLCloseTag(const std::string& name) { return "</" + name + ">\r\n"; }

std::string XMLElement(const std::string& name, const std::string& value, bool skipIfBlank)
{
    if (skipIfBlank && TrimText(value).empty())
        return {};
    return "<" + name + ">" + XMLEncode(value) + "</" + name + ">\r\n";
}

std::string XMLIntegerElement(const std::string& name, std::int32_t value)
{
    return "<" + name + ">" + std::to_string(value) + "</" + name + ">\r\n";
}

std::string XMLBooleanElement(const std::string& name, bool value)
{
    return value ? "<" + name + ">TRUE</" + name + "> \r\n" : "<" + name + ">FALSE</" + name + ">\r\n";
}

std::string XMLTagText(const std::string& name, const std::string& text)
{
    const std::string open = "<" + name + ">";
    const std::size_t start = text.find(open);
    if (start == std::string::npos)
        return {};
    // The first closing tag of the whole text counts: one standing before the opening tag gives an
    // empty result, and a nested element of the same name ends the content early. For key holding
    // 7 at the start of text, contentStart is 5 and close 6, so one byte is returned.
    const std::size_t close = text.find("</" + name + ">");
    const std::size_t contentStart = start + open.size();
    if (close == std::string::npos || close < contentStart)
        return {};
    return text.substr(contentStart, close - contentStart);
}

std::string XMLReadString(const std::string& name, const std::string& text, const std::string& fallback)
{
    const std::string raw = XMLTagText(name, text);
    return raw.empty() ? fallback : XMLDecode(raw);
}

std::int32_t XMLReadInteger(const std::string& name, const std::string& text, std::int32_t fallback)
{
    const std::string raw = XMLTagText(name, text);
    if (raw.empty())
        return fallback;
    // The platform's standard conversion (leading spaces, sign, "$" or "0x" hexadecimal).
    std::int32_t value = fallback;
    return ParseInt32(raw, value) ? value : fallback;
}

bool XMLReadBoolean(const std::string& name, const std::string& text, bool fallback)
{
    const std::string raw = XMLTagText(name, text);
    // The fallback covers only a missing or empty element; a text such as 1 is false even when
    // fallback is true.
    return raw.empty() ? fallback : IsTrueText(raw);
}

bool IsTrueText(const std::string& text)
{
    const std::string t = UpperText(TrimText(text));
    return t == "Y" || t == "YES" || t == "TRUE";
}

// Skips text up to the next tag and, on xtOpen or xtClose, sets name and leaves pos just after the
// tag, ready for the next call. On a misplaced bracket pos stays on it, so the caller can report
// its place.
TXMLTagKind XMLNextTag(const std::string& text, std::size_t& pos, std::size_t& openPos, std::size_t& closePos,
                       std::string& name)
{
    if (text.empty())
        return xtEmpty;
    const std::size_t n = text.size();
    // Positions are 1-based: character p is text[p - 1].
    for (;;) {
        if (pos < 1 || pos > n)
            return xtEnd;
        const char c = text[pos - 1];
        if (c == '<') {
            openPos = pos++;
            break;
        }
        if (c == '>')
            return xtRightBeforeLeft;
        ++pos;
    }
    for (;;) {
        if (pos > n)
            return xtEnd;
        const char c = text[pos - 1];
        if (c == '<')
            return xtLeftBeforeRight;
        if (c == '>') {
            closePos = pos++;
            break;
        }
        ++pos;
    }
    if (closePos - openPos - 1 > kMaxBracketText &&
        platform::Utf8Length(std::string_view(text).substr(openPos, closePos - openPos - 1)) > kMaxBracketText)
        return xtNameTooLong;
    TXMLTagKind kind = xtOpen;
    std::size_t nameStart = openPos + 1; // 1-based
    // openPos is 1-based, so as an index it names the character after the bracket. What follows up
    // to the closing bracket is the name: attributes become part of it, and a self-closing tag
    // counts as open.
    if (text[openPos] == '/') {
        kind = xtClose;
        ++nameStart;
    }
    std::string raw = nameStart < closePos ? text.substr(nameStart - 1, closePos - nameStart) : std::string();
    raw = platform::Utf8Prefix(raw, kMaxNameLength);
    name = UpperText(TrimText(raw));
    return kind;
}

// The outputs are cleared before text is read, so none of them may be the same string as text. On
// failure all but status stay empty.
void XMLReadElement(const std::string& text, std::string& name, std::string& content, std::string& status,
                    std::string& rest)
{
    name.clear();
    content.clear();
    rest.clear();
    std::size_t pos = 1, openPos = 0, closePos = 0;
    std::string tag;
    if (XMLNextTag(text, pos, openPos, closePos, tag) != xtOpen) {
        status = "No Opening Tag";
        return;
    }
    std::vector<std::string> stack;
    stack.reserve(kXMLMaxOpenElements);
    stack.push_back(tag);
    const std::size_t contentStart = closePos + 1; // 1-based
    for (int reads = 0;; ++reads) {
        // Bounds the work on one element: at most 50000 tags are read after the opening one, its
        // own closing tag included.
        if (reads >= kReadBudget) {
            status = "Infinite Loop:" + std::to_string(reads);
            return;
        }
        switch (XMLNextTag(text, pos, openPos, closePos, tag)) {
        case xtOpen:
            if (stack.size() >= static_cast<std::size_t>(kXMLMaxOpenElements)) {
                status = "XML Too Many Open Elements (limit " + std::to_string(kXMLMaxOpenElements) + ") at " +
                         CharPosition(text, openPos);
                return;
            }
            stack.push_back(tag);
            break;
        case xtClose:
            if (tag != stack.back()) {
                status = "Un Matched Tags, Open:" + stack.back() + " Close:" + tag;
                return;
            }
            stack.pop_back();
            if (stack.empty()) {
                name = tag;
                // If the outer tag has a one-letter name and holds 8 bytes, contentStart is 4 and
                // openPos 12, so 12 - 4 = 8 bytes are taken from index 3. rest keeps a line break
                // after the element, which the next call skips.
                content = text.substr(contentStart - 1, openPos - contentStart);
                rest = text.substr(closePos);
                status = "OK";
                return;
            }
            break;
        case xtEnd: status = "XML End Of File "; return;
        case xtRightBeforeLeft: status = "XML Right Before Left Error at " + CharPosition(text, pos); return;
        case xtLeftBeforeRight: status = "XML Left Before Right " + CharPosition(text, pos); return;
        case xtNameTooLong: status = "XML Name To Long " + CharPosition(text, pos); return;
        case xtEmpty: status = "XML End Of File "; return;
        }
    }
}

} // namespace qx
