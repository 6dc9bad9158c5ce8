#include "platform/folder_index.h"

#include "platform/folder.h"

#include "platform/file_io.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>

namespace qx::platform {

namespace {

bool MatchFrom(const std::u32string& p, std::size_t pi, const std::u32string& n, std::size_t ni)
{
    // Iterative glob with single-star backtracking.
    std::size_t star = std::u32string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == U'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == U'*') {
            star = pi++;
            mark = ni;
        } else if (star != std::u32string::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == U'*')
        ++pi;
    return pi == p.size();
}

std::u32string UpperChars(const std::string& text)
{
    std::u32string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        char32_t c = Utf8Next(text, pos);
        if (c == 0xFFFD && pos - start == 1)
            c = 0xDC00 + static_cast<unsigned char>(text[start]); // keep invalid bytes distinct
        out += UpperCodePoint(c);
    }
    return out;
}

// A listing whose folder time is this close to the moment it was read cannot
// prove that a later change would alter that time: FAT keeps two seconds, and
// network file systems take the time from another machine's clock.
constexpr std::int64_t kRacyWindowNs = 3'000'000'000;

std::int64_t Nanoseconds(const struct timespec& t)
{
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Change notification sees only changes made through this machine's kernel.
bool IsNetworkFileSystem(const struct statfs& fs)
{
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969UL:     // NFS
    case 0x517BUL:     // SMB
    case 0xFF534D42UL: // CIFS
    case 0xFE534D42UL: // SMB2
    case 0x65735546UL: // FUSE (sshfs and the like)
    case 0x01021997UL: // 9P
    case 0x00C36400UL: // Ceph
    case 0x5346414FUL: // AFS
    case 0x73757245UL: // Coda
    case 0x7461636FUL: // OCFS2
    case 0x01161970UL: // GFS2
        return true;
    default: return false;
    }
}

struct Listing {
    std::unordered_map<std::string, std::vector<std::string>> byUpper;
    dev_t dev = 0;
    ino_t inode = 0;
    struct timespec mtime {};
    bool notified = false; // kept current by change events
    bool clean = false;    // the folder time proves later changes would show
    int wd = -1;

