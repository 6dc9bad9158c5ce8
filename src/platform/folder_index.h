#pragma once
#include <string>
#include <vector>

namespace qx::platform {

enum class EntryKind { File, Folder, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind;
    bool hidden; // name begins with "."
};

// Every entry of a folder, "." and ".." included; symbolic links count as what
// they point to. An unreadable folder gives an empty list.
std::vector<FolderEntry> ReadFolder(const std::string& folder);

// Windows wildcard match ("*", "?"), without regard to case; "*.*" matches all.
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Finds the existing path that equals `path` without regard to case, component
// by component. Components that do not exist keep the case they were given, so
// a new file keeps the caller's name. Folder listings are cached, so thousands
// of lookups in one folder stay cheap; a cached name is confirmed on disk before
// it is returned, and a name is reported missing only from a listing known to be
// current (kept up to date by change notification, or re-read while the folder's
// time is too recent to prove that nothing changed since).
std::string ResolvePath(const std::string& path);

// Name of an existing entry in `folder` equal to `name` without regard to case,
// or empty.
std::string FindEntryNoCase(const std::string& folder, const std::string& name);

// Name of an entry of the open folder `folderFd` equal to `name` without
// regard to case, or empty. The exact name is looked up on disk first; other
// spellings come from one listing per folder, read once and kept current by
// change notification (re-read when the folder's time shows a change where
// notification is not available), so a run that creates thousands of names
// in one folder never re-reads it per name. A listed spelling is confirmed on
// disk before it is returned.
std::string FindEntryNoCaseAt(int folderFd, const std::string& name);

// Tests: off makes every listing rely on the folder's time alone, as on network
// file systems where change notification does not see other machines' changes.
void UseChangeNotification(bool on);

} // namespace qx::platform
