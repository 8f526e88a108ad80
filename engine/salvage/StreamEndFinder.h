// Where a compressed stream ends, for an entry whose descriptor has no
// signature and whose central header is gone: the descriptor's 12 bytes
// then follow the end of the stream. The engine decodes nothing itself; a
// front end that links the decoders hands it a finder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "salvage/DecodeBudget.h"

struct TStreamEnd {
    uint64_t CompressedSize = 0;    // the stream's length
    uint64_t UncompressedSize = 0;  // what it decodes to
    uint32_t Crc32 = 0;             // of what it decodes to
};

class TStreamEndFinder {
  public:
    // Whether the entry's data ends at End: the descriptor after it holds
    // its values. A stream may end at more than one place (Zstandard between
    // any two frames); the entry's is the one its descriptor follows.
    using TAcceptEnd = std::function<bool(const TStreamEnd& End)>;

    virtual ~TStreamEndFinder() = default;
    // Decodes the stream of an entry of this method and flags that begins
    // at Data, of which Available bytes may be read, drawing every decoded
    // byte from Budget, and returns the first place where it may end that
    // Accept takes. Nothing when the method's streams do not mark their end,
    // the stream reaches no such end within Available bytes, it decodes to
    // more than any stream of that length honestly does, the budget is
    // spent, or the run is cancelled.
    virtual std::optional<TStreamEnd> FindEnd(uint16_t Method, uint16_t Flags, const uint8_t* Data,
                                              uint64_t Available, TDecodeBudget& Budget,
                                              const TAcceptEnd& Accept) = 0;
};
