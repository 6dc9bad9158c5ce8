#include "update/base/file_steps.h"

#include "platform/folder.h"

namespace qx::update {

// One hook for the run's own steps and those of platform::Folder.
void FileStep() noexcept { platform::FolderStep(); }

void SetFileStepHook(void (*hook)() noexcept) { platform::SetFolderStepHook(hook); }

} // namespace qx::update
