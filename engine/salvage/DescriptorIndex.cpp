/*
 * Answers which descriptor signature closes a given data start, by binary search over offset
 * tables. The first lookup after Reset walks the input once and sorts the tables; later ones only
 * search them. Keys are read back from the buffer at each comparison, so it must stay in place and
 * unchanged between Reset and the last lookup.
 */
#include "salvage/DescriptorIndex.h"

#include <algorithm>

#include "zip/ZipLayout.h"

using namespace ZipLayout;

void TDescriptorIndex::Reset(const uint8_t* Buffer, int64_t Size, TFindNext FindNext) {
    FBuffer = Buffer;
    FSize = Size;
    FFindNext = std::move(FindNext);
    FBuilt = false;
    FNarrow = {};
    FWideBy32 = {};
    FWideBy64 = {};
}

uint64_t TDescriptorIndex::Size32(int64_t Offset) const {
    return Get32(FBuffer + Offset + DescriptorCompressedSizeOffset);
}

uint64_t TDescriptorIndex::Size64(int64_t Offset) const {
    return Get64(FBuffer + Offset + Zip64DescriptorCompressedSizeOffset);
}

// A size larger than the signature's offset closes no data start in the
// input, so such a reading is left out.
void TDescriptorIndex::Build() {
    // Set before the early return, so that without a buffer the tables stay empty and each lookup
    // gives -1.
    FBuilt = true;
    if (FBuffer == nullptr || !FFindNext) {
        return;
    }
    // The search takes the last byte of the window to test and gives back the signature's offset,
    // so this start tests offset 0 first.
    int64_t Cursor = SignatureLen - 1;
    while (FFindNext(Cursor)) {
        const auto Offset = static_cast<uint64_t>(Cursor);
        const bool UpperHalf = Size64(Cursor) > UINT32_MAX;
        if (Size32(Cursor) <= Offset) {
            (UpperHalf ? FWideBy32 : FNarrow).push_back(Cursor);
        }
        if (UpperHalf && Size64(Cursor) <= Offset) {
            FWideBy64.push_back(Cursor);
        }
        Cursor += SignatureLen;  // the next window begins 1 byte on
    }
    // Offsets come in increasing order; a stable sort by the data start
    // keeps them so among equal keys, so the first of a key is the lowest.
    const auto By = [this](auto Size) {
        return [this, Size](int64_t A, int64_t B) {
            return A - static_cast<int64_t>((this->*Size)(A)) <
                   B - static_cast<int64_t>((this->*Size)(B));
        };
    };
    // Descriptors at 120 with size 20 and at 150 with size 50 both close start 100; 120 stays in
    // front and is the one found.
    std::stable_sort(FNarrow.begin(), FNarrow.end(), By(&TDescriptorIndex::Size32));
    std::stable_sort(FWideBy32.begin(), FWideBy32.end(), By(&TDescriptorIndex::Size32));
    std::stable_sort(FWideBy64.begin(), FWideBy64.end(), By(&TDescriptorIndex::Size64));
}

template <typename TSize>
int64_t TDescriptorIndex::First(const std::vector<int64_t>& Table, TSize Size,
                                int64_t DataStart) const {
    const auto Start = [&](int64_t Offset) {
        return Offset - static_cast<int64_t>((this->*Size)(Offset));
    };
    // Size must be the reading Table was sorted by, or the binary search misses entries.
    const auto At = std::partition_point(Table.begin(), Table.end(),
                                         [&](int64_t Offset) { return Start(Offset) < DataStart; });
    return At != Table.end() && Start(*At) == DataStart ? *At : -1;
}

namespace {

// -1 means not found, so a plain minimum would hide the other table's hit.
int64_t Lower(int64_t A, int64_t B) {
    return A < 0 ? B : B < 0 ? A : std::min(A, B);
}

}  // namespace

int64_t TDescriptorIndex::FirstBy32(int64_t DataStart) {
    if (!FBuilt) {
        Build();
    }
    return Lower(First(FNarrow, &TDescriptorIndex::Size32, DataStart),
                 First(FWideBy32, &TDescriptorIndex::Size32, DataStart));
}

int64_t TDescriptorIndex::FirstBy64(int64_t DataStart) {
    if (!FBuilt) {
        Build();
    }
    // With a zero upper half the 4-byte size equals the 8-byte one, so FNarrow serves here too.
    return Lower(First(FNarrow, &TDescriptorIndex::Size32, DataStart),
                 First(FWideBy64, &TDescriptorIndex::Size64, DataStart));
}

int64_t TDescriptorIndex::FirstBy64Above32(int64_t DataStart) {
    if (!FBuilt) {
        Build();
    }
    return First(FWideBy64, &TDescriptorIndex::Size64, DataStart);
}
