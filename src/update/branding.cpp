/*
 * Installs fetched branding files into the site while leaving alone what belongs to the
 * installation. InstallBranding first loads the names in the saved manifest, then lists the
 * fetched tree with Collect and tests each path in turn: plain file, forbidden folder, reserved
 * name. What passes is copied through a checked folder handle; what fails becomes a text in the
 * returned list and the loop goes on. A source folder that cannot be opened throws instead.
 */
#include "update/branding.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"
#include "platform/unicode.h"
#include "update/base/install_texts.h"
#include "update/manifest.h"
#include "update/site/safe_copy.h"
#include "update/site/site_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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
    // mkdtemp writes the random name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data()))
        throw Error("Unable to create a temporary folder in " + GetTempFolder(), ErrorKind::FileSystem, errno);
    path_ = AddBackslash(pattern);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ec;
    // The error_code overload reports file errors instead of throwing them out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

// The names of the saved manifest, upper-cased, as host names and as installed names.
std::set<std::string> ManifestNames(SiteFolders& site, const std::string& binFolder)
{
    std::set<std::string> names;
    const platform::SharedFolder updates = site.Find(binFolder + "updates/");
    if (!updates)
        return names;
    // O_NOFOLLOW refuses a link in the manifest's place and O_NONBLOCK keeps a FIFO from blocking
    // the open; fstat then checks the very file that was opened.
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
        // The last line counts even without a line end.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const ManifestEntry e = ParseManifestLine(line, index);
        if (!e.name.empty()) {
            // Both names are kept, since a file can be installed under a name other than the
            // host's.
            names.insert(platform::Utf8Upper(e.name));
            names.insert(platform::Utf8Upper(TargetName(e.name)));
        }
        start = end + 1;
    }
    return names;
}

// The files below `folder`, as "/"-separated paths relative to it, sorted;
// anything that is neither a file nor a folder is listed too, to be skipped.
void Collect(const platform::Folder& folder, const std::string& prefix, int depth, std::vector<std::string>& out)
{
    for (const auto& entry : folder.List()) {
        // At depth 8 a folder is no longer entered but listed like a file, so the caller reports
        // it as skipped; this bounds the recursion.
        if (depth < 8 && entry.kind == platform::EntryKind::Folder) {
            if (const platform::Folder sub =
                    folder.Open(std::vector<std::string>{entry.name}, platform::LinkPolicy::NeverFollow))
                Collect(sub, prefix + entry.name + "/", depth + 1, out);
            continue;
        }
        out.push_back(prefix + entry.name);
    }
}

} // namespace

std::vector<std::string> InstallBranding(const std::string& fetched, const InstallFolders& folders,
                                         const std::string& binFolder)
{
    std::vector<std::string> skipped;
    SiteFolders site(folders);
    const std::string bin = AddBackslash(binFolder);
    const std::set<std::string> listed = ManifestNames(site, bin);
    const platform::Folder from = platform::Folder::OpenPath(fetched);
    if (!from)
        throw Error("Unable to read the folder " + fetched + " (" + std::strerror(errno) + ")", ErrorKind::FileSystem,
                    errno);
    std::vector<std::string> paths;
    Collect(from, "", 0, paths);
    for (const auto& path : paths) {
        const auto skip = [&](const char* why) {
            skipped.push_back(Format(Tr("The branding file %s was skipped: %s"), {path, Tr(why)}));
        };
        struct stat st {};
        if (::fstatat(from.Get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            skip("branding files are plain files");
            continue;
        }
        const std::string upper = platform::Utf8Upper(path);
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::string top = upper.substr(0, upper.find('/'));
        bool hidden = path[0] == '.' || path.find("/.") != std::string::npos;
        // Only the first folder counts: "updates/a" and a file named "UPDATES" are refused here,
        // "img/updates/a" is not.
        if (hidden || (top == "UPDATES" && slash != std::string::npos) ||
            (top == "BACKUP" && slash != std::string::npos) || upper == "UPDATES" || upper == "BACKUP") {
            skip("branding files never go among the waiting updates or the backups");
            continue;
        }
        // Manifest names are compared for top-level files only: with "LOGO.BMP" listed, "logo.bmp"
        // is skipped and "img/logo.bmp" goes on.
        if (upper == "VERSION.INI" || (slash == std::string::npos && listed.count(upper))) {
            skip("the name belongs to a file of the installation");
            continue;
        }
        // Through the site's checked folder handles, one folder at a time.
        const std::string folder = bin + path.substr(0, slash == std::string::npos ? 0 : slash + 1);
        // Caught per file, so one that cannot be written leaves the rest to be tried.
        try {
            const platform::SharedFolder to = site.Open(folder, true);
            // NameNoCase gives the spelling already in the folder, so "Logo.bmp" replaces an
            // existing "logo.bmp" instead of landing beside it.
            SafeCopyAt(from.Get(), path, to, to->NameNoCase(name), CopyModes::Data, true, fetched + path,
                       folder + name);
        } catch (const std::exception& e) {
            skipped.push_back(Format(Tr("The branding file %s was skipped: %s"), {path, e.what()}));
        }
    }
    return skipped;
}

} // namespace qx::update
