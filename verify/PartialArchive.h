// The archive of what dropped entries give back (--partial): each entry's
// data decoded as far as its decoder goes, under its own name, with the
// CRC-32 and size of those bytes, stored or deflated where that pays.
#pragma once

#include "job/PartialWriter.h"

class TPartialArchive : public TPartialWriter {
  public:
    std::vector<uint64_t> Write(const uint8_t* Buffer, const std::vector<TDroppedEntry>& Entries,
                                TStream& Output, const std::function<void()>& CheckPoint) override;
};
