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
// a new file keeps the caller's name. Folder listings are cached and refreshed
// when a folder changes, so thousands of lookups in one folder stay cheap.
std::string ResolvePath(const std::string& path);

// Name of an existing entry in `folder` equal to `name` without regard to case,
// or empty.
std::string FindEntryNoCase(const std::string& folder, const std::string& name);

} // namespace qx::platform
