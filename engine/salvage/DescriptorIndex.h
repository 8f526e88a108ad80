// The data descriptor signatures of the input, indexed by the data start
// each one would close: its offset minus the compressed size it holds. An
// entry's own descriptor is then one lookup instead of a search from its data
// to the end of the input, which made the scan quadratic in the number of
// streamed headers without a matching descriptor.
//
// Contract:
// - Built on the first lookup, from one walk of the whole input with the
//   scan's own descriptor search (FindNext), which counts only signatures
//   with a whole 16-byte descriptor.
// - At most 16 bytes per signature: each signature is one offset in a table
//   sorted by its 4-byte reading, and one more, in a table sorted by its
//   8-byte reading, where the two readings differ (an upper half that is not
//   zero). A key is read from the input when it is compared, never stored.
// - Each lookup returns the lowest offset whose size, read that way, is its
//   distance from DataStart, or -1.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class TDescriptorIndex {
  public:
    // FindNext moves a cursor to the next descriptor signature, as
    // TArcMend::FindDataDescriptor does, and says whether it found one.
    using TFindNext = std::function<bool(int64_t& Cursor)>;
    void Reset(const uint8_t* Buffer, int64_t Size, TFindNext FindNext);

    // The compressed size read as 4 bytes.
    int64_t FirstBy32(int64_t DataStart);
    // The compressed size read as 8 bytes.
    int64_t FirstBy64(int64_t DataStart);
    // The compressed size read as 8 bytes, for sizes of 4 GiB or more.
    int64_t FirstBy64Above32(int64_t DataStart);

  private:
    void Build();
    uint64_t Size32(int64_t Offset) const;
    uint64_t Size64(int64_t Offset) const;
    template <typename TSize>
    int64_t First(const std::vector<int64_t>& Table, TSize Size, int64_t DataStart) const;

    const uint8_t* FBuffer = nullptr;
    int64_t FSize = 0;
    TFindNext FFindNext;
    bool FBuilt = false;
    std::vector<int64_t> FNarrow;    // upper half zero: both readings agree
    std::vector<int64_t> FWideBy32;  // upper half not zero, by the 4-byte reading
    std::vector<int64_t> FWideBy64;  // the same signatures, by the 8-byte reading
};
