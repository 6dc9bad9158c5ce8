#include "update/site/installed_facts.h"

#include "platform/folder.h"

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>

namespace qx::update {

InstalledFacts::InstalledFacts(int rootFd)
{
    if (rootFd < 0 || std::thread::hardware_concurrency() < 2)
        return; // on one processor the walk would only slow the download down
    platform::Folder own(platform::UniqueFd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    struct stat st {};
    if (!own || ::fstat(own.Get(), &st) != 0)
        return;
    device_ = st.st_dev;
    try {
        started_ = true;
        worker_ = std::thread([this, own = std::move(own)]() mutable { Gather(std::move(own)); });
    } catch (const std::system_error&) {
        // No thread to spare: every file is asked for as before.
    }
}

InstalledFacts::~InstalledFacts() { Stop(); }

const InstalledFacts::Facts* InstalledFacts::Files::Find(std::string_view name) const
{
    const auto at = std::lower_bound(byName_.begin(), byName_.end(), name,
                                     [](const auto& file, std::string_view n) { return file.first < n; });
    return at != byName_.end() && at->first == name ? &at->second : nullptr;
}

void InstalledFacts::Stop()
{
    stop_ = true;
    if (worker_.joinable())
        worker_.join();
}

const InstalledFacts::Files* InstalledFacts::In(int folderFd) const
{
    struct stat st {};
    if (!started_ || ::fstat(folderFd, &st) != 0 || st.st_dev != device_)
        return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto folder = folders_.find(static_cast<std::uint64_t>(st.st_ino));
    if (folder == folders_.end())
        return nullptr;
    // Changed since it was listed (a name added, removed or renamed), or another folder
    // that took the inode of one removed: its files are asked for.
    const timespec& listed = folder->second.changed_;
    if (listed.tv_sec != st.st_ctim.tv_sec || listed.tv_nsec != st.st_ctim.tv_nsec)
        return nullptr;
    return &folder->second; // nodes stay where they are
}

namespace {

// A folder found by the walk: its parent's place among them and its own name, so that
// a path is built only when its turn comes and no name is kept twice.
struct Found {
    std::size_t parent;
    std::string name;
};

std::string PathOf(const std::vector<Found>& found, std::size_t at)
{
    std::vector<const std::string*> names;
    for (; at != 0; at = found[at].parent)
        names.push_back(&found[at].name);
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name)
        path += (path.empty() ? "" : "/") + **name;
    return path;
}

} // namespace

void InstalledFacts::Gather(platform::Folder root)
{
    try {
        std::vector<Found> found{{0, std::string()}}; // the root first
        std::deque<std::size_t> waiting{0};
        std::unordered_set<std::uint64_t> listed; // inodes: a folder reached twice (a bind mount, a move) once
        std::size_t counted = 0;                  // files and folders, against the bound
        while (!waiting.empty() && !stop_) {
            const std::size_t at = waiting.front();
            waiting.pop_front();
            const platform::Folder current = root.Open(PathOf(found, at), platform::LinkPolicy::NeverFollow);
            struct stat self {};
            if (!current || ::fstat(current.Get(), &self) != 0 || self.st_dev != device_ ||
                !listed.insert(static_cast<std::uint64_t>(self.st_ino)).second)
                continue; // gone, no longer a folder, another file system or seen already
            const std::size_t budget = kMaxNames - counted;
            auto entries = current.List(budget + 1);
            if (entries.size() > budget)
                return; // a folder cut short is not offered
            counted += entries.size();
            Files seen;
            seen.changed_ = self.st_ctim;
            seen.byName_.reserve(entries.size());
            const std::size_t firstFolder = found.size();
            for (auto& entry : entries) {
                if (stop_)
                    return;
                if (entry.kind == platform::EntryKind::Folder) {
                    found.push_back({at, std::move(entry.name)});
                    continue;
                }
                struct stat st {};
                if (current.KindOf(entry.name, &st) == platform::EntryKind::Missing)
                    continue;
                seen.byName_.emplace_back(std::move(entry.name), Facts{static_cast<std::int64_t>(st.st_size),
                                                                       static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                                       static_cast<std::uint32_t>(st.st_mode),
                                                                       static_cast<std::uint32_t>(st.st_uid)});
            }
            // From the last name: lists name their folders in name order, so the comparison,
            // working from the first, meets the gathering once instead of going over the same
            // folders.
            for (std::size_t folder = found.size(); folder > firstFolder; --folder)
                waiting.push_back(folder - 1);
            const std::lock_guard<std::mutex> lock(mutex_);
            folders_.try_emplace(static_cast<std::uint64_t>(self.st_ino), std::move(seen));
        }
    } catch (const std::exception&) {
        // What was offered stays; the rest is asked for as before.
    }
}

} // namespace qx::update
