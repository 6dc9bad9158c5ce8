#include "login/site_folders.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

void MakeSharedSiteFolder(const std::string& folder)
{
    const std::string path = RemoveBackslash(folder);
    const std::string parent = ExtractFolder(path);
    struct stat root {};
    const bool shared = ::stat(RemoveBackslash(parent).c_str(), &root) == 0 && (root.st_mode & S_ISGID) != 0;
    if (::mkdir(path.c_str(), 0755) != 0) {
        if (errno == EEXIST)
            return;
        MakeFolderOrFail(folder); // missing folders on the way, with its error text
        return;
    }
    if (!shared)
        return;
    // Through a handle on the folder just made: no name swapped in meanwhile is changed.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.Get(), S_ISGID | S_ISVTX | 0775) != 0)
        throw Error("Unable to open the site folder " + path + " to the group of " + parent + ": " +
                        std::strerror(errno),
                    ErrorKind::FileSystem, errno);
}

void LimitUmaskForSites()
{
    const mode_t old = ::umask(022);
    ::umask(old | 022);
}

} // namespace qx
