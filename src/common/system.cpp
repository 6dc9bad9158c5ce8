/*
 * Keeps one process-wide list of command-line arguments, searches it for options, and reads
 * environment variables by their Windows names. SetCommandLineArgs has to run before
 * GetCmdLineOption can find anything, and a later call replaces the whole list. The list has no
 * lock.
 */
#include "common/system.h"

#include "common/text.h"
#include "platform/folders.h"
#include "platform/processes.h"
#include "platform/unicode.h"

#include <cstdlib>

extern char** environ;

namespace qx {

namespace {
std::vector<std::string>& Args()
{
    // Built on first use, so it is ready even for a call made during static initialisation.
    static std::vector<std::string> args;
    return args;
}

std::string Limited(const char* value)
{
    if (!value)
        return {};
    std::string v = value;
    return platform::Utf8Length(v) > 255 ? std::string() : v; // 255 characters, not bytes
}
} // namespace

void SetCommandLineArgs(int argc, const char* const* argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    SetCommandLineArgs(std::move(args));
}

void SetCommandLineArgs(std::vector<std::string> args) { Args() = std::move(args); }

bool GetCmdLineOption(const std::string& key, std::string& value)
{
    value.clear();
    for (const auto& arg : Args()) {
        const std::size_t hit = FindNoCase(arg, key);
        if (hit == std::string::npos)
            continue;
        std::size_t end = hit;
        // Steps over as many characters as the key has, not bytes, since upper and lower case
        // forms can differ in byte length.
        for (std::size_t chars = platform::Utf8Length(key); chars > 0 && end < arg.size(); --chars)
            end += platform::Utf8SequenceLength(arg, end);
        // Key "/user=" in "/USER=Ann" gives "Ann"; the first argument that holds the key wins.
        value = platform::Utf8Prefix(std::string_view(arg).substr(end), 99);
        return true;
    }
    return false;
}

std::string GetEnvVar(const std::string& name)
{
    const std::string upper = UpperText(name);
    if (upper == "USERNAME") {
        const char* user = std::getenv("USER");
        return Limited(user && *user ? user : std::getenv("LOGNAME"));
    }
    if (upper == "APPDATA")
        return Limited(platform::ConfigHome().c_str());
    // An exact match goes first, so with both "Path" and "PATH" set each name finds its own value.
    // The slower search below takes the first match without regard to case.
    if (const char* exact = std::getenv(name.c_str()))
        return Limited(exact);
    for (char** env = environ; env && *env; ++env) {
        const std::string entry = *env;
        const auto eq = entry.find('=');
        if (eq != std::string::npos && UpperText(entry.substr(0, eq)) == upper)
            return Limited(entry.c_str() + eq + 1);
    }
    return {};
}

bool IsAdministrator() { return platform::IsRoot(); }

} // namespace qx
