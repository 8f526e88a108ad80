// Method 0: the data is the content. Handed through without a copy.
#include <algorithm>

#include "Decoders.h"

namespace {

class TStoredDecoder : public TDecoder {
  public:
    TDecodeStep Step(std::span<const uint8_t> In, std::span<uint8_t> Out) override {
        const size_t Count = std::min(In.size(), Out.size());
        return {Count == In.size() ? TDecodeState::Done : TDecodeState::More, Count,
                In.first(Count)};
    }
};

}  // namespace

std::unique_ptr<TDecoder> Decoders::MakeStored() {
    return std::make_unique<TStoredDecoder>();
}
