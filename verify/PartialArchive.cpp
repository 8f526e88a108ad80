#include "PartialArchive.h"

#include <algorithm>
#include <cstring>

#include "Crc32.h"
#include "DecoderRegistry.h"
#include "DeflateEncoder.h"
#include "EntryVerifier.h"
#include "LongNameCheck.h"
#include "SpoolFile.h"
#include "platform/SysUtils.h"
#include "salvage/ArchiveWriter.h"
#include "zip/Utf8Name.h"

using namespace ZipLayout;

namespace {

// What a decoder may make of data whose sizes are not known: deflate's
// largest ratio (1032 to 1) and a little, so that a stream that goes on and
// on (a bomb) stops.
constexpr uint64_t MaxRatio = 1032;
// Decoded bytes after which deflate must have shrunk them below this share
// to go on being tried.
constexpr uint64_t DeflateProbe = uint64_t{4} << 20;
constexpr uint64_t DeflateWorthPercent = 97;
constexpr uint64_t RatioSlack = 1 << 20;

// What one decode of an entry's data gave.
struct TDecoded {
    uint64_t Bytes = 0;
    bool GoesOn = false;  // stopped at the limit while the stream went on
};

// Decodes the entry's data as far as it goes: to the stream's end, the first
// damage, the end of the bytes present or Limit, handing each piece to Sink.
// The same input gives the same bytes every time.
template <typename TSink>
TDecoded DecodeAsFarAsItGoes(TPartialArchive::TMakeDecoder Make, const uint8_t* Buffer,
                             const TDroppedEntry& Entry, uint64_t Limit, std::span<uint8_t> Scratch,
                             const std::function<void()>& CheckPoint, TSink&& Sink) {
    const TFileInfo& Info = Entry.Info;
    // LZMA without its end marker stops after the size it is given, and
    // keeps a dictionary no larger.
    const auto Decoder =
        Make(Info.Method, Entry.SizesKnown ? GivenBackLimit(Entry) : UINT64_MAX - 1, Info.Flags);
    if (!Decoder) {
        return {};
    }
    std::span<const uint8_t> In(Buffer + Info.DataOffset(), Entry.DataLength());
    TDecoded Decoded;
    while (Decoded.Bytes < Limit) {
        CheckPoint();
        const auto Room =
            static_cast<size_t>(std::min<uint64_t>(Scratch.size(), Limit - Decoded.Bytes));
        const TDecodeStep Step = Decoder->Step(In, Scratch.first(Room));
        In = In.subspan(Step.Consumed);
        if (!Step.Output.empty()) {
            Sink(Step.Output);
            Decoded.Bytes += Step.Output.size();
        }
        if (Step.State != TDecodeState::More || (Step.Consumed == 0 && Step.Output.empty())) {
            return Decoded;
        }
    }
    // One byte more tells a stream cut by the limit from one that ends there.
    Decoded.GoesOn = !Decoder->Step(In, Scratch.first(1)).Output.empty();
    return Decoded;
}

// What one entry gives back, as its headers say it.
struct TGiven {
    uint64_t Size = 0;
    uint64_t CompressedSize = 0;
    uint32_t Crc32 = 0;
    bool Deflated = false;
};

// The record that the central header is made from, and whose fields the
// local header repeats.
TFileInfo GivenRecord(const TFileInfo& Source, std::string_view Name, const TGiven& Given) {
    TFileInfo Info;
    Info.Method = Given.Deflated ? ZipMethod::Deflate : ZipMethod::Stored;
    // Only the name's encoding carries over; a flag that the name belies
    // would make readers refuse the archive.
    Info.Flags = ZipName::FlagsUtf8Wrongly(Source.Flags, Name) ? 0 : Source.Flags & FlagUtf8;
    Info.ModTime = Source.ModTime;
    Info.ModDate = Source.ModDate;
    Info.Crc32 = Given.Crc32;
    Info.CompressedSize = Given.CompressedSize;
    Info.UncompressedSize = Given.Size;
    Info.NameLength = Source.NameLength;
    const bool Zip64 = Given.Size >= Zip64Overflow || Given.CompressedSize >= Zip64Overflow;
    Info.VersionNeeded = Zip64 ? Zip64VersionNeeded : 20;
    Info.ExtraLength = Zip64 ? ExtraBlockHeaderLen + Zip64LocalExtraLen : 0;
    return Info;
}

void WriteBytes(TStream& Output, const void* Bytes, size_t Count) {
    if (Output.Write(Bytes, static_cast<int64_t>(Count)) != static_cast<int64_t>(Count)) {
        throw Exception("Stream write error");
    }
}

// The local header, the name and, for sizes past 32 bits, the ZIP64 block
// with both sizes, which the header's fields then send readers to.
void WriteLocalHeader(TStream& Output, const TFileInfo& Info, const uint8_t* Name) {
    std::vector<uint8_t> Header;
    ArchiveWriter::AppendLocalHeader(Header, Info, Name);
    WriteBytes(Output, Header.data(), Header.size());
}

class TPartialRun {
  public:
    TPartialRun(TPartialArchive::TMakeDecoder Make, const uint8_t* Buffer, TStream& Output,
                const std::function<void()>& CheckPoint)
        : FMakeDecoder(Make),
          FBuffer(Buffer),
          FOutput(Output),
          FCheckPoint(CheckPoint),
          FScratch(VerifyScratchLen),
          FCopyBuffer(VerifyScratchLen) {}

