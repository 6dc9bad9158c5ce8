#pragma once
#include "common/ui.h"

namespace qx {
// Message boxes and event processing through Qt, until the shared Qt user
// interface is in place.
std::unique_ptr<UserInterface> MakeInterimQtUserInterface();
} // namespace qx
