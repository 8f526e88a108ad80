// A second writer beside the repair's (--partial): an archive of what the
// dropped entries' data still gives back. The engine knows nothing of how
// the data is read back; the decoders' side implements this.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "job/DroppedEntries.h"
#include "platform/Classes.h"

class TPartialWriter {
  public:
    virtual ~TPartialWriter() = default;
    // Writes to Output an archive of what each entry's data gives back, in
    // the order given, and returns per entry the bytes given back (0: the
    // entry is not in it). Writes nothing when no entry gives anything back.
    // Buffer holds the whole input; CheckPoint is called between steps and
    // may raise to stop the run.
    virtual std::vector<uint64_t> Write(const uint8_t* Buffer,
                                        const std::vector<TDroppedEntry>& Entries, TStream& Output,
                                        const std::function<void()>& CheckPoint) = 0;
};