    // One entry's local part, and what it gave back (no bytes: no part);
    // Allowed bytes at most, what the run's decode budget still holds.
    TEntryGivenBack WriteEntry(const TDroppedEntry& Entry, uint64_t Allowed) {
        const uint64_t Limit = std::min(GivenBackLimit(Entry), Allowed);
        // First pass: size, CRC-32 and the deflated bytes, into the spool.
        FSpool.Clear();
        const auto Encoder = MakeDeflateEncoder();
        TGiven Given;
        const auto Spool = [this](std::span<const uint8_t> Bytes) { FSpool.Append(Bytes); };
        // Deflate is tried on the first bytes only: data that does not
        // shrink there (already compressed, or random) is stored without
        // deflating the rest, which would cost most of the run.
        bool Deflating = true;
        uint64_t Fed = 0;
        const TDecoded Decoded = DecodeAsFarAsItGoes(
            FMakeDecoder, FBuffer, Entry, Limit, FScratch, FCheckPoint,
            [&](std::span<const uint8_t> Bytes) {
                Given.Crc32 = Crc32Update(Given.Crc32, Bytes.data(), Bytes.size());
                if (!Deflating) {
                    return;
                }
                Encoder->Feed(Bytes, false, Spool);
                Fed += Bytes.size();
                if (Fed >= DeflateProbe && FSpool.Size() * 100 > Fed * DeflateWorthPercent) {
                    Deflating = false;
                    FSpool.Clear();
                }
            });
        Given.Size = Decoded.Bytes;
        if (Given.Size == 0) {
            return {};
        }
        if (Deflating) {
            Encoder->Feed({}, true, Spool);
        }
        Given.Deflated = Deflating && FSpool.Size() < Given.Size;
        Given.CompressedSize = Given.Deflated ? FSpool.Size() : Given.Size;

        const TFileInfo& Source = Entry.Info;
        const uint8_t* Name = FBuffer + Source.NameOffset();
        const TFileInfo Info =
            GivenRecord(Source, {reinterpret_cast<const char*>(Name), Source.NameLength}, Given);
        const auto Offset = static_cast<uint64_t>(FOutput.Position());
        WriteLocalHeader(FOutput, Info, Name);
        if (Given.Deflated) {
            FSpool.CopyTo(FOutput, FCopyBuffer, FCheckPoint);
        } else {
            // Stored: the same bytes again, decoded a second time rather
            // than held.
            DecodeAsFarAsItGoes(FMakeDecoder, FBuffer, Entry, Given.Size, FScratch, FCheckPoint,
                                [this](std::span<const uint8_t> Bytes) {
                                    WriteBytes(FOutput, Bytes.data(), Bytes.size());
                                });
        }
        ArchiveWriter::AppendHeader(FDirectory, Info, Name, Offset);
        ++FCount;
        // The limit stopped a stream that went on: past the recorded size it
        // is the most that the bytes present can decode to.
        const bool Bounded = Decoded.GoesOn && Entry.SizesKnown &&
                             Limit < Source.UncompressedSize && Limit == GivenBackLimit(Entry);
        return {Given.Size, Bounded};
    }

    void WriteDirectory() {
        if (FCount == 0) {
            return;
        }
        const auto DirOffset = static_cast<uint64_t>(FOutput.Position());
        WriteBytes(FOutput, FDirectory.data(), FDirectory.size());
        const auto DirEnd = static_cast<uint64_t>(FOutput.Position());
        std::vector<uint8_t> End;
        ArchiveWriter::AppendEndRecords(End, FCount, DirEnd - DirOffset, DirOffset, DirEnd);
        WriteBytes(FOutput, End.data(), End.size());
    }

  private:
    TPartialArchive::TMakeDecoder FMakeDecoder;
    const uint8_t* FBuffer;
    TStream& FOutput;
    const std::function<void()>& FCheckPoint;
    std::vector<uint8_t> FScratch;
    std::vector<uint8_t> FCopyBuffer;
    TSpoolFile FSpool;
    std::vector<uint8_t> FDirectory;
    uint64_t FCount = 0;
};

}  // namespace

uint64_t GivenBackLimit(const TDroppedEntry& Entry) {
    const uint64_t Length = Entry.DataLength();
    if (Entry.SizesKnown) {
        return std::min(Entry.Info.UncompressedSize, MaxExpansion(Entry.Info.Method, Length));
    }
    return Length > (UINT64_MAX - RatioSlack) / MaxRatio ? UINT64_MAX
                                                         : Length * MaxRatio + RatioSlack;
}

// An entry dropped for a long name that nothing confirmed gives back only
// what its data confirms (LongNameCheck.h).
bool TPartialArchive::NameStands(const uint8_t* Buffer, const TDroppedEntry& Entry,
                                 TDecodeBudget& Budget,
                                 const std::function<void()>& CheckPoint) const {
    return !Entry.NameUnconfirmed ||
           DataConfirmsLongName(FMakeDecoder, Buffer, Entry,
                                std::min(GivenBackLimit(Entry), Budget.Left()), Budget, CheckPoint);
}

std::vector<TEntryGivenBack> TPartialArchive::Write(const uint8_t* Buffer,
                                                    const std::vector<TDroppedEntry>& Entries,
                                                    TStream& Output,
                                                    const std::function<void()>& CheckPoint,
                                                    TDecodeBudget& Budget) {
    std::vector<TEntryGivenBack> Given(Entries.size());
    TPartialRun Run(FMakeDecoder, Buffer, Output, CheckPoint);
    // Dropped entries may lie inside one another: what they give back
    // together is held to the run's decode budget. Each entry's share is
    // fixed before it is decoded, so both passes over it agree.
    for (size_t I = 0; I < Entries.size(); ++I) {
        if (!NameStands(Buffer, Entries[I], Budget, CheckPoint)) {
            continue;
        }
        const uint64_t Allowed = Budget.Left();
        Given[I] = Run.WriteEntry(Entries[I], Allowed);
        Budget.Spend(std::min(Given[I].Bytes, Allowed));
    }
    Run.WriteDirectory();
    return Given;
}
