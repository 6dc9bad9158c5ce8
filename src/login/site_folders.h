#pragma once
// `LimitUmaskForSites` clears group and other write from the process's umask: the folders and
// files this program makes belong to the user who runs it and are never writable by anybody
// else, whatever umask the session has.

namespace qx {

void LimitUmaskForSites();

} // namespace qx
