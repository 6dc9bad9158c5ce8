#include "update/site/site_folder.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/folder_index.h"
#include "platform/unicode.h"
#include "update/base/file_steps.h"
#include "update/base/install_texts.h"
#include "update/base/run_context.h"
#include "update/site/tree_owner.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::update {

namespace {

constexpr int kMaxLinks = 40;
constexpr std::size_t kMaxHeld = 256;

} // namespace

void RefuseLink(const std::string& shown)
{
    throw Error(Format(Tr("%s is a link that another user can change; the update does not follow it "
                          "and stops here"),
                       {shown}),
                ErrorKind::LinkRefused);
}

std::string FdPath(int fd)
{
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

namespace {

// A folder whose entries only trusted users can swap: not writable by group
// or others, or sticky (then only an entry's owner can replace it, and every
// entry taken from it is checked for its owner).
bool Steady(const struct stat& st)
{
    return TrustedOwner(st.st_uid) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

platform::UniqueFd FollowLink(int folderFd, const std::string& name, const std::string& shown, int depth);

// Opens an absolute path that a trusted link names: every folder on the way
// must belong to a trusted user and be steady, every link on it trusted too.
platform::UniqueFd OpenTrustedPath(const std::string& path, const std::string& shown, int depth)
{
    std::vector<std::string> parts;
    if (!SplitPath(path, parts))
        RefuseLink(shown);
    platform::UniqueFd fd(::open("/", kFolderFlags));
    if (!fd)
        return fd;
    for (const auto& part : parts) {
        struct stat folder {};
        if (::fstat(fd.Get(), &folder) != 0)
            return {};
        if (!Steady(folder))
            RefuseLink(shown);
        struct stat st {};
        if (::fstatat(fd.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        platform::UniqueFd next = S_ISLNK(st.st_mode)
                                      ? FollowLink(fd.Get(), part, shown, depth + 1)
                                      : platform::UniqueFd(::openat(fd.Get(), part.c_str(), kFolderFlags));
        if (!next)
            return next;
        struct stat entered {};
        if (::fstat(next.Get(), &entered) != 0)
            return {};
        if (!TrustedOwner(entered.st_uid))
            RefuseLink(shown);
        fd = std::move(next);
    }
    return fd;
}

platform::UniqueFd FollowLink(int folderFd, const std::string& name, const std::string& shown, int depth)
{
    if (depth > kMaxLinks) {
        errno = ELOOP;
        return {};
    }
    // The link itself, held: its owner and its text come from this very link,
    // even if the name is swapped meanwhile.
    platform::UniqueFd link(::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link || ::fstat(link.Get(), &st) != 0)
        return {};
    if (!S_ISLNK(st.st_mode))
        return platform::UniqueFd(::openat(folderFd, name.c_str(), kFolderFlags));
    if (!TrustedOwner(st.st_uid))
        RefuseLink(shown);
    char buf[PATH_MAX];
    const ssize_t n = ::readlinkat(link.Get(), "", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string target(buf, static_cast<std::size_t>(n));
    if (target.front() != '/') {
        const std::string base = FdPath(folderFd);
        if (base.empty() || base.front() != '/')
            RefuseLink(shown);
        target = base + "/" + target;
    }
    return OpenTrustedPath(target, shown, depth);
}

long Openat2(int dirFd, const char* path, int flags, std::uint64_t resolve)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

} // namespace

bool TrustedOwner(uid_t uid)
{
    static const uid_t self = ::geteuid();
    return uid == 0 || uid == self;
}

platform::UniqueFd FollowTrustedLink(int folderFd, const std::string& name, const std::string& shown)
{
    return FollowLink(folderFd, name, shown, 0);
}

bool SplitPath(const std::string& path, std::vector<std::string>& parts)
{
    parts.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    return true;
}

std::string EntryNameNoCase(int folderFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return name;
    // Other spellings come from one listing of the folder, kept current for the whole run.
    const std::string other = platform::FindEntryNoCaseAt(folderFd, name);
    return other.empty() ? name : other;
}

platform::UniqueFd OpenBeneath(int baseFd, const std::vector<std::string>& parts, bool create,
                               const std::string& shownBase)
{
    static std::atomic<bool> haveOpenat2{true};
    if (parts.empty())
        return platform::UniqueFd(::openat(baseFd, ".", kFolderFlags));
    if (haveOpenat2) {
        // The common case in one call: every part exists as spelled and no link is on the way.
        std::string relative;
        for (const auto& p : parts)
            relative += (relative.empty() ? "" : "/") + p;
        const long fd = Openat2(baseFd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0)
            return platform::UniqueFd(static_cast<int>(fd));
        if (errno == ENOSYS)
            haveOpenat2 = false;
    }
    // One part at a time: other spellings, missing folders and links.
    platform::UniqueFd fd(::openat(baseFd, ".", kFolderFlags));
    std::string shown = shownBase;
    for (const auto& part : parts) {
        if (!fd)
            return fd;
        std::string name = part;
        platform::UniqueFd next(::openat(fd.Get(), name.c_str(), kFolderFlags));
        if (!next && errno == ENOENT) {
            name = EntryNameNoCase(fd.Get(), part);
            next = platform::UniqueFd(::openat(fd.Get(), name.c_str(), kFolderFlags));
        }
        shown = AddBackslash(shown) + name;
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(fd.Get(), name.c_str(), 0755) == 0)
                FileStep();
            else if (errno != EEXIST)
                return {};
            next = platform::UniqueFd(::openat(fd.Get(), name.c_str(), kFolderFlags));
        }
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            const int err = errno;
            struct stat st {};
            if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                next = FollowTrustedLink(fd.Get(), name, shown);
            else
                errno = err;
        }
        fd = std::move(next);
    }
    return fd;
}

bool FileInUseAt(int folderFd, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    platform::UniqueFd fd(::openat(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY || errno == EBUSY;
    // Another process's lock, of either kind, counts as holding the file.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return true;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    return ::fcntl(fd.Get(), F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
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

FolderHandle SiteFolders::Walk(const std::string& path, bool create, bool mustExist)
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
    if (!r.handle) {
        // Opened once from "/" and held: swapping a folder on the way for a
        // link later changes nothing for this run.
        platform::UniqueFd fd = OpenOwnedTree(r.path, create, command_);
        if (!fd) {
            if (!mustExist)
                return {};
            const int err = errno;
            throw Error((create ? "Unable to create directory: " : "Unable to open the folder ") + path,
                        ErrorKind::FileSystem, err);
        }
        r.handle = std::make_shared<platform::UniqueFd>(std::move(fd));
    }
    const std::vector<std::string> below(parts.begin() + static_cast<long>(depth), parts.end());
    platform::UniqueFd fd = OpenBeneath(r.handle->Get(), below, create, RemoveBackslash(r.path));
    if (!fd) {
        if (!mustExist)
            return {};
        const int err = errno;
        throw Error((create ? "Unable to create directory: " : "Unable to open the folder ") + path,
                    ErrorKind::FileSystem, err);
    }
    FolderHandle handle = std::make_shared<platform::UniqueFd>(std::move(fd));
    if (opened_.size() >= kMaxHeld) // descriptors are few; a caller keeps what it uses
        opened_.clear();
    opened_.emplace(key, handle);
    return handle;
}

FolderHandle SiteFolders::Open(const std::string& path, bool create) { return Walk(path, create, true); }

FolderHandle SiteFolders::Find(const std::string& path) { return Walk(path, false, false); }

FolderHandle SiteFolders::Make(const std::string& path) { return Walk(path, true, false); }

void SiteFolders::Check(const std::string& path)
{
    // The walk stops at the first missing part, after judging every link before it.
    Find(path);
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
