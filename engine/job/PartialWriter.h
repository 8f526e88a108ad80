// A second writer beside the repair's (--partial): an archive of what the
// dropped entries' data still gives back. The engine knows nothing of how
// the data is read back; the decoders' side implements this.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "job/DroppedEntries.h"
#include "job/GivenPieces.h"
#include "platform/Classes.h"
#include "salvage/DecodeBudget.h"

// What one entry gave back.
struct TEntryGivenBack {
    uint64_t Bytes = 0;  // 0: the entry is not in the archive
    // The bytes stop at the most that the entry's compressed bytes present
    // can decode to, though its data went on (expands-too-far).
    bool Bounded = false;
    TGivenPieces Pieces{};  // where its bytes stand
};

class TPartialWriter {
  public:
    virtual ~TPartialWriter() = default;
    // Writes to Output an archive of what each entry's data gives back, in
    // the order given, and returns what each entry gave back. Writes
    // nothing when no entry gives anything back. Buffer holds the whole
    // input; CheckPoint is called between steps and may raise to stop the
    // run. What the entries give back together draws on Budget, the run's.
    virtual std::vector<TEntryGivenBack> Write(const uint8_t* Buffer,
                                               const std::vector<TDroppedEntry>& Entries,
                                               TStream& Output,
                                               const std::function<void()>& CheckPoint,
                                               TDecodeBudget& Budget) = 0;
};
