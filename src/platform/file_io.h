#pragma once
// File basics: `UniqueFd` owns a descriptor; `ReadWholeFile` and `OpenRegularForRead` never block
// on a FIFO; `WriteFileAtomically` and `CreateSiblingTemp` + `CommitTemp` replace a file so that a
// crash or power loss leaves the old or the new one. Nothing here throws: failures come back as
// the result (false or an invalid descriptor, errno set).
#include <string>
#include <utility>

namespace qx::platform {

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o) {
            Reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; false (errno set) when close reports an error.
    bool Close();
    void Reset();
    // Gives up ownership without closing.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Reads a whole regular file; false with errno set on failure. Anything but a
// regular file (a FIFO would block forever) fails with EINVAL, a folder with EISDIR.
bool ReadWholeFile(const std::string& path, std::string& out);

// Opens an existing regular file for reading without blocking on a FIFO or a
// device; anything else fails (EISDIR for a folder, EINVAL otherwise).
UniqueFd OpenRegularForRead(const std::string& path);

// Writes all bytes; false with errno set on failure.
bool WriteAll(int fd, const char* data, std::size_t size);

// True when another process holds a lock of either kind (flock or fcntl) on
// the file open as `fd`, which must be open for writing. Takes the flock
// itself when it is free.
bool LockedByAnother(int fd);

// Replaces `path` with `data` through a temporary file in the same folder and a
// rename, keeping an existing file's permissions; the data reaches the disk
// before the rename. On failure nothing changes and `error` holds the reason.
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error);

// A fresh, unpredictable temporary file name next to `path` (same folder, so a
// rename is atomic).
std::string SiblingTempName(const std::string& path);

// Creates a new temporary file next to `path` exclusively and without
// following a link (a name planted there makes it pick another); `temp`
// receives its name. An invalid descriptor with errno set on failure.
UniqueFd CreateSiblingTemp(const std::string& path, unsigned mode, std::string& temp);

// Puts a finished temporary file in place of `path`: syncs and closes it,
// renames it over `path` and syncs the folder, so a power loss leaves either
// the old or the new file. On failure (errno set) the temporary file is removed.
bool CommitTemp(UniqueFd& fd, const std::string& temp, const std::string& path);

// Syncs the folder that holds `path`, making a rename or creation in it durable.
bool SyncFolderOf(const std::string& path);

} // namespace qx::platform