    void Add(const std::string& name)
    {
        auto& names = byUpper[Utf8Upper(name)];
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    void Remove(const std::string& name)
    {
        const auto it = byUpper.find(Utf8Upper(name));
        if (it == byUpper.end())
            return;
        std::erase(it->second, name);
        if (it->second.empty())
            byUpper.erase(it);
    }
    // The exact spelling when listed, else the first other spelling in name
    // order, so the answer does not depend on the order the folder lists them.
    const std::string* Lookup(const std::string& name, const std::string& upper) const
    {
        const auto it = byUpper.find(upper);
        if (it == byUpper.end() || it->second.empty())
            return nullptr;
        const std::string* first = nullptr;
        for (const auto& n : it->second) {
            if (n == name)
                return &n;
            if (!first || n < *first)
                first = &n;
        }
        return first;
    }
};

constexpr std::size_t kMaxListings = 512;
constexpr std::size_t kMaxResolved = 4096;
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class FolderCache {
public:
    // A spelling of `name` that a listing of the folder that `folderText` last
    // resolved to holds; unconfirmed, the caller checks it on disk.
    bool Candidate(const std::string& folderText, const std::string& name, const std::string& upper,
                   std::string& realFolder, std::string& realName)
    {
        std::lock_guard lock(mutex_);
        const auto r = resolved_.find(folderText);
        const std::string& folder = r == resolved_.end() ? folderText : r->second;
        const auto l = listings_.find(folder.empty() ? std::string(".") : folder);
        if (l == listings_.end())
            return false;
        const std::string* hit = l->second.Lookup(name, upper);
        if (!hit)
            return false;
        realFolder = folder;
        realName = *hit;
        return true;
    }

    void Remember(const std::string& folderText, const std::string& realFolder)
    {
        std::lock_guard lock(mutex_);
        if (resolved_.size() >= kMaxResolved)
            resolved_.clear();
        resolved_.insert_or_assign(folderText, realFolder);
    }

    enum class Answer { Found, Absent, NoFolder, Unknown };

    // Looks `name` up in a listing of `folder` known to be current. Without
    // `mayList`, a folder that has no current listing gives Unknown.
    Answer Query(const std::string& folder, const std::string& name, const std::string& upper, bool mayList,
                 std::string& spelling)
    {
        std::lock_guard lock(mutex_);
        auto it = listings_.find(folder);
        if (!mayList && it == listings_.end())
            return Answer::Unknown;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Answer::NoFolder;
        Drain();
        it = listings_.find(folder);
        if (!Current(it, st)) {
            if (!mayList)
                return Answer::Unknown;
            it = Relist(folder, UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
            if (it == listings_.end())
                return Answer::NoFolder;
        }
        const std::string* hit = it->second.Lookup(name, upper);
        if (!hit)
            return Answer::Absent;
        spelling = *hit;
        return Answer::Found;
    }

    // As Query, for an open folder: its listing is kept under the folder's
    // identity, so it serves every path and handle that leads there. A listed
    // spelling that is gone from the disk makes the listing be read again.
    Answer QueryAt(int folderFd, const std::string& name, const std::string& upper, std::string& spelling)
    {
        std::lock_guard lock(mutex_);
        struct stat st {};
        if (::fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode))
            return Answer::NoFolder;
        const std::string key = IdentityKey(st);
        Drain();
        auto it = listings_.find(key);
        bool fresh = false;
        if (!Current(it, st)) {
            it = Relist(key, UniqueFd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
            if (it == listings_.end())
                return Answer::NoFolder;
            fresh = true;
        }
        for (;;) {
            const std::string* hit = it->second.Lookup(name, upper);
            if (!hit)
                return Answer::Absent;
            struct stat entry {};
            if (::fstatat(folderFd, hit->c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
                spelling = *hit;
                return Answer::Found;
            }
            if (fresh) {
                // Gone since this very reading: forget it and look for another spelling.
                const std::string gone = *hit;
                it->second.Remove(gone);
                continue;
            }
            it = Relist(key, UniqueFd(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
            if (it == listings_.end())
                return Answer::NoFolder;
            fresh = true;
        }
    }

    void SetNotification(bool on)
    {
        std::lock_guard lock(mutex_);
        notifyOn_ = on;
        DropAll();
    }

private:
    using Map = std::unordered_map<std::string, Listing>;

    // A key no path can have: names of folders never hold a NUL.
    static std::string IdentityKey(const struct stat& st)
    {
        return std::string(1, '\0') + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

    bool Current(Map::const_iterator it, const struct stat& st) const
    {
        return it != listings_.end() && it->second.dev == st.st_dev && it->second.inode == st.st_ino &&
               (it->second.notified || (it->second.clean && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
                                        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec));
    }

    // Reads the listing of `folder` from `fd`, a fresh descriptor of it.
    Map::iterator Relist(const std::string& folder, UniqueFd fd)
    {
        Drop(folder);
        if (listings_.size() >= kMaxListings)
            DropAll();
        // The time is taken before the folder's: every change after it then
        // shows in a clean listing's folder time.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        struct stat st {};
        if (!fd || ::fstat(fd.Get(), &st) != 0)
            return listings_.end();
        Listing listing;
        listing.dev = st.st_dev;
        listing.inode = st.st_ino;
        listing.mtime = st.st_mtim;
        listing.clean = Nanoseconds(now) - Nanoseconds(st.st_mtim) >= kRacyWindowNs;
        // The watch comes before the reading, so no change falls between them.
        struct statfs fs {};
        if (notifyOn_ && ::fstatfs(fd.Get(), &fs) == 0 && !IsNetworkFileSystem(fs) && EnsureNotifier()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
            listing.wd = ::inotify_add_watch(notifier_.Get(), self.c_str(), kWatchMask);
            if (listing.wd >= 0) {
                listing.notified = true;
                watched_[listing.wd].push_back(folder);
            }
        }
        DIR* d = ::fdopendir(fd.Get());
        if (!d) {
            ForgetWatch(listing.wd, folder);
            return listings_.end();
        }
        (void)fd.Release(); // closedir closes it now
        std::unique_ptr<DIR, int (*)(DIR*)> dir(d, ::closedir);
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                listing.Add(name);
        }
        return listings_.insert_or_assign(folder, std::move(listing)).first;
    }

    bool EnsureNotifier()
    {
        if (!notifier_ && !notifierFailed_) {
            notifier_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            notifierFailed_ = !notifier_;
        }
        return static_cast<bool>(notifier_);
    }

    // Applies every queued change to the listings it concerns.
    void Drain()
    {
        if (!notifier_)
            return;
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = ::read(notifier_.Get(), buf, sizeof buf);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno != EAGAIN)
                    DropAll(); // events may be lost: nothing listed can be trusted
                return;
            }
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) {
                    DropAll();
                    return;
                }
                Apply(*ev);
            }
        }
    }

