// The archive of what dropped entries give back (--partial): each entry's
// data decoded as far as its decoder goes, and read again after damage
// inside its stream (StreamResync.h, placed by PiecePlacement.h), under its
// own name, with the CRC-32 and size of those bytes, stored or deflated
// where that pays.
#pragma once

#include "DecoderRegistry.h"
#include "job/PartialWriter.h"

// The most that an entry gives back. With the sizes known, its recorded
// size, but never more than its method can decode from the compressed bytes
// present (MaxExpansion, the bound --verify holds recorded sizes to): a
// ZIP64 block may record a terabyte for a few kilobytes. Without them,
// deflate's largest ratio of the bytes present and a little.
uint64_t GivenBackLimit(const TDroppedEntry& Entry);

class TPartialArchive : public TPartialWriter {
  public:
    // The decoders come from the method table unless a test hands its own.
    using TMakeDecoder = decltype(&MakeDecoder);
    explicit TPartialArchive(TMakeDecoder Make = MakeDecoder) : FMakeDecoder(Make) {}

    std::vector<TEntryGivenBack> Write(const uint8_t* Buffer,
                                       const std::vector<TDroppedEntry>& Entries, TStream& Output,
                                       const std::function<void()>& CheckPoint,
                                       TDecodeBudget& Budget) override;

  private:
    bool NameStands(const uint8_t* Buffer, const TDroppedEntry& Entry, TDecodeBudget& Budget,
                    const std::function<void()>& CheckPoint) const;

    TMakeDecoder FMakeDecoder;
};
