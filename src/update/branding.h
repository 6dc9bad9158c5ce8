#pragma once
#include "update/base/install_folders.h"

#include <string>
#include <vector>

namespace qx::update {

// A private temporary folder (mode 0700), removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::string& Path() const { return path_; } // "/"-ended

private:
    std::string path_;
};

// Puts the site's branding files, fetched into the private folder `fetched`
// (with their sub-paths), into the site's folder `binFolder`. Branding files
// are data: installed readable and never executable (0644, the umask
// applied), through handles of the checked site folders, by rename (a link in
// its place is replaced, never written through). A file aimed at the updates
// or backup folder, a hidden one, "version.ini", or one whose name the saved
// manifest (binFolder + "updates/tnfiles.lst") names is skipped; so is one
// that cannot be written. Returns one ready-to-show text per skipped file.
std::vector<std::string> InstallBranding(const std::string& fetched, const InstallFolders& folders,
                                         const std::string& binFolder);

} // namespace qx::update
