/*
 * Translates errno values to Windows numbers with one switch. Only ENOENT looks at the path,
 * asking the file system whether the parent folder exists. LastWinError reads errno when called,
 * so it must come directly after the failed call, before anything else can overwrite it.
 */
#include "platform/win_error.h"

#include <cerrno>
#include <sys/stat.h>

namespace qx::platform {

namespace {
// Trailing slashes are dropped first, so "/a/b/" is judged by "/a" and not by "/a/b".
bool ParentFolderExists(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return true; // relative name in the current folder
    // For "/x" the slash is at 0 and the cut would give an empty name, so the root is named
    // outright.
    const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    struct stat st {};
    return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

int WinErrorFromErrno(int err, const std::string& path)
{
    switch (err) {
    case 0: return kSuccess;
    case ENOENT: return (!path.empty() && !ParentFolderExists(path)) ? kPathNotFound : kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kAccessDenied;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case ENOMEM: return kNotEnoughMemory;
    case ENOEXEC: return kBadFormat;
    case EXDEV: return kNotSameDevice;
    case ETXTBSY:
    case EBUSY:
    // On Linux this equals EAGAIN, which a non-blocking lock attempt reports when the lock is
    // taken.
    case EWOULDBLOCK: return kSharingViolation;
    case EEXIST: return kFileExists;
    case EINVAL: return kInvalidParameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kDiskFull;
    case ENOTEMPTY: return kDirNotEmpty;
    case ENAMETOOLONG: return kFilenameTooLong;
    case EIO: return kIoDevice;
    case ELOOP: return kCantResolveFilename;
    default: return kGenFailure;
    }
}

int LastWinError(const std::string& path) { return WinErrorFromErrno(errno, path); }

} // namespace qx::platform
