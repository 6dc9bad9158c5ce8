#pragma once
// Reaching folders of a site by handle: the folder walks built on platform::Folder and
// its trusted-link rule. A link the rule does not trust raises an Error of kind
// `LinkRefused` whose translated text names the link.
#include "platform/error.h"
#include "platform/folder.h"
#include "update/base/install_folders.h"
#include "update/site/staged_file.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qx::update {

// Site folders are writable by their users while root updates them: a name
// below a site folder may be swapped for a link at any moment. Folders are
// therefore reached one name at a time from a handle of the checked root,
// never by a path. A link on the way is followed only when the trusted-link
// rule of platform::Folder accepts it; any other stops the run (ErrorKind::LinkRefused).

// Raises ErrorKind::LinkRefused naming the link `shown`.
[[noreturn]] void RefuseLink(const std::string& shown);

// Folder::Open with the trusted-link rule: a link it refuses raises
// ErrorKind::LinkRefused naming it (`shown` names `base` in that text). An empty
// Folder, errno set, when a part is missing, is not a folder or cannot be
// made (with `create`; the umask applies).
platform::Folder OpenTrusted(const platform::Folder& base, const std::vector<std::string>& parts, bool create,
                             const std::string& shown);

using platform::SplitPath;

// Where a folder lies among the installation's folders.
enum class SitePlace { Common, Root, Windows, System, Outside };

// The installation's folders (site root, program folder, Windows and system
// folders), each opened once from "/" with OpenOwnedTree: a folder that
// another user could change refuses the run (ErrorKind::LinkRefused, naming `command` as
// what to run as its owner). Every folder below them is opened through
// OpenTrusted. Handles are kept, so each folder is opened once per run.
class SiteFolders {
public:
    explicit SiteFolders(const InstallFolders& folders, std::string command = {});

    // The folder `path` (absolute). Raises ErrorKind::LinkRefused; Refused when
    // the path lies outside the installation's folders; FileSystem when it
    // cannot be opened ("Unable to create directory: ..." when `create`).
    platform::SharedFolder Open(const std::string& path, bool create = true);
    // As Open without creating: an empty handle when a part is missing.
    platform::SharedFolder Find(const std::string& path);
    // As Open, creating: an empty handle (errno set) when that fails.
    platform::SharedFolder Make(const std::string& path);
    // Walks the existing parts of `path`: raises ErrorKind::LinkRefused for a link that
    // is not trusted, changes nothing.
    void Check(const std::string& path);
    // Where the folder `path` (absolute) lies: its deepest existing folder is
    // walked to as Open does and judged by where that handle stands, so a
    // trusted link that leads out of the installation's folders is Outside.
    // Raises ErrorKind::LinkRefused for a link the rule refuses.
    SitePlace Classify(const std::string& path);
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
        platform::SharedFolder handle;
    };
    const Root* RootOf(const std::vector<std::string>& parts, std::size_t& depth) const;
    Root* RootOf(const std::vector<std::string>& parts, std::size_t& depth)
    {
        return const_cast<Root*>(static_cast<const SiteFolders*>(this)->RootOf(parts, depth));
    }
    platform::SharedFolder Walk(const std::string& path, bool create, bool mustExist);

    std::vector<Root> roots_;
    std::map<std::string, platform::SharedFolder> opened_;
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
