// The central directory headers that survive in the input, as a second
// witness for what local headers do not hold: the host system, the
// attributes (Unix modes, links), comments and the extra blocks readers take
// from the directory, the sizes of an entry whose descriptor has no
// signature, and whether a long name is an archive's own. Finding entries
// never depends on it, but judging does for those last two: a name over 80
// bytes that nothing else confirms is kept when a header here holds it and
// dropped when the directory is gone. With a checker, it also gives back the
// entries whose local header is damaged but whose central header survives.
//
// Contract:
// - Headers are found by their signature and read with the bounds checks of
//   CentralHeaderReader; the index holds 24 bytes per header found, and
//   32 more once a lookup by offset needs the whole input searched.
// - CollectBetween searches the bytes between the kept entries; SearchAll
//   searches the whole input, once. Lookups see what has been collected.
// - Match writes each kept entry's matched header into its record
//   (CentralOffset); the writer then asks what the new header carries.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/Classes.h"
#include "salvage/EntryCheck.h"
#include "salvage/FileInfo.h"
#include "salvage/ReleaseBehind.h"
#include "zip/CentralHeader.h"
#include "zip/ExtraField.h"
#include "zip/SignatureSearch.h"

class TCentralWitness {
  public:
    void Reset(const uint8_t* Buffer, int64_t Size);
    // The input whose PlaceOnDisk turns a header's (disk, offset) into a
    // position in the buffer: a split archive joined into one. Without one
    // every offset is a position in the buffer, whatever its disk.
    void SetPlaces(const TCustomMemoryStream* Input) { FPlaces = Input; }
    // Adds the central headers whose signatures begin in [Begin, End).
    void Collect(int64_t Begin, int64_t End);
    // Adds the central headers that no kept entry covers: a search over the
    // bytes between the kept local parts, which the scan has read already,
    // unless the scan needed the whole input searched.
    void CollectBetween(const TEntryList& Entries);
    // Adds every central header of the input, unless that was done before.
    void SearchAll();
    bool SearchedAll() const { return FSearchedAll; }
    bool Empty() const { return FFound.empty(); }

    // The witness reads only the directory's own bytes. A central header
    // that lies inside a kept entry's local part, or runs into one, is that
    // entry's data (an archive stored inside it), never a witness. The scan
    // adds each kept part as it keeps it, in the order of their offsets;
    // Match and the recovery take the final list.
    void AddKeptPart(uint64_t Begin, uint64_t End);
    void SetKeptParts(const TEntryList& Entries);
    // Whether Header is a witness: outside every kept part, and outside
    // [ExceptBegin, ExceptEnd), the entry being judged.
    bool IsWitness(const TCentralHeader& Header, uint64_t ExceptBegin = 0,
                   uint64_t ExceptEnd = 0) const;
    // Whether Offset lies at or inside a record of the old directory: a
    // central header collected, or an end record's signature.
    bool InDirectory(uint64_t Offset);
    // Whether a witness header that records Entry's local header offset (or
    // that offset moved by the prefix the end record shows) and its CRC-32,
    // sizes and method holds a name of which Name is a longer
    // copy: Name's length field was damaged. A streamed entry, whose local
    // header holds no CRC-32 or sizes, is never so judged.
    bool HoldsShorterName(std::string_view Name, const TFileInfo& Entry);
    // Whether a witness header outside Entry's bytes (up to End) records its
    // local header (RecordsEntry below) with Name and its CRC-32, sizes and
    // method: the directory vouches for the sizes as they stand.
    bool ConfirmsSizes(std::string_view Name, const TFileInfo& Entry, uint64_t End);
    // Whether a header of a name that passes the name rules records the
    // local header at Offset: an entry dropped there may come back from the
    // directory.
    bool RecordsLocalHeader(uint64_t Offset);

