#pragma once
#include <string>
#include <vector>

namespace qx::platform {

enum class EntryKind { Missing, File, Folder, Other };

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

// Case-insensitive lookups of names in an open folder: Folder::FindNoCase
// (platform/folder.h) serves them from one listing per folder kept here.

// Tests: off makes every listing rely on the folder's time alone, as on network
// file systems where change notification does not see other machines' changes.
void UseChangeNotification(bool on);

} // namespace qx::platform
