#pragma once
#include "update/base/install_folders.h"

#include <string>

namespace qx::update {

// The real location of an absolute path: existing parts matched without
// regard to case, symbolic links followed, "." and ".." resolved; parts that
// do not exist yet are kept as given. Ends with "/" when `path` does. Empty
// for a relative path.
std::string RealLocation(const std::string& path);

// True when `path` is `folder` or lies below it (both real locations, "/"-ended).
bool IsWithin(const std::string& path, const std::string& folder);

// Decides where a destination folder lies among the installation's folders.
class FolderGuard {
public:
    enum class Place { Common, Root, Windows, System, Outside };
    explicit FolderGuard(const InstallFolders& folders);
    Place Classify(const std::string& folder) const;

private:
    std::string common_, root_, windows_, system_;
};

} // namespace qx::update
