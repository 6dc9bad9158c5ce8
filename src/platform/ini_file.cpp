/*
 * Reads and edits single values in INI text by byte offset, so that text outside the edited line
 * stays as it was. Find is the one scanner: FindProfileValue returns the value it met, and
 * SetProfileValue uses its offsets to replace a line, insert one into the section or append a new
 * section. The functions that take a file name load the whole text, pass it to these two and, for
 * a write, replace the file. Nothing is cached between calls.
 */
#include "platform/ini_file.h"
#include "platform/unicode.h"

#include "platform/error.h"
#include "platform/file_io.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace qx::platform {

namespace {

// Values lose only blanks and tabs, like the Windows profile functions: values
// such as scrambled passwords may hold any other byte. Names lose every control character.
bool IsBlankChar(char c) { return c == ' ' || c == '\t'; }
// The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count as
// blank and be cut off a name.
bool IsNameBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string_view Trim(std::string_view s, bool (*blank)(char) = IsNameBlank)
{
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The line end that completes a text ending in a bare CR, or a full one.
std::string Terminator(const std::string& text, const std::string& nl)
{
    return !text.empty() && text.back() == '\r' ? std::string("\n") : nl;
}

// Offsets into the scanned text, good only until that text changes. "ab\r\ncd" gives {0, 2, 4} and
// {4, 6, 6}.
struct Line {
    std::size_t begin, end; // the line's bytes without its terminator
    std::size_t next;       // start of the following line
};

std::vector<Line> SplitLines(const std::string& text)
{
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        const std::size_t next = nl == std::string::npos ? text.size() : nl + 1;
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        // The test against pos keeps an empty line from looking at the byte before it. A CR that
        // ends the text without LF is left out too; Terminator completes it later.
        if (end > pos && text[end - 1] == '\r')
            --end;
        lines.push_back({pos, end, next});
        pos = next;
    }
    return lines;
}

// No value means "not a header", while "[]" is a header with an empty name. Without a "]" the rest
// of the line is the name.
std::optional<std::string_view> SectionName(std::string_view line)
{
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    line.remove_prefix(1);
    const auto close = line.find(']');
    if (close != std::string_view::npos)
        line = line.substr(0, close);
    return Trim(line);
}

// Key line: "key=value"; comment lines and lines without "=" are skipped.
bool SplitKey(std::string_view line, std::string_view& key, std::string_view& value)
{
    while (!line.empty() && IsNameBlank(line.front()))
        line.remove_prefix(1);
    if (line.empty() || line.front() == ';' || line.front() == '[')
        return false;
    // The first "=" splits, so "a=b=c" has the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    key = Trim(line.substr(0, eq));
    value = Trim(line.substr(eq + 1), IsBlankChar);
    // Trimming came first, so blanks inside the quotes survive. The size test leaves a lone quote
    // as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return !key.empty();
}

struct Location {
    bool sectionFound = false;
    std::size_t sectionEnd = 0; // where a new key goes: after the section's last non-blank line
    std::optional<Line> keyLine;
    std::string value;
};

// When the section is found but the key is not, sectionEnd still tells where to insert. In
// "[A]\r\nx=1\r\n\r\n[B]" it is 10, ahead of the blank line.
Location Find(const std::string& text, const std::string& section, const std::string& key)
{
    Location loc;
    bool inSection = false;
    for (const auto& line : SplitLines(text)) {
        const std::string_view content(text.data() + line.begin, line.end - line.begin);
        if (auto name = SectionName(content)) {
            if (loc.sectionFound)
                return loc; // only the first section of that name counts
            inSection = EqualsAsciiNoCase(*name, section);
            if (inSection) {
                loc.sectionFound = true;
                loc.sectionEnd = line.next;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (!Trim(content).empty())
            loc.sectionEnd = line.next;
        std::string_view k, v;
        // The first of several equal keys wins. The scan goes on after it, so that sectionEnd
        // still reaches the section's last line.
        if (!loc.keyLine && SplitKey(content, k, v) && EqualsAsciiNoCase(k, key)) {
            loc.keyLine = line;
            loc.value = std::string(v);
        }
    }
    return loc;
}

} // namespace

std::optional<std::string> FindProfileValue(const std::string& text, const std::string& section, const std::string& key)
{
    Location loc = Find(text, section, key);
    if (!loc.keyLine)
        return std::nullopt;
    return std::move(loc.value);
}

std::string ReadProfileString(const std::string& file, const std::string& section, const std::string& key,
                              const std::string& fallback)
{
    std::string text;
    if (!ReadWholeFile(file, text))
        return fallback;
    // A key that is present with an empty value gives the empty string, not the fallback.
    return FindProfileValue(text, section, key).value_or(fallback);
}

int ReadProfileInt(const std::string& file, const std::string& section, const std::string& key, int fallback)
{
    return ParseProfileInt(ReadProfileString(file, section, key, std::string()), fallback);
}

int ParseProfileInt(const std::string& value, int fallback)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+'))
        negative = value[i++] == '-';
    if (i >= value.size() || value[i] < '0' || value[i] > '9')
        return fallback;
    long long n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + (value[i] - '0');
        // Tested after each digit, so n cannot overflow however long the number is. 2147483648
        // itself passes here, because with a minus sign it is a valid int.
        if (n > 2147483648LL)
            return fallback;
    }
    if (negative)
        n = -n;
    if (n > 2147483647LL)
        return fallback;
    return static_cast<int>(n);
}

void WriteProfileString(const std::string& file, const std::string& section, const std::string& key,
                        const std::string& value)
{
    std::string text;
    // A missing file counts as empty text and gets created. Other read failures must stop here, or
    // the unread settings would be replaced by this one value.
    if (!ReadWholeFile(file, text) && errno != ENOENT)
        throw Error("Unable to read settings file " + file + ": " + std::strerror(errno), ErrorKind::FileSystem, errno);
    text = SetProfileValue(text, section, key, value);
    std::string error;
    if (!WriteFileAtomically(file, text, error))
        throw Error("Unable to write settings file " + file + ": " + error, ErrorKind::FileSystem);
}

std::string SetProfileValue(const std::string& original, const std::string& section, const std::string& key,
                            const std::string& value)
{
    std::string text = original;
    std::string safeValue = value;
    for (auto& c : safeValue)
        if (c == '\r' || c == '\n')
            c = ' ';
    // One CRLF anywhere selects CRLF for the added lines, as does empty text.
    const std::string nl = (text.empty() || text.find("\r\n") != std::string::npos) ? "\r\n" : "\n";
    const std::string newLine = key + "=" + safeValue;
    const Location loc = Find(text, section, key);
    if (loc.keyLine) {
        // The terminator lies outside the replaced range and stays. The key takes the caller's
        // spelling, and old indentation and quotes go.
        text.replace(loc.keyLine->begin, loc.keyLine->end - loc.keyLine->begin, newLine);
    } else if (loc.sectionFound) {
        std::string insert = newLine + nl;
        // The section's last line may end the text without a line break; the new key would
        // otherwise be glued to it, as in "x=1y=2".
        if (loc.sectionEnd > 0 && text[loc.sectionEnd - 1] != '\n')
            insert = Terminator(text.substr(0, loc.sectionEnd), nl) + insert;
        text.insert(loc.sectionEnd, insert);
    } else {
        if (!text.empty() && text.back() != '\n')
            text += Terminator(text, nl);
        text += "[" + section + "]" + nl + newLine + nl;
    }
    return text;
}

} // namespace qx::platform
