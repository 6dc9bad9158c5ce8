/*
 * Writes a small HTML page that forwards the browser to the sign-in address, in a folder the
 * browser is able to read. The steps build on each other: `IsConfinedBrowser` judges the program,
 * `HandOffBase` turns that answer into a folder, `HandOffPage` creates the file there and
 * `FileURL` gives the address to open. The judgement rests on path text, environment variables and
 * the desktop's settings files. The page object owns its file, so it has to live until the browser
 * has read it.
 */
#include "auth/sso/hand_off_page.h"

#include "auth/sso/browser.h"

#include "platform/error.h"
#include "platform/folders.h"
#include "platform/ini_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qx::sso {

namespace {

// The name is fixed, so sign-ins running at the same time share the folder; their files differ by
// a random name.
const char kFolderName[] = "orvalis-sign-in";

std::string Hex(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, two digits for each byte: 0x3f becomes "3f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// An empty HOME counts as unset and the user database is asked instead. The result is empty when
// neither knows a folder.
std::string Home()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return {};
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves links, and returns the path unchanged when that fails, for example because nothing
// exists there.
std::string RealPath(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Judges the text alone, without touching the disk. The names "snap" and "flatpak" count because
// launchers lead to those programs: a link such as /snap/bin/firefox ends at the snap program
// itself.
bool ConfinedPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name == "snap" || name == "flatpak" || StartsWith(path, "/snap/") || StartsWith(path, "/var/lib/snapd/") ||
           path.find("/flatpak/exports/") != std::string::npos;
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        // A missing separator is clamped to the end of the text, so the last part is taken and the
        // next start ends the loop. Empty parts are dropped: "a::b" gives "a" and "b", and empty
        // text gives nothing.
        const auto end = std::min(text.find(separator, start), text.size());
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// An unreadable file looks the same as an empty one, which lets callers simply go on to the next
// candidate.
std::string ReadText(const std::string& path)
{
    std::string text;
    return platform::ReadWholeFile(path, text) ? text : std::string();
}

// The desktop entry that opens web pages, as xdg-open's generic method finds
// it: the first "text/html" default of the mimeapps.list files.
std::string DefaultBrowserEntry()
{
    const std::string home = Home();
    const std::string configHome = EnvOr("XDG_CONFIG_HOME", home + "/.config");
    const std::string dataHome = EnvOr("XDG_DATA_HOME", home + "/.local/share");
    // The order is the precedence: configuration folders before data folders, and the user's own
    // before the system's. The first list that names an entry decides.
    std::vector<std::string> lists{configHome + "/mimeapps.list"};
    for (const auto& d : Split(EnvOr("XDG_CONFIG_DIRS", "/etc/xdg"), ':'))
        lists.push_back(d + "/mimeapps.list");
    lists.push_back(dataHome + "/applications/mimeapps.list");
    for (const auto& d : Split(EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
        lists.push_back(d + "/applications/mimeapps.list");
    for (const auto& list : lists) {
        const auto value = platform::FindProfileValue(ReadText(list), "Default Applications", "text/html");
        if (!value)
            continue;
        // Only the first name is used. A value made of separators alone yields no part, and the
        // search goes on with the next list.
        for (const auto& entry : Split(*value, ';'))
            return entry;
    }
    return {};
}

bool ConfinedDesktopEntry(const std::string& id)
{
    // An entry id is a plain file name; one with "/" would lead out of the applications folders.
    if (id.empty() || id.find('/') != std::string::npos)
        return false;
    const std::string home = Home();
    std::vector<std::string> folders{EnvOr("XDG_DATA_HOME", home + "/.local/share")};
    for (const auto& d : Split(EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"), ':'))
        folders.push_back(d);
    for (const auto& folder : folders) {
        const std::string file = folder + "/applications/" + id;
        const std::string text = ReadText(file);
        if (text.empty())
            continue;
        // The place of the entry can settle it, as for one under /var/lib/snapd/, whatever its
        // command line says.
        if (ConfinedPath(RealPath(file)))
            return true;
        // The first readable entry decides, so a user's copy hides the system's. Only the program
        // word counts: "/usr/bin/flatpak run x" is confined through its name "flatpak". The word
        // is judged as written, as found through PATH and with links resolved.
        const std::string exec = platform::FindProfileValue(text, "Desktop Entry", "Exec").value_or("");
        const auto words = Split(exec, ' ');
        if (words.empty())
            return false;
        const std::string found = FindProgram(words.front());
        return ConfinedPath(words.front()) ||
               (!found.empty() && (ConfinedPath(found) || ConfinedPath(RealPath(found))));
    }
    return false;
}

// Looks in the environment, then in the user's user-dirs.dirs, then falls back to "Downloads" in
// the home folder. Whether the folder exists is left to `HandOffBase`.
std::string DownloadFolder(const std::string& home)
{
    if (const char* set = std::getenv("XDG_DOWNLOAD_DIR"); set && *set)
        return set;
    const std::string dirs = ReadText(EnvOr("XDG_CONFIG_HOME", home + "/.config") + "/user-dirs.dirs");
    for (const auto& line : Split(dirs, '\n')) {
        if (!StartsWith(line, "XDG_DOWNLOAD_DIR="))
            continue;
        // 17 is the length of "XDG_DOWNLOAD_DIR=" and 5 below that of "$HOME". With home /home/u,
        // the value "$HOME/Get" in quotes becomes /home/u/Get. A value that is not absolute in the
        // end is passed over.
        std::string value = line.substr(17);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (StartsWith(value, "$HOME"))
            value = home + value.substr(5);
        if (!value.empty() && value.front() == '/')
            return value;
    }
    return home + "/Downloads";
}

// Whether a browser would read "&" at `at` of an attribute value as the start
// of a character reference: before "#", before a name ending in ";", or
// before one of the old names that need no ";" unless "=" follows.
bool StartsReference(const std::string& text, std::size_t at)
{
    static const std::set<std::string, std::less<>> legacy{
        "AElig",  "AMP",    "Aacute", "Acirc",  "Agrave", "Aring",  "Atilde", "Auml",   "COPY",   "Ccedil", "ETH",
        "Eacute", "Ecirc",  "Egrave", "Euml",   "GT",     "Iacute", "Icirc",  "Igrave", "Iuml",   "LT",     "Ntilde",
        "Oacute", "Ocirc",  "Ograve", "Oslash", "Otilde", "Ouml",   "QUOT",   "REG",    "THORN",  "Uacute", "Ucirc",
        "Ugrave", "Uuml",   "Yacute", "aacute", "acirc",  "acute",  "aelig",  "agrave", "amp",    "aring",  "atilde",
        "auml",   "brvbar", "ccedil", "cedil",  "cent",   "copy",   "curren", "deg",    "divide", "eacute", "ecirc",
        "egrave", "eth",    "euml",   "frac12", "frac14", "frac34", "gt",     "iacute", "icirc",  "iexcl",  "igrave",
        "iquest", "iuml",   "laquo",  "lt",     "macr",   "micro",  "middot", "nbsp",   "not",    "ntilde", "oacute",
        "ocirc",  "ograve", "ordf",   "ordm",   "oslash", "otilde", "ouml",   "para",   "plusmn", "pound",  "quot",
        "raquo",  "reg",    "sect",   "shy",    "sup1",   "sup2",   "sup3",   "szlig",  "thorn",  "times",  "uacute",
        "ucirc",  "ugrave", "uml",    "uuml",   "yacute", "yen",    "yuml"};
    // Examples: "&#" and "&x;" are references, and so is "&copy" at the end of the text; "&copy=1"
    // is not, because of the "=", nor is "&state=1", whose name is not in the list.
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#')
        return true;
    while (i < text.size() && std::isalnum(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == at + 1)
        return false;
    if (i < text.size() && text[i] == ';')
        return true;
    // A shorter old name followed by a letter or digit is left alone.
    return legacy.contains(std::string_view(text).substr(at + 1, i - at - 1)) && (i == text.size() || text[i] != '=');
}

// A URL as an attribute value: bytes that could end the attribute or the
// refresh instruction are percent-encoded (the same address to a browser).
std::string AttributeURL(const std::string& url)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        // "%" is not in this list, so escapes already in the address are not encoded twice. A
        // space becomes %20 and a double quote %22.
        if (c <= 32 || c >= 127 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '\\') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c == '&' && StartsReference(url, i)) {
            out += "&amp;";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::string HandOffHtml(const std::string& url)
{
    // The address stands in two attributes, the refresh and the link, and both take this encoded
    // form. The link serves a browser that does not follow the refresh.
    const std::string target = AttributeURL(url);
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"referrer\" content=\"no-referrer\">"
           "<meta http-equiv=\"refresh\" content=\"0;url=" +
           target +
           "\">"
           "<title>Orvalis sign-in</title></head>\n"
           "<body style=\"font-family:sans-serif;margin:3em\"><p>Opening your organisation's sign-in page&hellip;</p>"
           "<p><a href=\"" +
           target + "\">Continue to the sign-in</a></p></body></html>\n";
}

bool IsConfinedBrowser(const std::string& program)
{
    // A bare name says little: "firefox" may be found as /snap/bin/firefox, or be a link to a
    // confined launcher, so the found and the resolved path are tested too.
    const std::string found = FindProgram(program);
    if (ConfinedPath(program) || (!found.empty() && (ConfinedPath(found) || ConfinedPath(RealPath(found)))))
        return true;
    const auto slash = program.rfind('/');
    if ((slash == std::string::npos ? program : program.substr(slash + 1)) == "xdg-open")
        return ConfinedDesktopEntry(DefaultBrowserEntry());
    return false;
}

std::string HandOffBase(bool confinedBrowser)
{
    if (!confinedBrowser)
        return platform::PrivateTempFolder();
    const std::string home = Home();
    if (home.empty())
        throw Error("The sign-in page cannot be handed to the web browser: the user has no home folder.",
                    ErrorKind::FileSystem);
    const std::string downloads = DownloadFolder(home);
    // A download folder that is only configured but does not exist would make the page's mkdir
    // fail, so the home folder takes its place.
    return (IsFolder(downloads) ? downloads : home) + "/";
}

HandOffPage::HandOffPage(const std::string& baseFolder, const std::string& url)
{
    std::string base = baseFolder;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    folderPath_ = base + "/" + kFolderName;
    // Reads errno, so it must be called straight after the failed call, before anything else can
    // change the value.
    const auto fail = [&](const std::string& what) {
        throw Error("The sign-in page cannot be handed to the web browser (" + what + ": " + std::strerror(errno) +
                        ").",
                    ErrorKind::FileSystem, errno);
    };
    // An existing folder is accepted, since another sign-in may have made it; the checks below
    // then decide whether it may be used.
    const bool made = ::mkdir(folderPath_.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        fail(folderPath_);
    // The owner and mode checks, the file's creation and its removal go through this descriptor,
    // so they concern one folder even if the path is changed meanwhile. O_NOFOLLOW makes the open
    // fail when the last part is a link.
    folder_ = platform::UniqueFd(::open(folderPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_)
        fail(folderPath_);
    struct stat st {};
    if (::fstat(folder_.Get(), &st) != 0)
        fail(folderPath_);
    if (st.st_uid != ::geteuid())
        throw Error("The sign-in page cannot be handed to the web browser: " + folderPath_ +
                        " belongs to another user.",
                    ErrorKind::Refused);
    // Ours: whoever loosened it, nobody else may look in.
    if ((st.st_mode & 07777) != 0700 && ::fchmod(folder_.Get(), 0700) != 0)
        fail(folderPath_);

    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1)
        throw Error("No random numbers are available for the sign-in.", ErrorKind::Program);
    // 16 random bytes give 32 hex digits. O_EXCL below makes a name that already exists an error
    // instead of reusing that file.
    name_ = "sign-in-" + Hex(random, sizeof random) + ".html";
    path_ = folderPath_ + "/" + name_;
    platform::UniqueFd file(
        ::openat(folder_.Get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file)
        fail(path_);
    const std::string page = HandOffHtml(url);
    // The umask can take bits away from the mode given at creation, so it is set again exactly.
    // Closing is checked because a write error may show only then.
    if (::fchmod(file.Get(), 0600) != 0 || !platform::WriteAll(file.Get(), page.data(), page.size()) || !file.Close()) {
        // The destructor does not run when a constructor throws, so the file is removed here;
        // errno is kept because the removal may overwrite it.
        const int saved = errno;
        ::unlinkat(folder_.Get(), name_.c_str(), 0);
        errno = saved;
        fail(path_);
    }
}

// The file goes first, since rmdir fails on a folder with anything in it. Failures are ignored
// here.
HandOffPage::~HandOffPage()
{
    ::unlinkat(folder_.Get(), name_.c_str(), 0);
    ::rmdir(folderPath_.c_str()); // only when empty: another sign-in may be using it
}

std::string HandOffPage::FileURL() const
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Encodes byte by byte and keeps "/" so the folders stay separate: a space becomes %20 and a
    // UTF-8 "é" becomes %C3%A9. The unsigned type keeps bytes above 127 in range for isalnum and
    // the digit lookup.
    for (unsigned char c : path_) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

} // namespace qx::sso