    void Apply(const inotify_event& ev)
    {
        const auto w = watched_.find(ev.wd);
        if (w == watched_.end())
            return;
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
            const std::vector<std::string> folders = w->second;
            for (const auto& folder : folders)
                Drop(folder);
            return;
        }
        const std::string name = ev.len ? std::string(ev.name) : std::string();
        if (name.empty())
            return;
        for (const auto& folder : w->second) {
            const auto l = listings_.find(folder);
            if (l == listings_.end())
                continue;
            if (ev.mask & (IN_CREATE | IN_MOVED_TO))
                l->second.Add(name);
            else if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
                l->second.Remove(name);
        }
    }

    void ForgetWatch(int wd, const std::string& folder)
    {
        if (wd < 0)
            return;
        const auto w = watched_.find(wd);
        if (w == watched_.end())
            return;
        std::erase(w->second, folder);
        if (w->second.empty()) {
            ::inotify_rm_watch(notifier_.Get(), wd);
            watched_.erase(w);
        }
    }

    void Drop(const std::string& folder)
    {
        const auto it = listings_.find(folder);
        if (it == listings_.end())
            return;
        ForgetWatch(it->second.wd, folder);
        listings_.erase(it);
    }

    void DropAll()
    {
        listings_.clear();
        watched_.clear();
        notifier_.Reset(); // closing it removes every watch
    }

    std::mutex mutex_;
    Map listings_;
    std::unordered_map<int, std::vector<std::string>> watched_;
    std::unordered_map<std::string, std::string> resolved_; // folder text -> its real spelling
    UniqueFd notifier_;
    bool notifyOn_ = true;
    bool notifierFailed_ = false;
};

FolderCache& Cache()
{
    static FolderCache cache;
    return cache;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool IsSpecialName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

} // namespace

bool WildcardMatch(const std::string& pattern, const std::string& name)
{
    if (pattern == "*.*" || pattern == "*")
        return true;
    return MatchFrom(UpperChars(pattern), 0, UpperChars(name), 0);
}

std::string FolderKey(const std::string& folder)
{
    std::string key = folder.empty() ? std::string(".") : folder;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

std::string ResolvePath(const std::string& path)
{
    using Answer = FolderCache::Answer;
    if (path.empty())
        return path;
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    if (end < path.size()) // "bin/" is "Bin/"
        return end == 1 && path[0] == '/' ? std::string("/") : ResolvePath(path.substr(0, end)) + "/";
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string()
                               : slash == 0               ? std::string("/")
                                                          : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (IsSpecialName(name))
        return folder.empty() ? name : Join(ResolvePath(folder), name);

    auto& cache = Cache();
    const std::string upper = Utf8Upper(name);
    // A spelling listed before and still on disk: any existing spelling is a right answer.
    std::string realFolder, spelling;
    if (cache.Candidate(folder, name, upper, realFolder, spelling)) {
        std::string candidate = Join(realFolder, spelling);
        if (Exists(candidate))
            return candidate;
    }
    const std::string key = FolderKey(folder);
    switch (cache.Query(key, name, upper, false, spelling)) {
    case Answer::Found: return Join(folder, spelling);
    case Answer::Absent: return path;
    default: break;
    }
    if (Exists(path))
        return path;
    switch (cache.Query(key, name, upper, true, spelling)) {
    case Answer::Found: return Join(folder, spelling);
    case Answer::Absent: return path;
    default: break;
    }
    // The folder does not exist under this spelling.
    if (folder.empty() || folder == "/")
        return path;
    realFolder = ResolvePath(folder);
    if (realFolder == folder)
        return path; // the rest does not exist: keep the caller's text
    if (cache.Query(FolderKey(realFolder), name, upper, true, spelling) != Answer::Found)
        return Join(realFolder, name);
    cache.Remember(folder, realFolder);
    return Join(realFolder, spelling);
}

std::string Folder::FindNoCase(const std::string& name) const
{
    if (IsSpecialName(name) || name.find('/') != std::string::npos || !*this)
        return {};
    struct stat st {};
    if (::fstatat(Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return name;
    // Other spellings come from one listing of the folder, kept current, not a reading per name.
    std::string spelling;
    Cache().QueryAt(Get(), name, Utf8Upper(name), spelling);
    return spelling;
}

void UseChangeNotification(bool on) { Cache().SetNotification(on); }

} // namespace qx::platform
