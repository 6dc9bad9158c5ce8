/*
 * Decides from a marker file and access permissions whether sites stay beside the program or go to
 * the user's data folder; the choice creates nothing, so making the folders is a separate step.
 */
#include "common/install_tree.h"

#include "common/fileops.h"
#include "common/text.h"
#include "platform/error.h"
#include "platform/folders.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

bool IsPackagedProgramFolder(const std::string& common)
{
    struct stat st {};
    return ::lstat((AddBackslash(common) + kPackageMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adding an entry to a folder needs search permission as well as write permission, hence both
// flags.
bool WritableFolder(const std::string& folder) { return ::access(RemoveBackslash(folder).c_str(), W_OK | X_OK) == 0; }

bool ProgramFilesAreManaged(const std::string& common)
{
    return IsPackagedProgramFolder(common) || !WritableFolder(common);
}

void MakePrivateFolders(const std::string& folder)
{
    const std::string path = RemoveBackslash(folder);
    // Parents come first: "/a/b" gives "/a", then "/a/b". Searching from 1 skips a leading "/",
    // and a level that already exists keeps its mode.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string level = slash == std::string::npos ? path : path.substr(0, slash);
        if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            throw Error("Unable to create directory: " + level + " (" + std::strerror(errno) + ")",
                        ErrorKind::FileSystem, errno);
        if (slash == std::string::npos)
            break;
    }
}

std::string UserInstallationRoot() { return AddBackslash(platform::DataHome()) + "orvalis/"; }

std::string ChooseInstallationRoot(const std::string& common, const std::string& root)
{
    if (!IsPackagedProgramFolder(common) && WritableFolder(root))
        return AddBackslash(root);
    return UserInstallationRoot();
}

} // namespace qx
