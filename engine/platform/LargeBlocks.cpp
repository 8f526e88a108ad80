#include "platform/LargeBlocks.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace LargeBlocks {

// Twice the length is reserved so that an aligned block lies inside it; the
// rest is given back at once.
void* Take() {
    void* Reserved =
        ::mmap(nullptr, 2 * BlockLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Reserved == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* Start = static_cast<uint8_t*>(Reserved);
    const auto Address = reinterpret_cast<uintptr_t>(Start);
    uint8_t* Block = Start + ((BlockLen - Address % BlockLen) % BlockLen);
    if (Block > Start) {
        ::munmap(Start, static_cast<size_t>(Block - Start));
    }
    uint8_t* End = Block + BlockLen;
    if (End < Start + 2 * BlockLen) {
        ::munmap(End, static_cast<size_t>(Start + 2 * BlockLen - End));
    }
#ifdef MADV_HUGEPAGE
    // Only a hint: without large pages the block is ordinary memory.
    ::madvise(Block, BlockLen, MADV_HUGEPAGE);
#endif
    return Block;
}

void Give(void* Block) noexcept {
    if (Block != nullptr) {
        ::munmap(Block, BlockLen);
    }
}

}  // namespace LargeBlocks
