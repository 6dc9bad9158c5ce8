#include "update/base/file_steps.h"

#include <atomic>

namespace qx::update {

namespace {
std::atomic<void (*)() noexcept> gHook{nullptr};
}

void FileStep() noexcept
{
    if (auto* hook = gHook.load(std::memory_order_relaxed))
        hook();
}

void SetFileStepHook(void (*hook)() noexcept) { gHook.store(hook); }

} // namespace qx::update
