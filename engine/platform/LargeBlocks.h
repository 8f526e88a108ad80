// Memory taken a large block at a time, for records that grow by the
// million: the kernel may back each block with large pages, so that a
// million records cost a few dozen page faults rather than 16,000.
#pragma once

#include <cstddef>

namespace LargeBlocks {

// Blocks are this long and aligned to it.
constexpr size_t BlockLen = size_t{2} << 20;

// One block of BlockLen bytes, zeroed; throws std::bad_alloc when there is
// no memory.
void* Take();
void Give(void* Block) noexcept;

}  // namespace LargeBlocks
