#include "update/site/site_processes.h"

#include "common/text.h"
#include "platform/folder_index.h"
#include "platform/processes.h"
#include "update/site/path_check.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

std::string Executable(const std::string& procDir)
{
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
    std::ifstream in(procDir + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    return args;
}

bool Below(const std::string& path, const std::string& folder)
{
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0;
}

} // namespace

std::vector<SiteProcess> FindSiteProcesses(const std::string& root, const std::string& common,
                                           const std::string& procRoot)
{
    const std::string realRoot = RealLocation(AddBackslash(root));
    const std::string realCommon = RealLocation(AddBackslash(common));
    const bool all = platform::IsRoot();
    const uid_t uid = ::getuid();
    std::vector<SiteProcess> found;
    for (const auto& entry : platform::ReadFolder(procRoot)) {
        if (entry.kind != platform::EntryKind::Folder ||
            entry.name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atol(entry.name.c_str()));
        if (pid == ::getpid())
            continue;
        const std::string dir = procRoot + "/" + entry.name;
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || (!all && st.st_uid != uid))
            continue;
        const std::string exe = Executable(dir);
        if (exe.empty())
            continue;
        bool uses = Below(exe, realRoot) || Below(exe, realCommon);
        if (!uses) {
            const std::string name = exe.substr(exe.rfind('/') + 1);
            if (name == "qxdiag" || name == "qxlogin")
                for (const auto& arg : Arguments(dir))
                    if (!arg.empty() && arg[0] == '/' && RealLocation(AddBackslash(arg)) == realRoot)
                        uses = true;
        }
        if (uses)
            found.push_back({pid, exe});
    }
    return found;
}

} // namespace qx::update
