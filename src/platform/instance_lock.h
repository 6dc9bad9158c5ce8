#pragma once
// `SingleInstanceLock`: one running instance per program file and user, as an exclusive lock on
// a file in the user's private temporary folder named after the program's real path. The lock is
// released when the object goes away (or the process ends).
#include "platform/file_io.h"

#include <optional>
#include <string>

namespace qx::platform {

// The path of an instance file in `folder`: "qxlogin-" + a stable hash of the
// program file's real path + `suffix` (".lock", ".sock").
std::string InstanceFilePath(const std::string& programFile, const std::string& folder, const char* suffix);

class SingleInstanceLock {
public:
    // The lock, or nothing when another process holds it.
    static std::optional<SingleInstanceLock> Acquire(const std::string& programFile, const std::string& lockFolder);
    // Path of the lock file, so that a later step can put its socket beside it.
    const std::string& LockFile() const { return path_; }

private:
    SingleInstanceLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

} // namespace qx::platform
