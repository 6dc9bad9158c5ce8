#pragma once
// The installation's folders a run writes into (`InstallFolders`) and the expansion of the
// update list's destination placeholders into them (`ExpandFolder`).
#include <string>

namespace qx::update {

// The folders that destination placeholders stand for, each with a trailing "/".
struct InstallFolders {
    std::string root;    // %DEST_ROOT%\   the site root
    std::string common;  // %DEST_COMMON%\ the login program's folder
    std::string windows; // %WINDOWS%\     WindowsFolder setting
    std::string system;  // %SYSTEM%\      SystemFolder setting
};

// Replaces the placeholders (any case, every occurrence, in the order common,
// root, windows, system), turns "\" into "/" and appends a trailing "/".
std::string ExpandFolder(const std::string& text, const InstallFolders& folders);

} // namespace qx::update