    // Whether a witness header outside [ExceptBegin, ExceptEnd) holds
    // exactly these name bytes.
    bool HoldsName(std::string_view Name, uint64_t ExceptBegin = 0, uint64_t ExceptEnd = 0);
    // Calls Visit with each header of this name, MaxVisits of them at most.
    template <typename TVisit>
    void ForEachNamed(std::string_view Name, TVisit&& Visit, size_t MaxVisits = SIZE_MAX);

    // Sets each entry's CentralOffset to the central header that matches it
    // (NoCentral where none does): the same name bytes, CRC-32, sizes and
    // method. Among several (duplicate names), the one whose recorded local
    // header offset, moved by the shift the unique matches show (a
    // self-extractor's prefix), is the entry's offset. A header matches one
    // entry at most. Behind, if given, is told of the entries passed.
    void Match(TEntryList& Entries, TReleaseBehind* Behind = nullptr);
    // The shift the last Match saw most: where the input's entries lie
    // against the offsets its directory records (a self-extractor's prefix).
    int64_t Shift() const { return FShift; }
    // The offsets of the headers collected, in the order of their offsets.
    std::vector<uint64_t> Offsets() const;

    // The header at Offset, which Collect found.
    TCentralHeader Header(uint64_t Offset) const;
    // Where Header's local header lies in the buffer: the offset it records
    // (on its disk), moved by the shift of the last Match; none when that
    // is not in the buffer with room for a local header.
    std::optional<uint64_t> LocalHeaderPlace(const TCentralHeader& Header) const;
    // The entries that only the directory still knows and that no check can
    // bring back whole (LostLocalHeaders.cpp): each central header that no
    // entry of Entries (the final kept list) matched, whose local header is
    // gone (no signature where it records it) and whose data's place the
    // next entry's start gives, goes to Found as a record that a partial
    // salvage reads: LocalHeaderOffset where the directory puts the header,
    // DataOffset() where the data begins, the header's name (NamePlace()),
    // method, flags but bit 3, times, CRC-32 and sizes, reason
    // LocalHeaderLost.
    void ForEachLostLocalHeader(const TEntryList& Entries,
                                const std::function<void(const TFileInfo& Entry)>& Found);

    // What the new central header of Entry carries beyond its record: from
    // the matched header, version made by, attributes (Matched), every extra
    // block that parses but ZIP64's, which the writer makes anew, and its
    // comment; without one, the central form of each local block that has
    // one (zip/CentralForm.h), since readers take those blocks from the
    // directory. The one Unicode-path block carried is the entry's own
    // (OwnUnicodePath), in its place or, when the matched header holds no
    // such block, after the others. A block or comment that spells an end
    // record's signature is left out alone. Scratch holds the blocks.
    std::optional<TCentralHeader> Matched(const TFileInfo& Entry) const;
    std::span<const uint8_t> CarriedExtra(const TFileInfo& Entry,
                                          std::vector<uint8_t>& Scratch) const;
    std::span<const uint8_t> CarriedComment(const TFileInfo& Entry) const;
    // The name readers take for Entry from the repaired archive: the name a
    // sound Unicode-path block of its own header gives (the local header,
    // or the central one a local header is written anew from), else the
    // header's name. Known when the scan judges the entry, before any
    // match, so that its report can say it: the new central header then
    // carries that block and no other.
    std::string_view NameReadersUse(const TFileInfo& Entry) const;
    // That block: the only Unicode-path block of the header whose name the
    // entry takes, which names it (NameRules::UnicodePathName) and spells no
    // end record's signature.
    std::optional<TExtraBlock> OwnUnicodePath(const TFileInfo& Entry) const;

