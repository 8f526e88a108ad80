// The central directory headers that survive in the input, as a second
// witness for what local headers do not hold: the host system, the
// attributes (Unix modes, links), comments and the extra blocks readers take
// from the directory, the sizes of an entry whose descriptor has no
// signature, and whether a long name is an archive's own. Finding and judging
// entries never depends on it.
//
// Contract:
// - Headers are found by their signature and read with the bounds checks of
//   CentralHeaderReader; the index holds 24 bytes per header found.
// - Collect searches a stretch of the input; SearchAll searches the whole of
//   it, once. Lookups see what has been collected so far.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "salvage/FileInfo.h"
#include "zip/CentralHeader.h"
#include "zip/SignatureSearch.h"

class TCentralWitness {
  public:
    static constexpr uint64_t NoMatch = UINT64_MAX;

    void Reset(const uint8_t* Buffer, int64_t Size);
    // Adds the central headers whose signatures begin in [Begin, End).
    void Collect(int64_t Begin, int64_t End);
    // Adds every central header of the input, unless that was done before.
    void SearchAll();
    bool SearchedAll() const { return FSearchedAll; }
    bool Empty() const { return FFound.empty(); }

    // Whether a header holds exactly these name bytes.
    bool HoldsName(std::string_view Name);
    // Calls Visit with each header of this name, MaxVisits of them at most.
    template <typename TVisit>
    void ForEachNamed(std::string_view Name, TVisit&& Visit, size_t MaxVisits = SIZE_MAX);

    // For each entry, the offset of the central header that matches it
    // (NoMatch where none does): the same name bytes, CRC-32, sizes and
    // method. Among several (duplicate names), the one whose recorded local
    // header offset, moved by the shift the unique matches show (a
    // self-extractor's prefix), is the entry's offset. A header matches one
    // entry at most.
    std::vector<uint64_t> Match(const TEntryList& Entries);
    // The shift the last Match saw most: where the input's entries lie
    // against the offsets its directory records (a self-extractor's prefix).
    int64_t Shift() const { return FShift; }
    // The offsets of the headers collected, in the order of their offsets.
    std::vector<uint64_t> Offsets() const;

    // The header at Offset, which Collect found.
    TCentralHeader Header(uint64_t Offset) const;
    // Readers look for the end records from the file's end backwards, so
    // bytes written near them that spell one of their signatures could be
    // taken for one: comments and extra blocks that do are not carried.
    static bool HoldsEndRecordSignature(std::string_view Bytes);
    // The archive comment of an end record that ends exactly where the input
    // does and begins at or after NotBefore; empty when there is none, or
    // when the comment holds an end record's signature, which readers would
    // take for the archive's own.
    std::string_view ArchiveComment(int64_t NotBefore) const;

  private:
    // One header found: sorted by its name, then by what it says of the
    // data, then by the local header offset it records, so that the headers
    // an entry may match lie together, in the order a shift is looked up in.
    // Names are ordered by their hash first, which spares most comparisons
    // a read of the input, and then by their bytes: names whose hashes an
    // input makes collide still each have a place of their own.
    struct TFound {
        uint32_t NameHash;
        uint32_t ContentHash;  // CRC-32, sizes and method
        uint64_t RecordedOffset;
        uint64_t Offset;
    };
    static uint32_t HashName(std::string_view Name);
    // The order of a header's name against a name and its hash: the name's
    // bytes are read only where the hashes are equal.
    std::strong_ordering CompareName(const TFound& Found, uint32_t Hash,
                                     std::string_view Name) const {
        return Found.NameHash != Hash ? Found.NameHash <=> Hash : NameAt(Found.Offset) <=> Name;
    }
    bool Before(const TFound& A, const TFound& B) const;
    std::string_view NameAt(uint64_t Offset) const;
    static uint32_t HashContent(uint32_t Crc32, uint64_t CompressedSize, uint64_t UncompressedSize,
                                uint16_t Method);
    std::string_view NameOf(const TCentralHeader& Header) const;
    void Sort();

    const uint8_t* FBuffer = nullptr;
    int64_t FSize = 0;
    std::vector<TFound> FFound;
    bool FSorted = true;
    bool FSearchedAll = false;
    int64_t FShift = 0;
    SignatureSearch::TSkipTable FSkip{};
};

template <typename TVisit>
void TCentralWitness::ForEachNamed(std::string_view Name, TVisit&& Visit, size_t MaxVisits) {
    Sort();
    const uint32_t Hash = HashName(Name);
    auto At = std::partition_point(FFound.begin(), FFound.end(), [&](const TFound& Found) {
        return CompareName(Found, Hash, Name) < 0;
    });
    for (size_t Visits = 0;
         At != FFound.end() && CompareName(*At, Hash, Name) == 0 && Visits < MaxVisits;
         ++At, ++Visits) {
        Visit(Header(At->Offset));
    }
}
