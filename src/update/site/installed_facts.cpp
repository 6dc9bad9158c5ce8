#include "update/site/installed_facts.h"

#include "platform/folder.h"

#include <deque>
#include <fcntl.h>
#include <memory>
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
        // Folders wait as (parent, name) so that only the one being listed is open.
        std::deque<std::pair<std::shared_ptr<const platform::Folder>, std::string>> waiting;
        auto current = std::make_shared<const platform::Folder>(std::move(root));
        std::size_t files = 0;
        for (;;) {
            struct stat self {};
            if (::fstat(current->Get(), &self) == 0) {
                Files seen;
                const auto entries = current->List();
                // From the last name: lists name their folders in name order, so the
                // comparison, working from the first, meets the gathering once instead of
                // going over the same folders.
                for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
                    if (stop_)
                        return;
                    if (entry->kind == platform::EntryKind::Folder) {
                        waiting.emplace_back(current, entry->name);
                        continue;
                    }
                    struct stat st {};
                    if (current->KindOf(entry->name, &st) == platform::EntryKind::Missing)
                        continue;
                    seen.emplace(entry->name,
                                 Facts{static_cast<std::int64_t>(st.st_size),
                                       static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint32_t>(st.st_uid)});
                    if (++files >= kMaxFiles)
                        return; // a folder cut short is not offered
                }
                const std::lock_guard<std::mutex> lock(mutex_);
                folders_[static_cast<std::uint64_t>(self.st_dev)][static_cast<std::uint64_t>(self.st_ino)] =
                    std::move(seen);
            }
            std::shared_ptr<const platform::Folder> next;
            while (!stop_ && !waiting.empty() && !(next && *next)) {
                // One that is gone or no longer a folder is passed over.
                const auto& [parent, name] = waiting.front();
                next = std::make_shared<const platform::Folder>(parent->Open(name, platform::LinkPolicy::NeverFollow));
                waiting.pop_front();
            }
            if (!next || !*next)
                return;
            current = std::move(next);
        }
    } catch (const std::exception&) {
        // What was offered stays; the rest is asked for as before.
    }
}

} // namespace qx::update
