#include "update/branding.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/unicode.h"
#include "update/install_texts.h"
#include "update/safe_copy.h"
#include "update/site_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

ScratchFolder::ScratchFolder()
{
    std::string pattern = GetTempFolder() + "qxlogin-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw Error("Unable to create a temporary folder in " + GetTempFolder());
    path_ = AddBackslash(pattern);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// The names of the saved manifest, upper-cased, as host names and as installed names.
std::set<std::string> ManifestNames(SiteFolders& site, const std::string& binFolder)
{
    std::set<std::string> names;
    const FolderHandle updates = site.Find(binFolder + "updates/");
    if (!updates)
        return names;
    platform::UniqueFd fd(::openat(updates->Get(), "tnfiles.lst", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxManifestBytes)
        return names;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    const ssize_t n = ::pread(fd.Get(), text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t start = 0;
    for (int index = 0; start < text.size(); ++index) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const ManifestEntry e = ParseManifestLine(line, index);
        if (!e.name.empty()) {
            names.insert(platform::Utf8Upper(e.name));
            names.insert(platform::Utf8Upper(TargetName(e.name)));
        }
        start = end + 1;
    }
    return names;
}

std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        throw Error("Unable to read the folder " + folder + " (" + std::strerror(errno) + ")");
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

void InstallBranding(const std::string& fetched, const InstallFolders& folders, const std::string& binFolder)
{
    SiteFolders site(folders);
    const std::string bin = AddBackslash(binFolder);
    const std::set<std::string> listed = ManifestNames(site, bin);
    const std::vector<std::string> names = Entries(fetched);
    platform::UniqueFd from(::open(fetched.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from)
        throw Error("Unable to read the folder " + fetched + " (" + std::strerror(errno) + ")");
    // Every file is judged before the first is written.
    for (const auto& name : names) {
        const auto refuse = [&](const char* why) {
            throw Error(Format(Tr("The branding file %s was refused: %s"), {name, Tr(why)}));
        };
        struct stat st {};
        if (::fstatat(from.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            refuse("branding files are plain file names");
        const std::string upper = platform::Utf8Upper(name);
        if (name[0] == '.' || upper == "UPDATES" || upper == "BACKUP")
            refuse("branding files are plain file names");
        if (upper == "VERSION.INI" || listed.count(upper))
            refuse("the name belongs to a file of the installation");
    }
    if (names.empty())
        return;
    const FolderHandle to = site.Open(bin, true);
    for (const auto& name : names)
        SafeCopyAt(from.Get(), name, to, EntryNameNoCase(to->Get(), name), CopyModes::Data, true, fetched + name,
                   bin + name);
}

} // namespace qx::update
