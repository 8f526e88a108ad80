#include "EntryVerifier.h"

#include <algorithm>
#include <string>

#include "Crc32.h"
#include "DecoderRegistry.h"
#include "platform/SysUtils.h"
#include "zip/ExtraField.h"

namespace {

// Bytes that one byte of a method's compressed data decodes to at most, from
// the way each format codes its longest output:
// - deflate: a match of 258 bytes costs at least 2 bits (a length code and a
//   distance code of 1 bit each), 129 bytes a bit, 1032 a byte;
// - bzip2: a block costs at least 173 bits (magic 48, CRC 32, randomised 1,
//   origin 24, byte map 32, groups 3, selectors 15 + 1, two coding tables of
//   8, one symbol) and holds at most 900,000 bytes of run-length codes, each
//   5 bytes of which (4 equal bytes and a count up to 251) make 255: at most
//   45,900,000 bytes per 20 bytes;
// - LZMA (and xz, LZMA2): each binary decision of the range coder costs at
//   least -log2(2017/2048) = 0.022 bits (an adapted probability stays 31/2048
//   from certainty), and the longest output, a repeated match of 273 bytes,
//   takes 14 decisions: 19.5 bytes per 0.022 bits, below 7,200 a byte; 8,000
//   leaves room for the coder's rounding;
// - Zstandard: every block has a 3-byte header and decodes to at most 128 KiB
//   (the format's largest block), 43,691 a byte.
uint64_t BytesPerByte(uint16_t Method) {
    switch (Method) {
        case ZipMethod::Stored:
            return 1;
        case ZipMethod::Deflate:
            return 1032;
        case ZipMethod::Bzip2:
            return 45'900'000 / 20;
        case ZipMethod::Lzma:
        case ZipMethod::Xz:
            return 8'000;
        case ZipMethod::Zstd:
            return (128 * 1024 + 2) / 3;
        default:
            return 0;
    }
}

// Decodes the entry's data and compares it with its recorded size and CRC-32.
TEntryVerdict DecodeAndCompare(TDecoder& Decoder, const uint8_t* Buffer, const TFileInfo& Entry,
                               std::span<uint8_t> Scratch, const std::atomic<bool>* Cancel,
                               TDecodeBudget* Budget, const TReleaseInput* Release) {
    // The decoded bytes are counted, checked and thrown away, never kept:
    // the output stops one byte past the recorded size, so a stream that
    // goes on (a bomb) costs no more than the recorded size in time.
    std::span<const uint8_t> In(Buffer + Entry.DataOffset(), Entry.CompressedSize);
    const uint64_t Limit =
        Entry.UncompressedSize == UINT64_MAX ? UINT64_MAX : Entry.UncompressedSize + 1;
    uint64_t Total = 0;
    uint32_t Crc = 0;
    uint64_t Released = Entry.DataOffset();
    for (;;) {
        if (Cancel != nullptr && Cancel->load(std::memory_order_relaxed)) {
            return {TVerdictReason::Sound, {}};
        }
        const auto Room = static_cast<size_t>(std::min<uint64_t>(Scratch.size(), Limit - Total));
        const TDecodeStep Step = Decoder.Step(In, Scratch.first(Room));
        In = In.subspan(Step.Consumed);
        if (const auto Read = static_cast<uint64_t>(In.data() - Buffer);
            Release != nullptr && Read - Released >= ReleaseStep) {
            (*Release)(Released, Read - Released);
            Released = Read;
        }
        if (Budget != nullptr &&
            !Budget->Spend(std::max<uint64_t>(Step.Output.size(), Step.Consumed))) {
            return {TVerdictReason::DataDoesNotDecode, "the run's decode budget is spent"};
        }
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

uint64_t MaxExpansion(uint16_t Method, uint64_t Compressed) {
    const uint64_t PerByte = BytesPerByte(Method);
    if (PerByte == 0 || Compressed > UINT64_MAX / PerByte) {
        return UINT64_MAX;
    }
    return Compressed * PerByte;
}

TEntryVerdict VerifyEntry(const uint8_t* Buffer, int64_t BufferSize, const TFileInfo& Entry,
                          std::span<uint8_t> Scratch, const std::atomic<bool>* Cancel,
                          TDecodeBudget* Budget, const TReleaseInput* Release) {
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
    // The decoder sees only the compressed size's bytes, so it could never
    // reach such a recorded size: a bomb's lie is caught without decoding the
    // many gigabytes its stream may hold.
    if (const uint64_t Most = MaxExpansion(Entry.Method, Entry.CompressedSize);
        Entry.UncompressedSize > Most) {
        return {TVerdictReason::ExpandsTooFar,
                "recorded " + std::to_string(Entry.UncompressedSize) + " bytes, at most " +
                    std::to_string(Most) + " from " + std::to_string(Entry.CompressedSize)};
    }
    TEntryVerdict Verdict =
        DecodeAndCompare(*Decoder, Buffer, Entry, Scratch, Cancel, Budget, Release);
    if (!ExtraParses && Verdict.Reason == TVerdictReason::Verified) {
        Verdict.Warn(TVerdictReason::ExtraFieldUnparsed);
    } else if (!ExtraParses && IsKept(Verdict.Reason)) {
        return {TVerdictReason::ExtraFieldDamaged, {}};
    }
    return Verdict;
}
