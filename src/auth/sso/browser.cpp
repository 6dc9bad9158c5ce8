/*
 * Starts a web browser on a given address as a separate process and reports how it ended. The
 * constructor of BrowserProcess tries the command lines from Candidates in order and keeps the
 * first that starts; only a failed start moves on to the next, not a browser that starts and then
 * exits with an error. Status polls the child without blocking and remembers the result.
 * FindProgram and BrowserProgram only look programs up and start nothing.
 */
#include "auth/sso/browser.h"

#include "platform/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. Spawn hands it on, so the browser inherits the
// display and user settings.
extern char** environ;

namespace qx::sso {

namespace {

// Empty parts are dropped, so "a::b" gives two parts and an empty text none. There is no quoting:
// a separator always splits.
std::vector<std::string> SplitAt(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

// Ties init to destroy on every way out of Spawn. A copy would destroy the same object twice, so
// do not copy it.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// `argv` points into the strings of `args`, which must stay unchanged until posix_spawnp returns.
// `args` needs at least the program name.
pid_t Spawn(std::vector<std::string> args, int& error)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    FileActions actions;
    SpawnAttr attr;
    posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
    // Keeps the program's own files and sockets out of the browser, which may outlive it. Standard
    // output and error stay shared.
    posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
    // In a session of its own the browser does not receive Ctrl+C or a hangup from the program's
    // terminal.
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // The error number is the return value, not errno, hence the `error` parameter.
    error = posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), environ);
    return error == 0 ? pid : -1;
}

// The command lines to try, in order.
std::vector<std::vector<std::string>> Candidates(const std::string& url)
{
    std::vector<std::vector<std::string>> candidates;
    if (const char* browser = std::getenv("BROWSER")) {
        // The address goes in after splitting, so its own colons do not cut it.
        // BROWSER="firefox:w3m -T %s" with address U gives "firefox U", then "w3m -T U", then
        // "xdg-open U".
        for (const auto& entry : SplitAt(browser, ':')) {
            auto args = SplitAt(entry, ' ');
            bool placed = false;
            for (auto& a : args)
                if (const auto mark = a.find("%s"); mark != std::string::npos) {
                    a.replace(mark, 2, url);
                    placed = true;
                }
            if (!placed)
                args.push_back(url);
            candidates.push_back(std::move(args));
        }
    }
    candidates.push_back({"xdg-open", url});
    return candidates;
}

} // namespace

std::string FindProgram(const std::string& name)
{
    if (name.empty())
        return {};
    // A name with a slash is a path and is not searched for in PATH.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    const std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The "<=" lets a trailing colon count as an empty entry, meaning the current folder: "/bin:"
    // has size 5, so after "/bin" the search goes on at 5, tries ".", and stops at 6.
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        const std::string folder = end > start ? list.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

std::string BrowserProgram()
{
    for (const auto& args : Candidates(""))
        if (!FindProgram(args.front()).empty())
            return args.front();
    // Returned even when xdg-open was not found either, so the result does not prove that a
    // browser exists.
    return "xdg-open";
}

BrowserProcess::BrowserProcess(const std::string& url)
{
    auto candidates = Candidates(url);
    std::string failures;
    for (auto& args : candidates) {
        int error = 0;
        // Taken before `args` is moved into Spawn; the failure text needs it afterwards.
        const std::string name = args.front();
        pid_ = Spawn(std::move(args), error);
        if (pid_ > 0) {
            program_ = name;
            return;
        }
        failures += (failures.empty() ? "" : "; ") + name + ": " + std::strerror(error);
    }
    throw Error("No web browser could be started for the sign-in (" + failures +
                    "). Name one with the BROWSER environment variable (for example BROWSER=firefox).",
                ErrorKind::Program);
}

BrowserProcess::~BrowserProcess()
{
    // A browser that is still open stays open; one that ended is reaped.
    Status();
}

// A negative `status_` means still running. Once set it is kept, because a reaped process id must
// not be waited for again: the system may reuse it.
int BrowserProcess::Status()
{
    if (pid_ > 0 && status_ < 0) {
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, WNOHANG);
        } while (r < 0 && errno == EINTR);
        // An exit code is kept as it is; death by a signal becomes 128 plus its number, so signal
        // 9 gives 137. With r at 0 the child is still running and nothing changes.
        if (r == pid_)
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
        else if (r < 0)
            status_ = 0; // reaped elsewhere: nothing to report
    }
    return status_;
}

} // namespace qx::sso
