#include "EntryVerifier.h"

#include <algorithm>
#include <string>

#include "Crc32.h"
#include "DecoderRegistry.h"
#include "platform/SysUtils.h"
#include "zip/ExtraField.h"

namespace {

// Decodes the entry's data and compares it with its recorded size and CRC-32.
TEntryVerdict DecodeAndCompare(TDecoder& Decoder, const uint8_t* Buffer, const TFileInfo& Entry,
                               std::span<uint8_t> Scratch) {
    // The decoded bytes are counted, checked and thrown away, never kept:
    // the output stops one byte past the recorded size, so a stream that
    // goes on (a bomb) costs no more than the recorded size in time.
    std::span<const uint8_t> In(Buffer + Entry.DataOffset(), Entry.CompressedSize);
    const uint64_t Limit =
        Entry.UncompressedSize == UINT64_MAX ? UINT64_MAX : Entry.UncompressedSize + 1;
    uint64_t Total = 0;
    uint32_t Crc = 0;
    for (;;) {
        const auto Room = static_cast<size_t>(std::min<uint64_t>(Scratch.size(), Limit - Total));
        const TDecodeStep Step = Decoder.Step(In, Scratch.first(Room));
        In = In.subspan(Step.Consumed);
        Total += Step.Output.size();
        Crc = Crc32Update(Crc, Step.Output.data(), Step.Output.size());
        if (Step.State == TDecodeState::Damaged) {
            return {TVerdictReason::DataDoesNotDecode, Decoder.Message()};
        }
        if (Step.State == TDecodeState::Unsupported) {
            return {TVerdictReason::MethodNotSupported, Decoder.Message()};
        }
        if (Total > Entry.UncompressedSize) {
            return {TVerdictReason::SizeMismatch, "decodes to more than the recorded " +
                                                      std::to_string(Entry.UncompressedSize) +
                                                      " bytes"};
        }
        if (Step.State == TDecodeState::Done) {
            break;
        }
        if (Step.Consumed == 0 && Step.Output.empty()) {
            return {TVerdictReason::DataDoesNotDecode,
                    In.empty() ? "the stream is cut short" : "the decoder makes no progress"};
        }
    }
    if (Total != Entry.UncompressedSize) {
        return {TVerdictReason::SizeMismatch, "decodes to " + std::to_string(Total) +
                                                  " bytes, not the recorded " +
                                                  std::to_string(Entry.UncompressedSize)};
    }
    if (Crc != Entry.Crc32) {
        return {TVerdictReason::CrcMismatch,
                "CRC-32 0x" + Hex32(Crc) + ", recorded 0x" + Hex32(Entry.Crc32)};
    }
    return {TVerdictReason::Verified, {}};
}

}  // namespace

TEntryVerdict VerifyEntry(const uint8_t* Buffer, int64_t BufferSize, const TFileInfo& Entry,
                          std::span<uint8_t> Scratch) {
    const auto Size = static_cast<uint64_t>(BufferSize);
    const uint64_t ExtraOffset = Entry.ExtraOffset();
    const uint64_t DataOffset = Entry.DataOffset();
    // The scan keeps only entries that lie inside the input; a checker that
    // is handed anything else says so rather than read outside it.
    if (ExtraOffset + Entry.ExtraLength > Size || DataOffset > Size ||
        Entry.CompressedSize > Size - DataOffset) {
        return {TVerdictReason::DataTruncated, {}};
    }
    // An extra field that does not parse (alignment padding of 0xFF bytes, a
    // block hit by damage) is only a warning when the data checks out:
    // readers get past it. Data that cannot be checked has nothing to vouch
    // for the entry, which is then dropped.
    const bool ExtraParses =
        ExtraField::Walk(Buffer + ExtraOffset, Entry.ExtraLength, [](const TExtraBlock&) {});
    const auto Decoder = Entry.IsEncrypted() || Entry.Method == ZipMethod::Aes
                             ? nullptr
                             : MakeDecoder(Entry.Method, Entry.UncompressedSize, Entry.Flags);
    if (!Decoder) {
        if (!ExtraParses) {
            return {TVerdictReason::ExtraFieldDamaged, {}};
        }
        if (Entry.IsEncrypted() || Entry.Method == ZipMethod::Aes) {
            return {TVerdictReason::Encrypted, {}};
        }
        return {TVerdictReason::MethodNotSupported, "method " + std::to_string(Entry.Method)};
    }
    TEntryVerdict Verdict = DecodeAndCompare(*Decoder, Buffer, Entry, Scratch);
    if (!ExtraParses && Verdict.Reason == TVerdictReason::Verified) {
        Verdict.Warn(TVerdictReason::ExtraFieldUnparsed);
    } else if (!ExtraParses && IsKept(Verdict.Reason)) {
        return {TVerdictReason::ExtraFieldDamaged, {}};
    }
    return Verdict;
}
