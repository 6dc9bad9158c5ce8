#pragma once
// `CheckedSite`: the signed-in site folder, opened once with the check that no other user can
// change it and then held: every later step reaches ads.ini, version.ini, the waiting updates and
// the client through it. Refusals raise qx::Error (kind LinkRefused for a tree another user could change), ready to show.
#include "platform/file_io.h"
#include "update/site/staged_file.h"

#include <string>

namespace qx {

// A site folder opened once from "/" with the rule that no other user can
// change it or a folder above it (update::OpenOwnedTree), and held for the
// whole sign-in: ads.ini, version.ini, the waiting updates and the client are
// all reached from this handle, never by the site's path again, so a folder
// swapped for a link meanwhile changes nothing.
class CheckedSite {
public:
    // Opens the site folder, making it (0755, the umask applies) when missing.
    // Raises ErrorKind::LinkRefused when another user could change it or a folder
    // above it; `command` is what to run as that user instead. Raises
    // qx::Error "Unable to create directory: ..." when it cannot be made.
    CheckedSite(const std::string& siteFolder, const std::string& command);

    const std::string& Folder() const { return folder_; }
    int Fd() const { return root_->Get(); }

    // Writes bin/ads.ini (its existing spelling is kept) from `bytes`, with
    // mode 0644 and the times of the downloaded copy when given.
    void InstallAdsIni(const std::string& bytes, const timespec* times);
    // The content of bin/version.ini; false when there is none.
    bool ReadVersionIni(std::string& text) const;
    // True when bin/updates holds a file that its saved manifest names.
    bool HasWaitingUpdates() const;

    // Opens bin/<clientExe> for starting. Refuses (qx::Error, kind Refused,
    // ready to show) when the file, or a folder from the site folder down to
    // it, could be changed by a user other than root and the running user,
    // or when it is a link another user made. A link made by root or the
    // running user is followed when its target's folders pass the same rule.
    platform::UniqueFd OpenClient(const std::string& clientExe) const;

private:
    platform::SharedFolder Bin(bool create) const;

    std::string folder_; // "/"-ended
    std::string command_;
    platform::SharedFolder root_;
};

} // namespace qx