    // With a checker: the directory's headers that no kept entry matched,
    // whose data lies where no kept entry does and verifies, are added to
    // Entries (after the scan's, in the order of their offsets) with their
    // local header to be written anew, and reported.
    void RecoverFromDirectory(TEntryList& Entries, TEntryChecker& Checker, TDecodeBudget& Budget,
                              const std::function<void(const TFileInfo& Entry)>& Report);
    // Readers look for the end records from the file's end backwards, so
    // bytes written near them that spell one of their signatures could be
    // taken for one: comments and extra blocks that do are not carried.
    static bool HoldsEndRecordSignature(std::string_view Bytes);
    // The archive comment of the last end record at or after NotBefore whose
    // comment fits inside the input, whatever follows it (junk, a trailer);
    // empty when there is none, or when the comment holds an end record's
    // signature, which readers would take for the archive's own.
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
    bool SameMetadata(const TCentralHeader& A, const TCentralHeader& B) const;
    std::pair<const uint8_t*, uint16_t> OwnExtra(const TFileInfo& Entry) const;
    static std::string_view BlockBytes(const TExtraBlock& Block);
    static bool AppendUnlessSignature(std::vector<uint8_t>& Out, std::string_view Bytes);
    // The offset of the last end record at or after NotBefore whose comment
    // fits inside the input, or -1.
    int64_t LastEndRecord(int64_t NotBefore) const;
    // Where the end record's directory lies against the offset it records,
    // when there is an end record to say it.
    std::optional<int64_t> EndRecordShift();
    // Calls Visit with each header, the whole input searched, that records
    // the local header at Offset itself or moved by the end record's shift.
    template <typename TVisit>
    void ForEachRecording(uint64_t Offset, TVisit&& Visit);
    void Sort();
    static bool OverlapsKept(const TEntryList& Entries, uint64_t Begin, uint64_t End);
    // The record of an entry whose local header is written anew from the
    // central header at CentralOffset, for the local header's place Local.
    static TFileInfo RecordOfCentral(const TCentralHeader& Central, uint64_t Local,
                                     uint64_t CentralOffset);

    // Sorted by offset once the whole input is searched, with the largest
    // end so far: which headers cover an offset, and by recorded offset.
    void IndexByOffset();
    // Whether [Begin, End) meets a kept part.
    bool MeetsKeptPart(uint64_t Begin, uint64_t End) const;

    // A recorded offset in the buffer, or NoPlace for a disk not there.
    static constexpr uint64_t NoPlace = UINT64_MAX;
    uint64_t PlaceOf(uint32_t Disk, uint64_t Offset) const;

    const uint8_t* FBuffer = nullptr;
    int64_t FSize = 0;
    const TCustomMemoryStream* FPlaces = nullptr;
    std::vector<TFound> FFound;
    std::vector<uint64_t> FPartBegin;   // the kept parts' starts, in order
    std::vector<uint64_t> FPartMaxEnd;  // the largest end among the parts up to each
    std::vector<std::pair<uint64_t, uint64_t>> FByOffset;    // offset, largest end so far
    std::vector<std::pair<uint64_t, uint64_t>> FByRecorded;  // recorded offset, offset
    bool FIndexed = false;
    bool FSorted = true;
    bool FSearchedAll = false;
    int64_t FShift = 0;
    std::optional<int64_t> FEndShift;
    bool FEndShiftKnown = false;
    SignatureSearch::TSkipTable FSkip{};
    SignatureSearch::TSkipTable FEndSkip{};
};

template <typename TVisit>
void TCentralWitness::ForEachRecording(uint64_t Offset, TVisit&& Visit) {
    SearchAll();
    const std::optional<int64_t> EndShift = EndRecordShift();
    IndexByOffset();
    const int64_t Shifts[] = {0, EndShift.value_or(0)};
    const size_t Count = EndShift.value_or(0) != 0 ? 2 : 1;
    for (size_t K = 0; K < Count; ++K) {
        // Offsets in the input, and shifts no larger than it, fit 63 bits.
        const int64_t Recorded = static_cast<int64_t>(Offset) - Shifts[K];
        if (Recorded < 0) {
            continue;
        }
        const auto Key = static_cast<uint64_t>(Recorded);
        for (auto At = std::lower_bound(FByRecorded.begin(), FByRecorded.end(),
                                        std::pair{Key, uint64_t{0}});
             At != FByRecorded.end() && At->first == Key; ++At) {
            Visit(Header(At->second));
        }
    }
}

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
