#include "update/site/installed_facts.h"

#include "platform/folder.h"

#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace qx::update {

InstalledFacts::InstalledFacts(int rootFd)
{
    if (rootFd < 0 || std::thread::hardware_concurrency() < 2)
        return; // on one processor the walk would only slow the download down
    platform::Folder own(platform::UniqueFd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!own)
        return;
    try {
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
    if (!worker_.joinable() && folders_.empty())
        return nullptr;
    if (::fstat(folderFd, &st) != 0)
        return nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto device = folders_.find(static_cast<std::uint64_t>(st.st_dev));
    if (device == folders_.end())
        return nullptr;
    const auto folder = device->second.find(static_cast<std::uint64_t>(st.st_ino));
    return folder == device->second.end() ? nullptr : &folder->second; // nodes stay where they are
}

void InstalledFacts::Gather(platform::Folder root)
{
    try {
        // Folders wait as paths below the root, each opened from it when its turn comes:
        // one folder is open at a time, however wide the tree.
        std::deque<std::string> waiting{std::string()};
        std::size_t counted = 0; // files and folders, against the bound
        while (!waiting.empty() && !stop_) {
            const std::string path = std::move(waiting.front());
            waiting.pop_front();
            const platform::Folder current = root.Open(path, platform::LinkPolicy::NeverFollow);
            struct stat self {};
            if (!current || ::fstat(current.Get(), &self) != 0)
                continue; // gone or no longer a folder
            Files seen;
            auto entries = current.List();
            seen.byName_.reserve(entries.size());
            std::vector<std::string> folders;
            for (auto& entry : entries) {
                if (stop_ || ++counted > kMaxNames)
                    return; // a folder cut short is not offered
                if (entry.kind == platform::EntryKind::Folder) {
                    folders.push_back(std::move(entry.name));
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
            for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
                waiting.push_back(path.empty() ? std::move(*folder) : path + "/" + *folder);
            const std::lock_guard<std::mutex> lock(mutex_);
            folders_[static_cast<std::uint64_t>(self.st_dev)][static_cast<std::uint64_t>(self.st_ino)] =
                std::move(seen);
        }
    } catch (const std::exception&) {
        // What was offered stays; the rest is asked for as before.
    }
}

} // namespace qx::update
