#pragma once
#include <string>

namespace qx {

// Site folders on machines that several people use.
//
// An installation root that a group shares carries the set-group-ID bit (the
// package makes /opt/orvalis root:orvalis, mode 3775). Below it, the folder of
// a site on a terminal server, "Serialno_<serial>/", holds one folder per user;
// when this program makes it, it is opened to the group like the root:
// group-writable with the set-group-ID and sticky bits, so that every member
// can add an own folder and none can rename or remove another's. Everything
// else keeps the user's umask, which SiteUmask() limits.
//
// Makes `folder` (with a trailing "/") when it is missing; throws qx::Error
// when it cannot be made. An existing folder is left as it is.
void MakeSharedSiteFolder(const std::string& folder);

// Clears group and other write from the process's umask: a member's site
// files are never writable by the other members.
void LimitUmaskForSites();

} // namespace qx
