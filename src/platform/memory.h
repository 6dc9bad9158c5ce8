#pragma once

#include <cstddef>

namespace qx::platform {

// Makes a block that is about to be filled whole ready in one step: its pages
// are mapped at once, and a block of several megabytes gets huge pages where
// the system offers them. A page fault is dear (tens of microseconds on some
// virtual machines), and a long update list takes tens of thousands of them.
// Only a hint: the block works the same when the system declines.
void PrepareToFill(void* data, std::size_t bytes);

} // namespace qx::platform
