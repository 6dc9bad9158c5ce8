#include "update/site/site_folder.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/unicode.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"
#include "update/base/run_context.h"
#include "update/site/tree_owner.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::update {

namespace {

constexpr std::size_t kMaxHeld = 256;

} // namespace

void RefuseLink(const std::string& shown)
{
    throw Error(Format(Tr("%s is a link that another user can change; the update does not follow it "
                          "and stops here"),
                       {shown}),
                ErrorKind::LinkRefused);
}

platform::Folder OpenTrusted(const platform::Folder& base, const std::vector<std::string>& parts, bool create,
                             const std::string& shown)
{
    try {
        // Folders made here are not flushed one by one: the run's flushes of the file system cover them.
        return base.Open(parts, platform::LinkPolicy::Trusted, create, {}, shown, false);
    } catch (const platform::LinkRefused& e) {
        RefuseLink(e.Link());
    }
}

bool FileInUseAt(int folderFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    platform::UniqueFd fd(::openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY || errno == EBUSY;
    return platform::LockedByAnother(fd.Get());
}

void SplitFolder(const std::string& path, std::string& folder, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

SiteFolders::SiteFolders(const InstallFolders& folders, std::string command) : command_(std::move(command))
{
    const struct {
        const std::string& path;
        const char* prefix;
        const char* base;
    } places[] = {{folders.root, "", "ROOT"},
                  {folders.common, "COMMON/", "COMMON"},
                  {folders.windows, "WINDOWS/", "WINDOWS"},
                  {folders.system, "SYSTEM/", "SYSTEM"}};
    for (const auto& p : places) {
        Root root;
        if (p.path.empty() || p.path.front() != '/' || !SplitPath(p.path, root.parts))
            continue;
        root.path = AddBackslash(p.path);
        for (const auto& part : root.parts)
            root.upperParts.push_back(platform::Utf8Upper(part));
        root.prefix = p.prefix;
        root.base = p.base;
        roots_.push_back(std::move(root));
    }
}

const SiteFolders::Root* SiteFolders::RootOf(const std::vector<std::string>& parts, std::size_t& depth) const
{
    // The deepest folder that holds the path: the site root lies below the
    // Windows folder's default, the installation root.
    const Root* best = nullptr;
    for (const auto& root : roots_) {
        if (root.parts.size() > parts.size() || (best && root.parts.size() <= best->parts.size()))
            continue;
        // Folder names match without regard to case, as everywhere in an installation.
        bool same = true;
        for (std::size_t i = 0; same && i < root.parts.size(); ++i)
            same = parts[i] == root.parts[i] || platform::Utf8Upper(parts[i]) == root.upperParts[i];
        if (same)
            best = &root;
    }
    depth = best ? best->parts.size() : 0;
    return best;
}

platform::SharedFolder SiteFolders::Walk(const std::string& path, bool create, bool mustExist)
{
    const std::string key = AddBackslash(path);
    if (const auto it = opened_.find(key); it != opened_.end())
        return it->second;
    std::vector<std::string> parts;
    std::size_t depth = 0;
    Root* root = !path.empty() && path.front() == '/' && SplitPath(path, parts) ? RootOf(parts, depth) : nullptr;
    if (!root)
        throw Error(Format(Tr("%s would be written outside the installation's folders"), {path}), ErrorKind::Refused);
    Root& r = *root;
    const auto missing = [&]() -> platform::SharedFolder {
        if (!mustExist)
            return {};
        const int err = errno;
        throw Error((create ? "Unable to create directory: " : "Unable to open the folder ") + path,
                    ErrorKind::FileSystem, err);
    };
    if (!r.handle) {
        // Opened once from "/" and held: swapping a folder on the way for a
        // link later changes nothing for this run.
        platform::UniqueFd fd = OpenOwnedTree(r.path, create, command_);
        if (!fd)
            return missing();
        r.handle = std::make_shared<platform::Folder>(std::move(fd));
    }
    const std::vector<std::string> below(parts.begin() + static_cast<long>(depth), parts.end());
    platform::Folder fd = OpenTrusted(*r.handle, below, create, RemoveBackslash(r.path));
    if (!fd)
        return missing();
    platform::SharedFolder handle = std::make_shared<platform::Folder>(std::move(fd));
    if (opened_.size() >= kMaxHeld) // descriptors are few; a caller keeps what it uses
        opened_.clear();
    opened_.emplace(key, handle);
    return handle;
}

platform::SharedFolder SiteFolders::Open(const std::string& path, bool create) { return Walk(path, create, true); }

platform::SharedFolder SiteFolders::Find(const std::string& path) { return Walk(path, false, false); }

platform::SharedFolder SiteFolders::Make(const std::string& path) { return Walk(path, true, false); }

void SiteFolders::Check(const std::string& path)
{
    // The walk stops at the first missing part, after judging every link before it.
    Find(path);
}

SitePlace SiteFolders::Classify(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t depth = 0;
    const Root* root = !path.empty() && path.front() == '/' && SplitPath(path, parts) ? RootOf(parts, depth) : nullptr;
    if (!root)
        return SitePlace::Outside;
    // ".." right after a link would climb from where the link leads: never taken.
    std::string raw;
    for (std::size_t start = 1; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        struct stat st {};
        if (part == ".." && !raw.empty() && ::lstat(raw.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return SitePlace::Outside;
        raw += "/" + part;
        start = end + 1;
    }
    // The deepest folder that exists: what is missing below it is made there.
    platform::SharedFolder reached;
    std::size_t end = parts.size();
    try {
        for (; end >= depth && !reached; --end) {
            std::string prefix;
            for (std::size_t i = 0; i < end; ++i)
                prefix += "/" + parts[i];
            reached = Find(prefix.empty() ? std::string("/") : prefix);
            if (end == 0)
                break;
        }
    } catch (const Error& e) {
        if (e.Kind() == ErrorKind::LinkRefused)
            throw;
        return SitePlace::Outside; // the installation folder itself cannot be opened
    }
    const auto placeOf = [](const std::string& prefix) {
        return prefix == "COMMON/"    ? SitePlace::Common
               : prefix == "WINDOWS/" ? SitePlace::Windows
               : prefix == "SYSTEM/"  ? SitePlace::System
                                      : SitePlace::Root;
    };
    if (!reached)
        return placeOf(root->prefix); // nothing exists yet: it is made below its folder
    for (auto& r : roots_)
        if (!r.handle) {
            try {
                Find(r.path); // opens its handle when it exists
            } catch (const Error&) {
                // a folder that cannot be opened holds nothing
            }
        }
    // The innermost installation folder that holds where the walk arrived.
    const Root* holder = nullptr;
    for (const auto& r : roots_)
        if (r.handle && r.handle->Holds(*reached) && (!holder || holder->handle->Holds(*r.handle)))
            holder = &r;
    return holder ? placeOf(holder->prefix) : SitePlace::Outside;
}

std::string SiteFolders::Relative(const std::string& path) const
{
    std::vector<std::string> parts;
    std::size_t depth = 0;
    const Root* root = !path.empty() && path.front() == '/' && SplitPath(path, parts) ? RootOf(parts, depth) : nullptr;
    if (!root)
        return {};
    std::string relative = root->prefix;
    for (std::size_t i = depth; i < parts.size(); ++i)
        relative += parts[i] + "/";
    return relative;
}

std::string SiteFolders::Place(const std::string& path) const
{
    std::vector<std::string> parts;
    std::size_t depth = 0;
    const Root* root = !path.empty() && path.front() == '/' && SplitPath(path, parts) ? RootOf(parts, depth) : nullptr;
    if (!root || depth >= parts.size())
        return {};
    std::string place = root->base;
    for (std::size_t i = depth; i < parts.size(); ++i)
        place += "/" + parts[i];
    return place;
}

SiteFolders& SiteOf(RunContext& ctx)
{
    if (!ctx.siteFolders)
        ctx.siteFolders = std::make_shared<SiteFolders>(ctx.inputs.folders, ctx.inputs.command);
    return *ctx.siteFolders;
}

} // namespace qx::update
