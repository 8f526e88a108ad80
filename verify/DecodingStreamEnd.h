// Finds where an entry's compressed stream ends by decoding it, with the
// decoders verification uses; for streamed entries whose descriptor has no
// signature.
#pragma once

#include "salvage/StreamEndFinder.h"

#include <atomic>

// Holds no state of a run: the runs of several archives at once may share one.
class TDecodingStreamEnd : public TStreamEndFinder {
  public:
    // Once the flag is set, a decode stops at its next step and finds no
    // end: the run that set it is ending anyway. Not owned.
    void SetCancel(const std::atomic<bool>* Cancel) { FCancel = Cancel; }

    std::optional<TStreamEnd> FindEnd(uint16_t Method, uint16_t Flags, const uint8_t* Data,
                                      uint64_t Available, TDecodeBudget& Budget,
                                      const TAcceptEnd& Accept) override;

  private:
    const std::atomic<bool>* FCancel = nullptr;
};
