#pragma once
#include "login/login_form.h"

namespace qx {

// The update step's installer: runs the installer window modally with the
// real apply and purge steps; true when it ended without error.
bool RunInstallerWindow(const InstallRequest& request);

} // namespace qx
