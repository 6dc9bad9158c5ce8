#include "platform/folders.h"

#include "platform/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::platform {

std::string ProgramFile()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string ProgramFolder()
{
    const std::string file = ProgramFile();
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

namespace {
void CheckPrivate(const std::string& folder)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        throw Error("Unable to use the temporary folder " + folder + ": " + std::strerror(errno), ErrorKind::FileSystem,
                    errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        throw Error("The temporary folder " + folder +
                        " is not private to this user (it must be a folder owned by the user with mode 0700).",
                    ErrorKind::Refused);
}
bool IsPrivate(const std::string& folder)
{
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// The first folder (by name) in `base` named `prefix` and six more characters
// that is the user's own and private; empty when there is none.
std::string FindPrivate(const std::string& base, const std::string& prefix)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(base.c_str()), ::closedir);
    if (!dir)
        return {};
    std::string best;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if ((best.empty() || name < best) && IsPrivate(base + "/" + name))
            best = name;
    }
    return best.empty() ? best : base + "/" + best;
}
} // namespace

std::string PrivateTempFolder()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        std::string folder = runtime;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        CheckPrivate(folder);
        return folder + "/";
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp) ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    // A name nobody can foresee: another user cannot take it first and so
    // lock this user out. This process, and later runs (the single-instance
    // lock lives here), find it again by looking for a folder of that form
    // that is this user's own and private; a folder someone else made under
    // such a name is passed over.
    const std::string prefix = "orvalis-" + std::to_string(::getuid()) + "-";
    static std::mutex lock;
    static std::string known;
    const std::lock_guard<std::mutex> hold(lock);
    if (!known.empty() && known.compare(0, base.size() + 1, base + "/") == 0 && IsPrivate(known))
        return known + "/";
    std::string folder = FindPrivate(base, prefix);
    if (folder.empty()) {
        std::string pattern = base + "/" + prefix + "XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw Error("Unable to create the temporary folder " + pattern + ": " + std::strerror(errno),
                        ErrorKind::FileSystem, errno);
        // Two first runs at once each made one: both take the first by name.
        folder = FindPrivate(base, prefix);
        if (folder != pattern)
            ::rmdir(pattern.c_str());
        if (folder.empty())
            folder = pattern;
    }
    CheckPrivate(folder);
    known = folder;
    return folder + "/";
}

namespace {

// An XDG base folder: the variable when it holds an absolute path (a relative
// one is to be ignored), else `below` the home folder; with no home at all the
// private temporary folder, never the shared /tmp, where another user could
// plant what the program trusts. Without a trailing "/".
std::string XdgFolder(const char* variable, const char* below, const char* lastResort)
{
    const auto trimmed = [](std::string folder) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    };
    const char* xdg = std::getenv(variable);
    if (xdg && xdg[0] == '/')
        return trimmed(xdg);
    const char* home = std::getenv("HOME");
    if (home && *home)
        return trimmed(home) + below;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return trimmed(pw->pw_dir) + below;
    return PrivateTempFolder() + lastResort;
}

} // namespace

std::string ConfigHome() { return XdgFolder("XDG_CONFIG_HOME", "/.config", "config"); }

std::string DataHome() { return XdgFolder("XDG_DATA_HOME", "/.local/share", "data"); }

} // namespace qx::platform
