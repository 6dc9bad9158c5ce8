/*
 * Finds the running programs that use a site, judging each process by its executable and, for two
 * program names, by its arguments. FindSiteProcesses opens both site folders once and gives
 * platform::FindProcesses a callback, which is run with a process folder, tests it against those
 * handles and collects the matches.
 */
#include "update/site/site_processes.h"

#include "platform/folder.h"
#include "platform/processes.h"

#include <fstream>
#include <unistd.h>

namespace qx::update {

namespace {

std::string Executable(const std::string& procDir)
{
    // readlink adds no terminating zero, so the length comes from n. A link that cannot be read
    // gives an empty path, which the caller skips.
    char buf[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)"; // replaced since it started: still the site's program
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::vector<std::string> Arguments(const std::string& procDir)
{
    std::vector<std::string> args;
    // The arguments are separated by zero bytes, so spaces and line breaks inside one survive.
    std::ifstream in(procDir + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

bool SameFolder(const platform::Folder& a, const platform::Folder& b)
{
    struct stat sa {
    }, sb{};
    // Both handles stay open during the comparison, so neither inode number can be reused for
    // another folder meanwhile.
    return a && b && ::fstat(a.Get(), &sa) == 0 && ::fstat(b.Get(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

} // namespace

std::vector<SiteProcess> FindSiteProcesses(const std::string& root, const std::string& common,
                                           const std::string& procRoot)
{
    // Folders are compared by device and inode, never by their path texts:
    // a link or another spelling cannot hide a process or invent one.
    const platform::Folder rootFolder = platform::Folder::OpenPath(root);
    const platform::Folder commonFolder = platform::Folder::OpenPath(common);
    std::vector<SiteProcess> found;
    platform::FindProcesses(procRoot, platform::ProcessOwners::Privileged, [&](const std::string& dir) {
        const std::string exe = Executable(dir);
        const std::size_t slash = exe.rfind('/');
        if (exe.empty() || slash == std::string::npos)
            return false;
        // For a program directly under "/", the text before the slash is empty, so "/" is named
        // explicitly.
        const platform::Folder exeFolder = platform::Folder::OpenPath(slash == 0 ? "/" : exe.substr(0, slash));
        bool uses = rootFolder.Holds(exeFolder) || commonFolder.Holds(exeFolder);
        if (!uses) {
            const std::string name = exe.substr(slash + 1);
            // These programs may be installed elsewhere, so their arguments decide. Relative ones
            // are skipped: they count from that process's working folder, not ours.
            if (name == "qxdiag" || name == "qxlogin")
                for (const auto& arg : Arguments(dir))
                    if (!arg.empty() && arg[0] == '/' && SameFolder(platform::Folder::OpenPath(arg), rootFolder))
                        uses = true;
        }
        if (uses)
            found.push_back({static_cast<pid_t>(std::stol(dir.substr(dir.rfind('/') + 1))), exe});
        return uses;
    });
    return found;
}

} // namespace qx::update
