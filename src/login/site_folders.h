#pragma once

namespace qx {

// Clears group and other write from the process's umask: the folders and
// files this program makes belong to the user who runs it and are never
// writable by anybody else, whatever umask the session has.
void LimitUmaskForSites();

} // namespace qx
