#pragma once
#include "update/manifest.h"

#include <string>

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

// Puts the site's branding files, fetched into the private folder `fetched`,
// into the site's folder `binFolder`. Branding files are data: each must be a
// plain name, is installed readable and never executable (0644, the umask
// applied), through a handle of the checked site folder, by rename (a link in
// its place is replaced, never written through). A name that the saved
// manifest (binFolder + "updates/tnfiles.lst") names, "version.ini", or the
// updates or backup folder refuses the whole set before anything is written:
// qx::Error naming the file.
void InstallBranding(const std::string& fetched, const InstallFolders& folders, const std::string& binFolder);

} // namespace qx::update
