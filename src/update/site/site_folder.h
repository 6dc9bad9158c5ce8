#pragma once
// Reaching folders of a site by handle: the trusted-link rule (`TrustedOwner`,
// `FollowTrustedLink`) and the folder walks built on it. A link the rule does not trust
// raises an Error of kind `LinkRefused` that names the link.
#include "platform/error.h"
#include "update/base/install_folders.h"
#include "update/site/staged_file.h"

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::update {

// Site folders are writable by their users while root updates them: a name
// below a site folder may be swapped for a link at any moment. Folders are
// therefore reached one name at a time from a handle of the checked root,
// never by a path. A link on the way is followed only when it and every folder
// of the path it names belong to root or to the running user, and none of
// those folders can be changed by anybody else (the rule of OpenSSH's
// StrictModes); any other link stops the run (ErrorKind::LinkRefused).

// How a folder of the site is opened: as a folder, never through a link.
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Root and the running user.
bool TrustedOwner(uid_t uid);

// Raises ErrorKind::LinkRefused naming the link `shown`.
[[noreturn]] void RefuseLink(const std::string& shown);

// The path the kernel gives for an open descriptor ("" when unknown): for
// messages and for resolving a link's relative target, never for reopening.
std::string FdPath(int fd);

// The folder that the link `name` in `folderFd` leads to, opened, when the
// rule trusts the link; `shown` names the link in the refusal.
platform::UniqueFd FollowTrustedLink(int folderFd, const std::string& name, const std::string& shown);

// Opens the folder `parts` below `baseFd` (O_RDONLY | O_DIRECTORY) without
// following links other than trusted ones; each part is matched without
// regard to case; missing folders are created when `create` (the umask
// applies). An invalid handle with errno set when a part is missing, is not a
// folder or cannot be made. `shownBase` starts the names in messages.
platform::UniqueFd OpenBeneath(int baseFd, const std::vector<std::string>& parts, bool create,
                               const std::string& shownBase);

// The name of an entry of the folder equal to `name` without regard to case:
// `name` itself when it exists, else the first other spelling, else `name`.
std::string EntryNameNoCase(int folderFd, const std::string& name);

// The parts of a "/"-separated path with "." and empty parts dropped and ".."
// taking back the part before it. False when ".." would climb above the start.
bool SplitPath(const std::string& path, std::vector<std::string>& parts);

// The installation's folders (site root, program folder, Windows and system
// folders), each opened once from "/" with OpenOwnedTree: a folder that
// another user could change refuses the run (ErrorKind::LinkRefused, naming `command` as
// what to run as its owner). Every folder below them is opened through
// OpenBeneath. Handles are kept, so each folder is opened once per run.
class SiteFolders {
public:
    explicit SiteFolders(const InstallFolders& folders, std::string command = {});

    // The folder `path` (absolute). Raises ErrorKind::LinkRefused; Refused when
    // the path lies outside the installation's folders; FileSystem when it
    // cannot be opened ("Unable to create directory: ..." when `create`).
    FolderHandle Open(const std::string& path, bool create = true);
    // As Open without creating: an empty handle when a part is missing.
    FolderHandle Find(const std::string& path);
    // As Open, creating: an empty handle (errno set) when that fails.
    FolderHandle Make(const std::string& path);
    // Walks the existing parts of `path`: raises ErrorKind::LinkRefused for a link that
    // is not trusted, changes nothing.
    void Check(const std::string& path);
    // `path` relative to the installation folder it lies in, prefixed with
    // "COMMON/", "WINDOWS/" or "SYSTEM/" outside the site root; "/"-ended.
    // Empty when it lies outside them all.
    std::string Relative(const std::string& path) const;
    // The place of `path` (a file or folder, not "/"-ended) as the backup
    // index names it: "ROOT/", "COMMON/", "WINDOWS/" or "SYSTEM/" and the
    // names below that folder, exactly the names a walk from its handle
    // takes, wherever a link among them would lead. Empty outside them all.
    std::string Place(const std::string& path) const;

private:
    struct Root {
        std::string path;   // "/"-ended, as given
        std::string prefix; // in Relative
        std::string base;   // in Place
        std::vector<std::string> parts, upperParts;
        FolderHandle handle;
    };
    const Root* RootOf(const std::vector<std::string>& parts, std::size_t& depth) const;
    Root* RootOf(const std::vector<std::string>& parts, std::size_t& depth)
    {
        return const_cast<Root*>(static_cast<const SiteFolders*>(this)->RootOf(parts, depth));
    }
    FolderHandle Walk(const std::string& path, bool create, bool mustExist);

    std::vector<Root> roots_;
    std::map<std::string, FolderHandle> opened_;
    std::string command_;
};

struct RunContext;
// The run's SiteFolders, made on first use.
SiteFolders& SiteOf(RunContext& ctx);

// Whether a program holds the file `name` of the folder (FileInUse), tested
// without following a link: a link is replaced, never used.
bool FileInUseAt(int folderFd, const std::string& name);

// Splits "folder/name" into the folder ("/"-ended) and the name.
void SplitFolder(const std::string& path, std::string& folder, std::string& name);

} // namespace qx::update
