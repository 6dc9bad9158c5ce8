#pragma once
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

// Reads a whole file; false with errno set on failure.
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes all bytes; false with errno set on failure.
bool WriteAll(int fd, const char* data, std::size_t size);

// Replaces `path` with `data` through a temporary file in the same folder and a
// rename, keeping an existing file's permissions. On failure nothing changes
// and `error` holds the reason.
bool WriteFileAtomically(const std::string& path, const std::string& data, std::string& error);

// A fresh temporary file name next to `path` (same folder, so a rename is atomic).
std::string SiblingTempName(const std::string& path);

} // namespace qx::platform
