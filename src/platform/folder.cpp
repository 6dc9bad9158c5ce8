/*
 * Works on files and folders relative to open folder descriptors, so that a path swapped during
 * the work cannot redirect a later step. Opening a folder tries one openat2 call first and then
 * walks part by part, where other spellings, missing folders and links are handled; a link is
 * followed only under the trusted policy, with owners checked along its whole target. Durable
 * writes go through `Staged`: hidden file, content, mode and times, sync, rename, then a sync of
 * the folder. The unsynced variants write in place instead. Most operations return 0 or an errno
 * value, opening returns an invalid object with errno set, and a refused link is thrown.
 */
#include "platform/folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::platform {

namespace {

// A folder reached by name: as a folder, never through a link.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Limits how deeply links may lead to further links, so a circle of links ends with ELOOP instead
// of endless recursion.
constexpr int kMaxLinks = 40;

// Called by FolderStep when set; null means that no one listens.
std::atomic<void (*)() noexcept> gStepHook{nullptr};

// A folder whose entries only trusted users can swap: not writable by group
// or others, or sticky (then only an entry's owner can replace it, and every
// entry taken from it is checked for its owner).
bool Steady(const struct stat& st)
{
    // With a trusted owner, mode 0755 passes, 0775 fails because the group may swap entries, and
    // 01777 (as on /tmp) passes through its sticky bit.
    return TrustedOwner(st.st_uid) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

UniqueFd FollowLink(int folderFd, const std::string& name, const std::string& shown, int depth);

// Opens an absolute path that a trusted link names: every folder on the way
// must belong to a trusted user and be steady, every link on it trusted too.
UniqueFd OpenTrustedPath(const std::string& path, const std::string& shown, int depth)
{
    // ".." is resolved in the text here, before anything is opened, so the walk below only goes
    // downwards from "/".
    std::vector<std::string> parts;
    if (!SplitPath(path, parts))
        throw LinkRefused(shown);
    UniqueFd fd(::open("/", kFolderFlags));
    if (!fd)
        return fd;
    for (const auto& part : parts) {
        struct stat folder {};
        if (::fstat(fd.Get(), &folder) != 0)
            return {};
        // Checked before a name is looked up in the folder: if others could swap its entries, what
        // is found there would prove nothing.
        if (!Steady(folder))
            throw LinkRefused(shown);
        struct stat st {};
        if (::fstatat(fd.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        // The name may change after fstatat. A link put there meanwhile makes openat fail because
        // of O_NOFOLLOW, and FollowLink looks again at what it holds.
        UniqueFd next = S_ISLNK(st.st_mode) ? FollowLink(fd.Get(), part, shown, depth + 1)
                                            : UniqueFd(::openat(fd.Get(), part.c_str(), kFolderFlags));
        if (!next)
            return next;
        struct stat entered {};
        if (::fstat(next.Get(), &entered) != 0)
            return {};
        // In a sticky folder other users may still create entries, so the owner of what was really
        // opened decides, not that of the name seen before.
        if (!TrustedOwner(entered.st_uid))
            throw LinkRefused(shown);
        fd = std::move(next);
    }
    return fd;
}

UniqueFd FollowLink(int folderFd, const std::string& name, const std::string& shown, int depth)
{
    // `depth` starts at 0 and grows by one for each link met inside another link's target; links
    // that follow one another in the same path share one depth.
    if (depth > kMaxLinks) {
        errno = ELOOP;
        return {};
    }
    // The link itself, held: its owner and its text come from this very link,
    // even if the name is swapped meanwhile.
    UniqueFd link(::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!link || ::fstat(link.Get(), &st) != 0)
        return {};
    // The name stopped being a link since the caller looked, so it is opened as an ordinary
    // folder, still without following links.
    if (!S_ISLNK(st.st_mode))
        return UniqueFd(::openat(folderFd, name.c_str(), kFolderFlags));
    if (!TrustedOwner(st.st_uid))
        throw LinkRefused(shown);
    char buf[PATH_MAX];
    // The empty path makes readlinkat read the link held by the descriptor, not whatever bears its
    // name now.
    const ssize_t n = ::readlinkat(link.Get(), "", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string target(buf, static_cast<std::size_t>(n));
    // A relative target counts from the folder that holds the link. With the link in /srv/site and
    // the target "../data", the text becomes "/srv/site/../data", which SplitPath turns into srv,
    // data. The joined path is then walked from "/" and checked like an absolute one.
    if (target.front() != '/') {
        const std::string base = DescriptorPath(folderFd);
        if (base.empty() || base.front() != '/')
            throw LinkRefused(shown);
        target = base + "/" + target;
    }
    return OpenTrustedPath(target, shown, depth);
}

// Called by number through syscall, so no library wrapper is needed. The size tells the kernel
// which form of the structure it gets; failure is -1 with errno set, ENOSYS where the kernel lacks
// the call.
long Openat2(int dirFd, const char* path, int flags, std::uint64_t resolve)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

// The modes come from calls that do not follow links, so a link counts as Other, like a device or
// FIFO.
EntryKind KindFromMode(mode_t mode)
{
    return S_ISREG(mode) ? EntryKind::File : S_ISDIR(mode) ? EntryKind::Folder : EntryKind::Other;
}

// Content for a name, invisible until it is renamed over that name. Its lock
// is held while it waits under its hidden name, so a cleaner never takes a
// live one for a crash's leftover.
class Staged {
public:
    // Keeps only a reference: the folder must outlive this object.
    explicit Staged(const Folder& folder) : folder_(folder) {}
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    ~Staged()
    {
        // `temp_` is empty unless Open succeeded and Commit has not, so this removes an abandoned
        // file but leaves a committed one alone.
        fd_.Reset();
        if (!temp_.empty())
            ::unlinkat(folder_.Get(), temp_.c_str(), 0);
    }

    // Returns 0 or an errno value. Mode 0600 keeps the content private until the caller sets the
    // final mode. A taken name leads to another try, up to 16, since StagingName counts on with
    // each call.
    int Open(const std::string& name)
    {
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string temp = StagingName(name);
            fd_ = UniqueFd(
                ::openat(folder_.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd_) {
                ::flock(fd_.Get(), LOCK_EX | LOCK_NB);
                temp_ = temp;
                FolderStep();
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }
    int Fd() const { return fd_.Get(); }

    // Syncs the content and puts it under `name`.
    int Commit(const std::string& name, bool replace)
    {
        // Sync and close come before the rename so that their errors show up while the old file is
        // still in place. On an error `temp_` stays set and the destructor cleans up.
        if (::fsync(fd_.Get()) != 0)
            return errno;
        FolderStep();
        if (!fd_.Close())
            return errno;
        if (const int err = folder_.Rename(temp_, folder_, name, replace); err != 0)
            return err;
        // The hidden name is gone now; clearing it tells the destructor that nothing is left to
        // remove.
        temp_.clear();
        return 0;
    }

private:
    const Folder& folder_;
    UniqueFd fd_;
    std::string temp_;
};

} // namespace

bool TrustedOwner(uid_t uid)
{
    // Read once, at the first call: a later change of the effective user is not seen here, so the
    // process must have its final user by then.
    static const uid_t self = ::geteuid();
    return uid == 0 || uid == self;
}

bool PlainlyOurs(const struct stat& st)
{
    // A link count of 1 rules out a second name for the same file elsewhere. 022 are the write
    // bits of group and others: 0644 passes, 0664 does not.
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

// Splits by text alone, without looking at the disk: "/a/./b//../c" gives a, c. Empty parts and
// "." drop out, ".." removes the part before it, and a ".." with nothing left to remove gives
// false. Use SplitRelative where such parts must be refused.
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

// Asks the kernel where the open folder or file is now, which also holds after a rename; empty
// text on failure.
std::string DescriptorPath(int fd)
{
    char buf[PATH_MAX];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Marks a point between two steps of a file operation. The hook may change errno, so callers read
// errno before they come here.
void FolderStep() noexcept
{
    if (auto* hook = gStepHook.load(std::memory_order_relaxed))
        hook();
}

void SetFolderStepHook(void (*hook)() noexcept) { gStepHook.store(hook); }

std::string StagingName(const std::string& name)
{
    static std::atomic<unsigned> counter{0};
    // The process number separates running processes and the counter separates calls: "a.txt" in
    // process 812 gives ".a.txt.812-0.tmp", then ".a.txt.812-1.tmp" if no other call comes
    // between.
    return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

// Stricter than SplitPath: "" gives no names and means the folder itself, "a/b" and "a/b/" give a,
// b, while "/a", "a//b", "./a" and "a/../b" are refused. On false, `names` may hold the parts read
// so far.
bool SplitRelative(const std::string& relative, std::vector<std::string>& names)
{
    names.clear();
    if (relative.empty())
        return true;
    if (relative.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        if (name.empty()) {
            if (end == relative.size() && !names.empty())
                break; // a trailing "/"
            return false;
        }
        if (name == "." || name == "..")
            return false;
        names.push_back(name);
        start = end + 1;
    }
    return true;
}

SharedFolder OpenShared(const SharedFolder& base, const std::string& relative, LinkPolicy policy, bool create,
                        const std::function<void(const std::string&)>& beforeMake, bool syncMade)
{
    if (!base) {
        errno = EINVAL;
        return {};
    }
    return Share(base->Open(relative, policy, create, beforeMake, {}, syncMade));
}

// An invalid folder becomes a null pointer, so testing the pointer is enough for the holder.
SharedFolder Share(Folder folder)
{
    if (!folder)
        return {};
    return std::make_shared<Folder>(std::move(folder));
}

Folder Folder::OpenPath(const std::string& path)
{
    // The starting point is opened by its full name and, unlike the folders below it, through
    // links if there are any; an empty path means the current folder.
    return Folder(UniqueFd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

Folder Folder::Open(const std::string& relative, LinkPolicy policy, bool create,
                    const std::function<void(const std::string&)>& beforeMake, const std::string& shown,
                    bool syncMade) const
{
    std::vector<std::string> parts;
    if (!SplitRelative(relative, parts)) {
        errno = EINVAL;
        return {};
    }
    return Open(parts, policy, create, beforeMake, shown, syncMade);
}

Folder Folder::Open(const std::vector<std::string>& parts, LinkPolicy policy, bool create,
                    const std::function<void(const std::string&)>& beforeMake, const std::string& shown,
                    bool syncMade) const
{
    // Shared by the whole process: after one ENOSYS the fast call is not tried again.
    static std::atomic<bool> haveOpenat2{true};
    if (!fd_) {
        errno = EBADF;
        return {};
    }
    // Checked here too, since callers may pass parts that did not come from SplitRelative; a ".."
    // or a "/" inside a part would lead out of the one-name-at-a-time walk.
    for (const auto& part : parts)
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
            errno = EINVAL;
            return {};
        }
    // Opening "." yields a descriptor of its own, which the result can close without touching this
    // folder's.
    if (parts.empty())
        return Folder(UniqueFd(::openat(Get(), ".", kFolderFlags)));
    if (haveOpenat2) {
        // The common case in one call: every part exists as spelled and no link is on the way.
        std::string relative;
        for (const auto& p : parts)
            relative += (relative.empty() ? "" : "/") + p;
        const long fd = Openat2(Get(), relative.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
        if (fd >= 0)
            return Folder(UniqueFd(static_cast<int>(fd)));
        // Other errors only mean that the simple case does not apply; the walk below finds the
        // reason and sets the final errno.
        if (errno == ENOSYS)
            haveOpenat2 = false;
    }
    // One part at a time: other spellings, missing folders and links.
    Folder current(UniqueFd(::openat(Get(), ".", kFolderFlags)));
    std::string shownPath = shown.empty() ? DescriptorPath(Get()) : shown;
    std::string walked;
    for (const auto& part : parts) {
        if (!current)
            return current;
        std::string name = part;
        UniqueFd next(::openat(current.Get(), name.c_str(), kFolderFlags));
        if (!next && errno == ENOENT) {
            // The exact spelling is tried first. If "Images" is missing but "images" exists, the
            // walk goes on with "images" instead of making a second folder beside it.
            const std::string other = current.FindNoCase(part);
            if (!other.empty()) {
                name = other;
                next = UniqueFd(::openat(current.Get(), name.c_str(), kFolderFlags));
            } else {
                // The search may have changed errno, and the test for `create` below relies on
                // ENOENT.
                errno = ENOENT;
            }
        }
        shownPath += "/" + name;
        if (!next && errno == ENOENT && create) {
            // Called before the folder exists, with its path relative to the start: when "a/b" is
            // there and "c" is missing, it gets "a/b/c".
            if (beforeMake)
                beforeMake(walked + name);
            if (::mkdirat(current.Get(), name.c_str(), 0755) == 0) {
                FolderStep();
                if (syncMade)
                    current.Sync();
            } else if (errno != EEXIST) {
                // EEXIST means that someone else made the name in between; the openat that follows
                // decides whether it can be used.
                return {};
            }
            next = UniqueFd(::openat(current.Get(), name.c_str(), kFolderFlags));
        }
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            const int err = errno;
            struct stat st {};
            // With O_DIRECTORY and O_NOFOLLOW together, a link can fail with the same ENOTDIR as a
            // plain file, so the entry itself is looked at.
            const bool link =
                ::fstatat(current.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            if (link && policy == LinkPolicy::Trusted)
                next = FollowLink(current.Get(), name, shownPath, 0);
            else
                errno = link || policy == LinkPolicy::NeverFollow ? ELOOP : err;
        }
        if (!next)
            return {};
        walked += name + "/";
        current = Folder(std::move(next));
    }
    return current;
}

// Climbs from `inner` through ".." and compares device and inode, so spelling and links in paths
// play no part. A folder holds itself, as the first comparison is with `inner`. Any failure on the
// way gives false.
bool Folder::Holds(const Folder& inner) const
{
    struct stat self {};
    if (!*this || !inner || ::fstat(Get(), &self) != 0)
        return false;
    UniqueFd current(::openat(inner.Get(), ".", kFolderFlags));
    for (int depth = 0; current && depth < 4096; ++depth) {
        struct stat st {};
        if (::fstat(current.Get(), &st) != 0)
            return false;
        if (st.st_dev == self.st_dev && st.st_ino == self.st_ino)
            return true;
        UniqueFd parent(::openat(current.Get(), "..", kFolderFlags));
        // At "/" the parent is the folder itself, which ends the climb.
        struct stat up {};
        if (!parent || ::fstat(parent.Get(), &up) != 0 || (up.st_dev == st.st_dev && up.st_ino == st.st_ino))
            return false; // reached "/"
        current = std::move(parent);
    }
    return false;
}

std::vector<Folder::Entry> Folder::List(std::size_t most) const
{
    std::vector<Entry> entries;
    // A new open rather than dup: duplicates share one read position, so a second listing would
    // start where the first had stopped.
    UniqueFd dup(::openat(Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dup)
        return entries;
    DIR* d = ::fdopendir(dup.Get());
    if (!d)
        return entries;
    (void)dup.Release(); // closedir closes it now
    std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
    while (entries.size() < most) {
        const dirent* e = ::readdir(dir.get());
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        EntryKind kind = e->d_type == DT_REG   ? EntryKind::File
                         : e->d_type == DT_DIR ? EntryKind::Folder
                                               : EntryKind::Other;
        // Some file systems do not report the type with the name, which costs an extra look. An
        // entry that has vanished by then is left out.
        if (e->d_type == DT_UNKNOWN)
            kind = KindOf(name);
        if (kind != EntryKind::Missing)
            entries.push_back({name, kind});
    }
    // `most` has already cut the list in the order the file system gave, so a shortened list is
    // sorted but need not hold the first names.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

std::vector<std::string> Folder::Names() const
{
    std::vector<std::string> names;
    for (auto& e : List())
        names.push_back(std::move(e.name));
    return names;
}

// Gives back `name` itself when nothing matches, so the result can be used to create the entry as
// well as to find it.
std::string Folder::NameNoCase(const std::string& name) const
{
    const std::string found = FindNoCase(name);
    return found.empty() ? name : found;
}

EntryKind Folder::KindOf(const std::string& name, struct stat* out) const
{
    struct stat st {};
    // Any failure counts as Missing, not only ENOENT, and `out` is then left untouched.
    if (::fstatat(Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return EntryKind::Missing;
    if (out)
        *out = st;
    return KindFromMode(st.st_mode);
}

int Folder::MakeFolder(const std::string& name, bool sync) const
{
    if (::mkdirat(Get(), name.c_str(), 0755) != 0) {
        // A folder that is already there is a success; a file or link under that name is not.
        if (errno == EEXIST && KindOf(name) == EntryKind::Folder)
            return 0;
        return errno;
    }
    FolderStep();
    if (sync)
        Sync();
    return 0;
}

int Folder::RemoveFile(const std::string& name, bool sync) const
{
    if (::unlinkat(Get(), name.c_str(), 0) != 0)
        return errno == ENOENT ? 0 : errno;
    FolderStep();
    if (sync)
        Sync();
    return 0;
}

int Folder::RemoveFolder(const std::string& name, bool sync) const
{
    if (::unlinkat(Get(), name.c_str(), AT_REMOVEDIR) != 0)
        return errno == ENOENT ? 0 : errno == EEXIST ? ENOTEMPTY : errno;
    FolderStep();
    if (sync)
        Sync();
    return 0;
}

int Folder::Rename(const std::string& from, const Folder& to, const std::string& toName, bool replace) const
{
    if (replace) {
        if (::renameat(Get(), from.c_str(), to.Get(), toName.c_str()) != 0)
            return errno;
    } else if (::renameat2(Get(), from.c_str(), to.Get(), toName.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // File systems without RENAME_NOREPLACE: a hard link never replaces either.
        if (::linkat(Get(), from.c_str(), to.Get(), toName.c_str(), 0) != 0)
            return errno;
        ::unlinkat(Get(), from.c_str(), 0);
    }
    FolderStep();
    return 0;
}

UniqueFd Folder::OpenRegular(const std::string& name, struct stat& st) const
{
    // O_NOFOLLOW makes a link fail, and O_NONBLOCK keeps a FIFO from hanging the open. `st` is
    // taken from the descriptor, so it describes the very file that is read afterwards.
    UniqueFd fd(::openat(Get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.Get(), &st) != 0)
        return {};
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return {};
    }
    return fd;
}

bool Folder::ReadWhole(const std::string& name, std::string& out) const
{
    struct stat st {};
    const UniqueFd fd = OpenRegular(name, st);
    if (!fd)
        return false;
    // Cleared only after the open succeeded: a missing file leaves `out` as it was, while a read
    // error leaves the part read so far.
    out.clear();
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

int Folder::ReplaceWhole(const std::string& name, const std::string& data, mode_t mode, const timespec* times) const
{
    Staged out(*this);
    if (const int err = out.Open(name); err != 0)
        return err;
    if (!WriteAll(out.Fd(), data.data(), data.size()))
        return errno;
    FolderStep();
    // Mode and times come after the content, since writing would set a new modification time. An
    // early return takes errno first and then lets the destructor of `out` remove the staged file.
    if (::fchmod(out.Fd(), mode) != 0 || (times && ::futimens(out.Fd(), times) != 0))
        return errno;
    if (const int err = out.Commit(name, true); err != 0)
        return err;
    Sync();
    return 0;
}

// Copies from the current position of `in` to the end and then gives `out` the mode and times in
// `st`. It neither syncs nor closes; both descriptors stay the caller's.
int CopyContent(int in, int out, const struct stat& st)
{
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        if (!WriteAll(out, buffer, static_cast<std::size_t>(n)))
            return errno;
    }
    FolderStep();
    const timespec stamps[2] = {st.st_atim, st.st_mtim};
    // Drops set-user-ID and set-group-ID, so 06755 becomes 0755: the copy may have another owner
    // than the source, and the bits would then grant that owner's rights.
    if (::fchmod(out, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0 ||
        ::futimens(out, stamps) != 0)
        return errno;
    return 0;
}

int Folder::CopyFile(const std::string& name, const Folder& to, const std::string& toName, bool replace) const
{
    struct stat st {};
    const UniqueFd in = OpenRegular(name, st);
    if (!in)
        return errno;
    // The source is open before anything is staged, so a missing source leaves no trace in `to`.
    // Without `replace`, an existing target makes Commit fail and the staged copy is removed.
    Staged out(to);
    if (const int err = out.Open(toName); err != 0)
        return err;
    if (const int err = CopyContent(in.Get(), out.Fd(), st); err != 0)
        return err;
    if (const int err = out.Commit(toName, replace); err != 0)
        return err;
    to.Sync();
    return 0;
}

namespace {

// `name` in `folder` made or truncated for writing, never through a link nor
// into anything but a regular file.
UniqueFd OpenForOverwrite(const Folder& folder, const std::string& name, mode_t mode)
{
    // O_TRUNC empties an existing file at once, so the old content is gone even if a later write
    // fails. `mode` counts only for a new file and passes through the umask.
    UniqueFd out(
        ::openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    struct stat st {};
    if (!out || ::fstat(out.Get(), &st) != 0)
        return {};
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return {};
    }
    return out;
}

} // namespace

// Writes straight to the final name without a staged file or sync, so a crash can leave a partial
// copy. The file is created with 0600 and gets the source's mode at the end.
int Folder::CopyUnsynced(const std::string& name, const Folder& to, const std::string& toName) const
{
    struct stat st {};
    const UniqueFd in = OpenRegular(name, st);
    if (!in)
        return errno;
    const UniqueFd out = OpenForOverwrite(to, toName, 0600);
    if (!out)
        return errno;
    return CopyContent(in.Get(), out.Get(), st);
}

int Folder::WriteUnsynced(const std::string& name, const std::string& data, mode_t mode) const
{
    const UniqueFd out = OpenForOverwrite(*this, name, mode);
    if (!out)
        return errno;
    // fchmod is needed although `mode` was given at the open: an existing file kept its old bits,
    // and a new one lost those in the umask.
    if (!WriteAll(out.Get(), data.data(), data.size()) || ::fchmod(out.Get(), mode) != 0)
        return errno;
    FolderStep();
    return 0;
}

int Folder::AppendLine(const std::string& name, const std::string& line, const std::string& unfinished) const
{
    // Reading is needed for the look at the last byte, and O_APPEND puts each write at the end of
    // the file as it is then.
    UniqueFd fd(::openat(Get(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd)
        return errno;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    std::string text = line + "\n";
    if (st.st_size > 0) {
        char last = '\n';
        // A last byte other than a newline means that an earlier append was cut short. With "step
        // 3 do" at the end and " [cut]" as `unfinished`, appending "step 4" yields "step 3 do
        // [cut]" and "step 4" on lines of their own.
        if (::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            text.insert(0, unfinished + "\n");
    }
    if (!WriteAll(fd.Get(), text.data(), text.size()))
        return errno;
    if (::fdatasync(fd.Get()) != 0)
        return errno;
    FolderStep();
    // The file was empty and may just have been created, so its name must reach the disk too; for
    // later lines fdatasync is enough.
    if (st.st_size == 0)
        Sync();
    return 0;
}

int Folder::Sync() const
{
    // Saved before FolderStep, whose hook may change errno.
    const int err = ::fsync(Get()) == 0 ? 0 : errno;
    FolderStep();
    return err;
}

} // namespace qx::platform
