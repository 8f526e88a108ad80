// Stands in until the resynchronising decode is built: no block start is
// found, and a decode from any point reads no block.
#include "DeflateResync.h"

namespace DeflateResync {

std::optional<uint64_t> FindBlockStart(std::span<const uint8_t>, uint64_t, TDecodeBudget&,
                                       const std::function<void()>&) {
    return std::nullopt;
}

TTail DecodeFrom(std::span<const uint8_t>, uint64_t StartBit, uint64_t, TDecodeBudget&,
                 const std::function<void()>&, const TSink&, const TBlockSink&) {
    return {StartBit, TTailEnd::Damaged, 0, 0};
}

}  // namespace DeflateResync
