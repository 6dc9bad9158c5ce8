#pragma once

namespace qx::update {

// Crash-test instrumentation. Every step of a run that changes files on disk
// (a block written, a file synced, put in place or removed, a folder made)
// calls FileStep() once it is done. Nothing happens unless a hook is
// installed: the unattended command installs one that ends the process at a
// chosen step, so tests can stop a run at every point and check what a new
// run makes of it. The hook must not throw; it may be called from libcurl's
// callbacks.
void FileStep() noexcept;
void SetFileStepHook(void (*hook)() noexcept);

} // namespace qx::update
