#include "platform/folder_index.h"

#include "platform/unicode.h"

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>

namespace qx::platform {

std::vector<FolderEntry> ReadFolder(const std::string& folder)
{
    std::vector<FolderEntry> entries;
    const std::string dir = folder.empty() ? "." : folder;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d)
        return entries;
    const int dfd = ::dirfd(d.get());
    while (const dirent* e = ::readdir(d.get())) {
        FolderEntry entry{e->d_name, EntryKind::Other, e->d_name[0] == '.'};
        unsigned char type = e->d_type;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dfd, e->d_name, &st, 0) == 0)
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_FIFO;
        }
        if (type == DT_REG)
            entry.kind = EntryKind::File;
        else if (type == DT_DIR)
            entry.kind = EntryKind::Folder;
        entries.push_back(std::move(entry));
    }
    return entries;
}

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

struct CachedFolder {
    struct timespec mtime {};
    ino_t inode = 0;
    std::unordered_map<std::string, std::string> byUpper;
};

class FolderCache {
public:
    std::string Find(const std::string& folder, const std::string& upperName)
    {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return {};
        std::lock_guard lock(mutex_);
        auto it = folders_.find(folder);
        if (it == folders_.end() || it->second.inode != st.st_ino ||
            it->second.mtime.tv_sec != st.st_mtim.tv_sec || it->second.mtime.tv_nsec != st.st_mtim.tv_nsec) {
            if (folders_.size() > 512)
                folders_.clear();
            CachedFolder cached;
            cached.mtime = st.st_mtim;
            cached.inode = st.st_ino;
            for (auto& e : ReadFolder(folder))
                cached.byUpper.emplace(Utf8Upper(e.name), e.name);
            it = folders_.insert_or_assign(folder, std::move(cached)).first;
        }
        const auto hit = it->second.byUpper.find(upperName);
        return hit == it->second.byUpper.end() ? std::string() : hit->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, CachedFolder> folders_;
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

} // namespace

bool WildcardMatch(const std::string& pattern, const std::string& name)
{
    if (pattern == "*.*" || pattern == "*")
        return true;
    return MatchFrom(UpperChars(pattern), 0, UpperChars(name), 0);
}

std::string FindEntryNoCase(const std::string& folder, const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return {};
    if (Exists((folder.empty() ? std::string() : folder + "/") + name))
        return name;
    return Cache().Find(folder.empty() ? "." : folder, Utf8Upper(name));
}

std::string ResolvePath(const std::string& path)
{
    if (path.empty())
        return path;
    std::string current;
    std::size_t pos = 0;
    if (path[0] == '/') {
        current = "/";
        pos = 1;
    }
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        const std::string part = path.substr(pos, next - pos);
        const bool last = next >= path.size();
        if (!part.empty()) {
            const std::string folder = current.empty() ? std::string() : current;
            std::string real;
            if (part == "." || part == "..")
                real = part;
            else
                real = FindEntryNoCase(folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1)
                                                                                  : folder,
                                       part);
            if (real.empty()) // the rest does not exist: keep the caller's text
                return current + path.substr(pos);
            current += real;
        }
        if (last)
            break;
        if (current.empty() || current.back() != '/')
            current += '/';
        pos = next + 1;
    }
    return current;
}

} // namespace qx::platform
