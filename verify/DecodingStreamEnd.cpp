#include "DecodingStreamEnd.h"

#include <algorithm>
#include <memory>

#include "Crc32.h"
#include "DecoderRegistry.h"
#include "EntryVerifier.h"

namespace {

// Methods whose streams say where they end: not stored data, nor LZMA
// without its end marker, which ends after a size that only the descriptor
// knows.
bool MarksItsEnd(uint16_t Method, uint16_t Flags) {
    if (Method == ZipMethod::Stored) {
        return false;
    }
    return Method != ZipMethod::Lzma || (Flags & ZipLayout::FlagLzmaEndMarker) != 0;
}

constexpr uint64_t MaxBeyondDeflate = uint64_t{1} << 30;

}  // namespace

std::optional<TStreamEnd> TDecodingStreamEnd::FindEnd(uint16_t Method, uint16_t Flags,
                                                      const uint8_t* Data, uint64_t Available,
                                                      TDecodeBudget& Budget,
                                                      const TAcceptEnd& Accept) {
    if (!MarksItsEnd(Method, Flags)) {
        return std::nullopt;
    }
    // The size is unknown; the largest one keeps the whole dictionary.
    const auto Decoder = MakeDecoder(Method, UINT64_MAX - 1, Flags);
    if (!Decoder) {
        return std::nullopt;
    }
    // Left unfilled: most streams tried here are a header's bytes that fail
    // at once, and clearing the buffer cost each of them more than its decode.
    const auto Buffer = std::make_unique_for_overwrite<uint8_t[]>(VerifyScratchLen);
    const std::span<uint8_t> Scratch(Buffer.get(), VerifyScratchLen);
    std::span<const uint8_t> In(Data, Available);
    TStreamEnd End;
    for (;;) {
        if (FCancel != nullptr && FCancel->load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const TDecodeStep Step = Decoder->Step(In, Scratch);
        In = In.subspan(Step.Consumed);
        const uint64_t Examined = Available - In.size();
        // Empty blocks read input and make nothing: a step costs the larger.
        if (!Budget.Spend(std::max<uint64_t>(Step.Output.size(), Step.Consumed))) {
            return std::nullopt;
        }
        // A stream that decodes past what its bytes so far can hold is a
        // bomb, not an entry's data. Beyond deflate's ratio and 1 GiB more,
        // the scan stops trying too: a few kilobytes of bzip2 may honestly
        // hold gigabytes, which would stall the scan for minutes.
        const uint64_t Limit =
            std::min(MaxExpansion(Method, Examined),
                     MaxExpansion(ZipMethod::Deflate, Examined) + MaxBeyondDeflate);
        if (End.UncompressedSize + Step.Output.size() > Limit) {
            return std::nullopt;
        }
        End.UncompressedSize += Step.Output.size();
        End.Crc32 = Crc32Update(End.Crc32, Step.Output.data(), Step.Output.size());
        if (Step.State == TDecodeState::Done ||
            (Step.State == TDecodeState::More && Step.MayEndHere)) {
            End.CompressedSize = Available - In.size();
            if (Accept(End)) {
                return End;
            }
            // No descriptor after this frame: the entry's data goes on
            // with the next one.
        }
        if (Step.State != TDecodeState::More || (Step.Consumed == 0 && Step.Output.empty())) {
            return std::nullopt;
        }
    }
}
