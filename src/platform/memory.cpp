#include "platform/memory.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14; older kernels answer EINVAL
#endif

namespace qx::platform {

void PrepareToFill(void* data, std::size_t bytes)
{
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t end = start + bytes;
    if (data == nullptr || page == 0 || bytes < 2 * page)
        return;
    // The whole huge pages inside the block: a huge page must not reach memory of others.
    const std::uintptr_t hugeStart = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t hugeEnd = end & ~(huge - 1);
    if (hugeEnd > hugeStart)
        (void)::madvise(reinterpret_cast<void*>(hugeStart), hugeEnd - hugeStart, MADV_HUGEPAGE);
    const std::uintptr_t pagesStart = (start + page - 1) & ~(page - 1);
    const std::uintptr_t pagesEnd = end & ~(page - 1);
    if (pagesEnd > pagesStart)
        (void)::madvise(reinterpret_cast<void*>(pagesStart), pagesEnd - pagesStart, MADV_POPULATE_WRITE);
}

} // namespace qx::platform
