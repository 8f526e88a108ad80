// The input's pages let go of behind a pass over the entries in the order of
// their offsets, a step at a time (TCustomMemoryStream::ReleasePages): a pass
// that reads every entry's header then keeps few of its pages, where each
// header read maps the pages around it.
#pragma once

#include <cstdint>

#include "platform/Classes.h"

class TReleaseBehind {
  public:
    static constexpr uint64_t Step = uint64_t{16} << 20;

    // Without an input nothing is let go of.
    explicit TReleaseBehind(const TCustomMemoryStream* Input) : FInput(Input) {}

    // The pass reads nothing before Offset any more.
    void Passed(uint64_t Offset) {
        if (FInput != nullptr && Offset >= FReleased + Step) {
            FInput->ReleasePages(static_cast<int64_t>(FReleased),
                                 static_cast<int64_t>(Offset - FReleased));
            FReleased = Offset;
        }
    }

    // A new pass over the entries begins: the pages the last one let go of
    // may be back.
    void NewPass() { FReleased = 0; }

  private:
    const TCustomMemoryStream* FInput;
    uint64_t FReleased = 0;
};
