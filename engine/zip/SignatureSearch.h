// The search for a 4-byte ZIP signature in a block of bytes, as the entry
// scan uses it. Cursor is the last byte of the first window tested: a search
// from Cursor finds the first signature that begins at Cursor - 3 or later.
// A signature counts as found only when at least MinBytes bytes begin at it;
// the first one that has fewer ends the search without a find, since every
// later one has fewer still. On success Cursor is the signature's first byte;
// on failure it is not less than Size. Expects Cursor >= 3.
//
// The plain Boyer-Moore-Horspool search is the portable path and the
// reference; the vector paths find the same signatures faster and are chosen
// by what the processor offers.
#pragma once

#include <array>
#include <cstdint>

#include "zip/ZipLayout.h"

namespace SignatureSearch {

using TSkipTable = std::array<int32_t, 256>;

// Fewest bytes that must begin at a signature for it to count as found: a
// local header needs its fixed part and at least one byte more, a data
// descriptor its own 16 bytes (it may be the archive's very last bytes, as in
// a stream that was cut off right after its last entry).
inline constexpr int64_t LocalHeaderMinBytes = ZipLayout::LocalHeaderLen + 1;
inline constexpr int64_t DescriptorMinBytes = ZipLayout::DataDescriptorLen;

// The Boyer-Moore-Horspool shifts of Signature: for each byte, 3 minus its
// last position in the signature, and 4 for a byte that is not in it.
void FillSkipTable(TSkipTable& Skip, uint32_t Signature);

enum class TPath { Plain, Sse2, Avx2 };

// Whether this build and this processor can run Path.
bool IsAvailable(TPath Path);
// The fastest path available, chosen once.
TPath BestPath();
const char* PathName(TPath Path);

// Searches with the given path; Skip must have been filled for Signature
// (only the plain path reads it).
bool FindWith(TPath Path, const uint8_t* Buffer, int64_t Size, const TSkipTable& Skip,
              uint32_t Signature, int64_t MinBytes, int64_t& Cursor);

// Searches with the fastest path available.
bool Find(const uint8_t* Buffer, int64_t Size, const TSkipTable& Skip, uint32_t Signature,
          int64_t MinBytes, int64_t& Cursor);

}  // namespace SignatureSearch
