/*
 * Turns the raw bytes of an HTTP request into a method, a path and decoded query pairs. A caller
 * collects bytes until `RequestHeadLength` returns non-zero, then passes that many to
 * `ParseRequestHead`, which reads the first line only. The functions keep no state.
 */
#include "auth/sso/redirect_request.h"

namespace qx::sso {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Upper-case letters only, so `get` makes the whole line invalid, while `POST` parses and is left
// for the caller to judge.
bool Token(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < 'A' || c > 'Z')
            return false;
    return true;
}

} // namespace

// Looks for a line end directly followed by another. For "GET / HTTP/1.1" with two CR LF pairs the
// first LF is at index 15 and the result is 18. Each call scans from the start, so `data` must
// hold everything received so far.
std::size_t RequestHeadLength(std::string_view data)
{
    // Lines end with CR LF; a bare LF is accepted as well, as servers do.
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n')
            continue;
        if (i + 1 < data.size() && data[i + 1] == '\n')
            return i + 2;
        if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

std::string FormDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<RedirectRequest> ParseRequestHead(std::string_view head)
{
    const auto lineEnd = head.find('\n');
    if (lineEnd == std::string_view::npos)
        return std::nullopt;
    std::string_view line = head.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    const auto firstBlank = line.find(' ');
    if (firstBlank == std::string_view::npos)
        return std::nullopt;
    // Exactly two blanks are accepted: a third one, or a line without a version, gives nullopt.
    const auto secondBlank = line.find(' ', firstBlank + 1);
    if (secondBlank == std::string_view::npos || line.find(' ', secondBlank + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view method = line.substr(0, firstBlank);
    const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::string_view version = line.substr(secondBlank + 1);
    if (!Token(method) || target.empty() || target.front() != '/' || version.substr(0, 5) != "HTTP/")
        return std::nullopt;
    RedirectRequest r;
    r.method = method;
    const auto mark = target.find('?');
    r.path = FormDecode(target.substr(0, mark));
    if (mark != std::string_view::npos) {
        std::string_view rest = target.substr(mark + 1);
        const auto hash = rest.find('#');
        if (hash != std::string_view::npos)
            rest = rest.substr(0, hash);
        // Pairs are split before they are decoded, so an encoded `&` or `=` stays part of its
        // value: `code=x%26y&state=s` gives `x&y` and `s`. Empty pairs, as in `a=1&&b=2`, are
        // skipped, and a name without `=` gets an empty value.
        while (!rest.empty()) {
            const auto amp = rest.find('&');
            const std::string_view pair = rest.substr(0, amp);
            if (!pair.empty()) {
                const auto eq = pair.find('=');
                r.query.emplace_back(FormDecode(pair.substr(0, eq)),
                                     eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1)));
            }
            if (amp == std::string_view::npos)
                break;
            rest = rest.substr(amp + 1);
        }
    }
    return r;
}

} // namespace qx::sso
