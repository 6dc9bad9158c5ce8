#pragma once
// `InstalledFacts`: the size, time, owner and mode of an installation's files, gathered on a
// thread of its own from the site's root while the update list downloads and while it is
// compared, so that the comparison looks up what was gathered instead of asking the file
// system for each file. Read-only and bounded: it walks breadth first (the program's own
// folders before deep trees) with one folder open at a time, never through a link nor onto
// another file system, lists each folder once, stops at kMaxNames names (files and folders)
// or when told to, and offers a folder only once it has listed all of it. A folder changed
// since (its status time moved) is not offered, and a file in a folder not offered is asked
// for as before. The files' own facts are as old as the gathering: for a report, not for a
// run that changes files.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qx::platform {
class Folder;
}

namespace qx::update {

class InstalledFacts {
public:
    // What a name was when seen; one that was not a regular file has a mode saying so.
    struct Facts {
        std::int64_t size = 0;
        std::int64_t mtime = 0; // seconds
        std::uint32_t mode = 0;
        std::uint32_t uid = 0;
    };

    // The files of one folder, by exact name.
    class Files {
    public:
        const Facts* Find(std::string_view name) const;

    private:
        friend class InstalledFacts;
        timespec changed_{};                                // the folder's status time when listed
        std::vector<std::pair<std::string, Facts>> byName_; // in the listing's (byte) order
    };

    // Enough for a whole installation as sites have them, about 1 MB at most.
    static constexpr std::size_t kMaxNames = 16384;

    // Starts gathering below the folder open as `rootFd` (not taken over: it is duplicated)
    // when the machine has a processor to spare; else, or for -1, gathers nothing.
    explicit InstalledFacts(int rootFd);
    ~InstalledFacts();
    InstalledFacts(const InstalledFacts&) = delete;
    InstalledFacts& operator=(const InstalledFacts&) = delete;

    // Ends the gathering; what was offered stays.
    void Stop();
    // The files of the folder open as `folderFd` (matched by device and inode) when it has
    // been listed whole and has not changed since, else null. Safe while the gathering goes
    // on; what it returns never changes.
    const Files* In(int folderFd) const;

private:
    void Gather(platform::Folder root);

    std::atomic<bool> stop_{false};
    bool started_ = false;                             // set, with device_, before the thread starts
    dev_t device_ = 0;                                 // the root's file system
    mutable std::mutex mutex_;                         // guards folders_
    std::unordered_map<std::uint64_t, Files> folders_; // by inode; published once, never replaced
    std::thread worker_;
};

} // namespace qx::update
