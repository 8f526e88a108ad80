// The allocator of the entry records' blocks (TEntryList): past the first
// thousands of records, the blocks are cut from large blocks of memory
// (LargeBlocks) instead of one allocation each, so that a million records
// cost few page faults. Every copy of an allocator shares one pool; the
// pool gives its large blocks back when its last record block is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/LargeBlocks.h"

class TRecordPool {
  public:
    // Record blocks of this length come from the pool; others are allocated
    // one by one.
    static constexpr size_t PieceLen = 512;
    // So many pieces are allocated one by one before the first large block:
    // a short list takes no large block at all.
    static constexpr size_t PiecesBeforeBlocks = 2048;

    TRecordPool() = default;
    TRecordPool(const TRecordPool&) = delete;
    TRecordPool& operator=(const TRecordPool&) = delete;
    ~TRecordPool() { GiveBlocks(); }

    void* Take(size_t Bytes) {
        if (Bytes != PieceLen) {
            return ::operator new(Bytes);
        }
        const std::lock_guard<std::mutex> Guard(FLock);
        if (FBlocks.empty() && FSmallPieces < PiecesBeforeBlocks) {
            void* Piece = ::operator new(Bytes);
            ++FSmallPieces;
            return Piece;
        }
        if (FFree != nullptr) {
            TFreePiece* Piece = FFree;
            FFree = Piece->Next;
            ++FLive;
            return Piece;
        }
        if (FNext == FEnd) {
            FBlocks.reserve(FBlocks.size() + 1);
            auto* Block = static_cast<uint8_t*>(LargeBlocks::Take());
            FBlocks.push_back(Block);
            FNext = Block;
            FEnd = Block + LargeBlocks::BlockLen;
        }
        void* Piece = FNext;
        FNext += PieceLen;
        ++FLive;
        return Piece;
    }

    void Give(void* Piece, size_t Bytes) noexcept {
        if (Bytes != PieceLen) {
            ::operator delete(Piece);
            return;
        }
        const std::lock_guard<std::mutex> Guard(FLock);
        if (!InBlocks(Piece)) {
            ::operator delete(Piece);
            --FSmallPieces;
            return;
        }
        auto* Free = static_cast<TFreePiece*>(Piece);
        Free->Next = FFree;
        FFree = Free;
        if (--FLive == 0) {
            GiveBlocks();
        }
    }

    // How many large blocks the pool holds now.
    size_t BlockCount() {
        const std::lock_guard<std::mutex> Guard(FLock);
        return FBlocks.size();
    }

  private:
    struct TFreePiece {
        TFreePiece* Next;
    };

    bool InBlocks(const void* Piece) const {
        const auto* Byte = static_cast<const uint8_t*>(Piece);
        for (const uint8_t* Block : FBlocks) {
            if (Byte >= Block && Byte < Block + LargeBlocks::BlockLen) {
                return true;
            }
        }
        return false;
    }
    void GiveBlocks() noexcept {
        for (uint8_t* Block : FBlocks) {
            LargeBlocks::Give(Block);
        }
        FBlocks.clear();
        FFree = nullptr;
        FNext = nullptr;
        FEnd = nullptr;
        FLive = 0;
    }

    std::mutex FLock;
    std::vector<uint8_t*> FBlocks;
    uint8_t* FNext = nullptr;
    uint8_t* FEnd = nullptr;
    TFreePiece* FFree = nullptr;
    size_t FLive = 0;         // pieces handed out of the large blocks
    size_t FSmallPieces = 0;  // pieces allocated one by one, not yet given back
};

template <class T>
class TRecordAllocator {
  public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    TRecordAllocator() : FPool(std::make_shared<TRecordPool>()) {}
    template <class U>
    TRecordAllocator(const TRecordAllocator<U>& Other) noexcept : FPool(Other.Pool()) {}

    T* allocate(size_t Count) { return static_cast<T*>(FPool->Take(Count * sizeof(T))); }
    void deallocate(T* Pointer, size_t Count) noexcept { FPool->Give(Pointer, Count * sizeof(T)); }

    const std::shared_ptr<TRecordPool>& Pool() const noexcept { return FPool; }
    template <class U>
    bool operator==(const TRecordAllocator<U>& Other) const noexcept {
        return FPool == Other.Pool();
    }

  private:
    std::shared_ptr<TRecordPool> FPool;
};
