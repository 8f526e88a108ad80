// The entries that a run dropped after reading their names, with how far
// their data can run in the input: what a partial salvage can give back,
// and what the run counts when it only says so. Built from the reports
// alone; nothing is decoded here.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "job/GivenPieces.h"
#include "salvage/FileInfo.h"

struct TDroppedEntry {
    TFileInfo Info;  // with the reason of its drop
    // The data lies in [Info.DataOffset(), DataEnd) of the input at most: to
    // its recorded end, cut by the end of the input; for sizes that are not
    // known, to the next local header found or the end of the input.
    uint64_t DataEnd = 0;
    // Whether the recorded sizes can be taken for the data's (the drop was
    // for something else: the data is cut short, damaged or fails its CRC).
    bool SizesKnown = false;
    // The entry was dropped for a long name that nothing confirmed
    // (name-too-long): only a partial salvage that finds its data decoding
    // right after the name takes the name for the entry's own and gives the
    // data back. Such entries are kept only for a partial salvage, and are
    // not counted among the dropped entries whose data the input holds.
    bool NameUnconfirmed = false;

    uint64_t DataLength() const { return DataEnd - Info.DataOffset(); }
};

// What a run's dropped entries held, once it is complete.
struct TDroppedSummary {
    size_t Entries = 0;         // dropped entries whose data the input holds
    uint64_t BytesPresent = 0;  // bytes of that data
    // With a partial salvage: the entries given back, by their local
    // header's offset in the input, and the bytes of each.
    struct TGivenBack {
        uint64_t LocalHeaderOffset = 0;
        uint64_t Bytes = 0;
        std::string Name{};            // the name's bytes as the archive holds them
        bool Bounded = false;          // stopped at the most its bytes present decode to
        bool LocalHeaderLost = false;  // named and sized by its central header alone
        TGivenPieces Pieces{};         // where its bytes stand
    };
    std::vector<TGivenBack> GivenBack;
};

// Counts the dropped entries' data as the reports come; keeps the entries
// themselves only when asked to (for a partial salvage), so that a run that
// only says how much was dropped holds nothing per dropped header.
class TDroppedEntries {
  public:
    explicit TDroppedEntries(bool KeepEntries = true) : FKeepEntries(KeepEntries) {}

    // Every report of the run, in the order of the headers; InputSize is the
    // input's.
    void Add(const TEntryReport& Report, uint64_t InputSize);
    // An entry whose local header is lost (LostLocalHeaders.h), once every
    // report is in: kept for a partial salvage unless its data meets a
    // dropped entry's, and not counted among the dropped entries.
    void AddLost(const TFileInfo& Info, uint64_t InputSize);

    // The entries with data, in the order of their headers; empty unless
    // they are kept.
    std::vector<TDroppedEntry> Entries() const;
    // How many dropped entries have data in the input, and its bytes.
    size_t Count() const;
    uint64_t BytesPresent() const;

  private:
    void Close(TDroppedEntry& Entry);
    void Keep(const TDroppedEntry& Entry, bool Bounded);

    bool FKeepEntries;
    std::vector<TDroppedEntry> FEntries;  // when kept
    std::vector<TDroppedEntry> FLost;     // whose local header is lost, when kept
    // The dropped entries' spans from their header to their data's end, by
    // their begin, each end the largest so far: made at the first AddLost.
    std::vector<std::pair<uint64_t, uint64_t>> FSpans;
    // The entries whose data waits for the next header to end it: indices
    // into FEntries when kept, else the entries themselves.
    std::vector<size_t> FOpen;
    std::vector<TDroppedEntry> FOpenEntries;
    size_t FCount = 0;  // entries with data whose end is known
    uint64_t FBytes = 0;
};
