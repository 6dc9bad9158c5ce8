#pragma once
// `WinError`: the Windows error numbers that messages and decisions use. errno is mapped to them
// in exactly one place, `WinErrorFromErrno`, so one failure gives one number everywhere.
#include <string>

namespace qx::platform {

enum WinError : int {
    kSuccess = 0,
    kFileNotFound = 2,          // ENOENT, the folder exists
    kPathNotFound = 3,          // ENOENT with a missing folder on the way, ENOTDIR
    kTooManyOpenFiles = 4,      // EMFILE, ENFILE
    kAccessDenied = 5,          // EACCES, EPERM, EROFS, EISDIR
    kNotEnoughMemory = 8,       // ENOMEM
    kBadFormat = 11,            // ENOEXEC
    kNotSameDevice = 17,        // EXDEV
    kGenFailure = 31,           // anything not listed here
    kSharingViolation = 32,     // ETXTBSY, EBUSY, a lock held by another process
    kFileExists = 80,           // EEXIST
    kInvalidParameter = 87,     // EINVAL
    kDiskFull = 112,            // ENOSPC, EDQUOT, EFBIG
    kDirNotEmpty = 145,         // ENOTEMPTY
    kFilenameTooLong = 206,     // ENAMETOOLONG
    kIoDevice = 1117,           // EIO
    kCantResolveFilename = 1921 // ELOOP
};

// Maps an errno value to its Windows number. With a path, ENOENT becomes 3
// instead of 2 when the folder that should hold the path is missing.
int WinErrorFromErrno(int err, const std::string& path = {});

// The errno of the last failed call, mapped.
int LastWinError(const std::string& path = {});

} // namespace qx::platform
