// Finds where an entry's compressed stream ends by decoding it, with the
// decoders verification uses; for streamed entries whose descriptor has no
// signature.
#pragma once

#include "salvage/StreamEnd.h"

// Holds no state: the runs of several archives at once may share one.
class TDecodingStreamEnd : public TStreamEndFinder {
  public:
    std::optional<TStreamEnd> FindEnd(uint16_t Method, uint16_t Flags, const uint8_t* Data,
                                      uint64_t Available, uint64_t& Examined,
                                      const TAcceptEnd& Accept) override;
};
