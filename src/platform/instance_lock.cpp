/*
 * Derives a file name from a program's real path and takes an exclusive flock on that file. The
 * descriptor kept in the returned object carries the lock; the file's mere existence means
 * nothing, and it is not deleted here.
 */
#include "platform/instance_lock.h"

#include "platform/error.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace qx::platform {

std::string InstanceFilePath(const std::string& programFile, const std::string& folder, const char* suffix)
{
    char real[PATH_MAX];
    // Symbolic links to one program lead to one name. A path that cannot be resolved is hashed as
    // given.
    const std::string key = ::realpath(programFile.c_str(), real) ? std::string(real) : programFile;
    std::uint64_t hash = 1469598103934665603ull; // FNV-1a: stable across builds
    for (unsigned char c : key)
        hash = (hash ^ c) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "qxlogin-%016llx%s", static_cast<unsigned long long>(hash), suffix);
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + name;
}

std::optional<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& programFile,
                                                              const std::string& lockFolder)
{
    std::string path = InstanceFilePath(programFile, lockFolder, ".lock");
    // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
    // O_NOFOLLOW makes the open fail on a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        throw Error("Unable to create the instance lock " + path + ": " + std::strerror(errno), ErrorKind::FileSystem,
                    errno);
    // LOCK_NB answers at once instead of waiting for the other holder to finish.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return std::nullopt;
        throw Error("Unable to lock " + path + ": " + std::strerror(errno), ErrorKind::FileSystem, errno);
    }
    return SingleInstanceLock(std::move(fd), std::move(path));
}

} // namespace qx::platform
