#pragma once
#include "platform/folder.h"

#include <string>

namespace qx::update {

// True when the updates folder (held open) holds a downloaded file that its
// saved manifest names: an earlier run was cancelled, ignored a file in use
// or was stopped, and its files still wait to be applied. The saved manifest
// is only read, never through a link; a missing or unreadable one means
// nothing waits.
bool HasWaitingUpdates(const platform::Folder& updates);

} // namespace qx::update
