#pragma once
#include "login/login_form.h"

namespace qx {

// The update step's installer: runs the installer window modally over the
// completed inputs with the real apply and purge steps; how it ended.
InstallOutcome RunInstallerWindow(const update::RunInputs& inputs);

} // namespace qx
