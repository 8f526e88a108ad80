#include "PartialArchive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "Crc32.h"
#include "DecoderRegistry.h"
#include "Decoders.h"
#include "DeflateEncoder.h"
#include "EntryVerifier.h"
#include "LongNameCheck.h"
#include "PiecePlacement.h"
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
    bool GoesOn = false;                      // stopped at the limit while the stream went on
    TDecodeState State = TDecodeState::More;  // More: the data or the limit ended it
    uint64_t Consumed = 0;                    // compressed bytes read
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
        Decoded.Consumed += Step.Consumed;
        if (!Step.Output.empty()) {
            Sink(Step.Output);
            Decoded.Bytes += Step.Output.size();
        }
        if (Step.State != TDecodeState::More || (Step.Consumed == 0 && Step.Output.empty())) {
            Decoded.State = Step.State;
            return Decoded;
        }
    }
    // One byte more tells a stream cut by the limit from one that ends there.
    Decoded.GoesOn = !Decoder->Step(In, Scratch.first(1)).Output.empty();
    return Decoded;
}

// Deflate by zlib, whichever inflate the method table holds: where the
// bytes present end inside the stream, it gives every byte they determine.
std::unique_ptr<TDecoder> MakeZlibDeflate(uint16_t, uint64_t, uint16_t) {
    return Decoders::MakeDeflateZlib();
}

// The CRC-32 of an entry's bytes and, while deflate pays, their deflated
// form in the spool.
class TDigest {
  public:
    explicit TDigest(TSpoolFile& Spool) : FSpool(Spool), FEncoder(MakeDeflateEncoder()) {
        FSpool.Clear();
    }

    void Add(std::span<const uint8_t> Bytes) {
        FCrc32 = Crc32Update(FCrc32, Bytes.data(), Bytes.size());
        FSize += Bytes.size();
        if (!FDeflating) {
            return;
        }
        FEncoder->Feed(Bytes, false, Spooled());
        FFed += Bytes.size();
        // Deflate is tried on the first bytes only: data that does not
        // shrink there (already compressed, or random) is stored without
        // deflating the rest, which would cost most of the run.
        if (FFed >= DeflateProbe && FSpool.Size() * 100 > FFed * DeflateWorthPercent) {
            FDeflating = false;
            FSpool.Clear();
        }
    }
    // Ends the deflated form; whether it is the one to write.
    bool Finish() {
        if (FDeflating) {
            FEncoder->Feed({}, true, Spooled());
        }
        return FDeflating && FSpool.Size() < FSize;
    }
    uint32_t Crc32() const { return FCrc32; }
    uint64_t Size() const { return FSize; }

  private:
    TDeflateEncoder::TSink Spooled() {
        return [this](std::span<const uint8_t> Bytes) { FSpool.Append(Bytes); };
    }

    TSpoolFile& FSpool;
    std::unique_ptr<TDeflateEncoder> FEncoder;
    uint32_t FCrc32 = 0;
    uint64_t FSize = 0;
    bool FDeflating = true;
    uint64_t FFed = 0;
};

const std::array<uint8_t, 64 << 10> Zeros{};

void SinkZeros(uint64_t Count, const TByteSink& Sink) {
    while (Count > 0) {
        const auto Now = static_cast<size_t>(std::min<uint64_t>(Count, Zeros.size()));
        Sink({Zeros.data(), Now});
        Count -= Now;
    }
}

// A piece's bytes with its unknown stretches as zeros.
TByteSink ZeroingUnknown(const TResyncPiece& Piece, const TByteSink& Sink, uint64_t& Offset) {
    return [&Piece, &Sink, &Offset](std::span<const uint8_t> Bytes) {
        for (const TGivenGap& Unknown : Piece.Unknown) {
            const uint64_t End = Unknown.At + Unknown.Length;
            while (!Bytes.empty() && Offset < End) {
                if (Offset < Unknown.At) {
                    const auto Known =
                        static_cast<size_t>(std::min<uint64_t>(Bytes.size(), Unknown.At - Offset));
                    Sink(Bytes.first(Known));
                    Bytes = Bytes.subspan(Known);
                    Offset += Known;
                    continue;
                }
                const auto Lost =
                    static_cast<size_t>(std::min<uint64_t>(Bytes.size(), End - Offset));
                SinkZeros(Lost, Sink);
                Bytes = Bytes.subspan(Lost);
                Offset += Lost;
            }
        }
        if (!Bytes.empty()) {
            Sink(Bytes);
            Offset += Bytes.size();
        }
    };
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

    // One entry's local part, and what it gave back (no bytes: no part).
    // The bytes decoded from the data's start draw on Budget as one share,
    // fixed before they are decoded so that every pass over them agrees;
    // what is read again after damage draws on it as it goes.
    TEntryGivenBack WriteEntry(const TDroppedEntry& Entry, TDecodeBudget& Budget) {
        const uint64_t Allowed = Budget.Left();
        const uint64_t Limit = std::min(GivenBackLimit(Entry), Allowed);
        // First pass: size, CRC-32 and the deflated bytes, into the spool.
        auto Digest = std::make_unique<TDigest>(FSpool);
        TPartialArchive::TMakeDecoder Make = FMakeDecoder;
        TDecoded Prefix =
            DecodeAsFarAsItGoes(Make, FBuffer, Entry, Limit, FScratch, FCheckPoint,
                                [&](std::span<const uint8_t> Bytes) { Digest->Add(Bytes); });
        // A deflate stream that stopped short of its end: zlib holds back
        // nothing that the bytes before the cut or the damage determine.
        const TFileInfo& Source = Entry.Info;
        bool Again = false;
        if (Source.Method == ZipMethod::Deflate && Prefix.State != TDecodeState::Done &&
            Prefix.Bytes < Limit && Make == MakeDecoder) {
            const TDecoded Zlib =
                DecodeAsFarAsItGoes(MakeZlibDeflate, FBuffer, Entry, Limit, FScratch, FCheckPoint,
                                    [](std::span<const uint8_t>) {});
            if (Zlib.Bytes > Prefix.Bytes) {
                Make = MakeZlibDeflate;
                Prefix = Zlib;
                Again = true;
            }
        }
        Budget.Spend(std::min(Prefix.Bytes, Allowed));

        const std::span<const uint8_t> Data(FBuffer + Source.DataOffset(), Entry.DataLength());
        const std::unique_ptr<TStreamResync> Resync =
            FMakeDecoder == MakeDecoder ? MakeStreamResync(Source.Method) : nullptr;
        // The size the entry records, where the data may be placed by it: the
        // sizes are known, or only the decoded size belied them (damage that
        // the decoder ran through).
        std::optional<uint64_t> Size;
        if ((Entry.SizesKnown || Source.Reason == TVerdictReason::SizeMismatch) &&
            Source.UncompressedSize <= GivenBackLimit(Entry) && Source.UncompressedSize <= Limit) {
            Size = Source.UncompressedSize;
        }
        std::vector<TResyncPiece> Pieces;
        uint64_t PrefixBytes = Prefix.Bytes;
        bool Shifted = false;
        if (Resync && Prefix.State == TDecodeState::Damaged) {
            Pieces = PiecesAfter(*Resync, Data, Prefix.Consumed * 8, Limit, Budget);
        } else if (Resync && Source.Method == ZipMethod::Deflate &&
                   Prefix.State == TDecodeState::Done && Size && Prefix.Bytes != *Size) {
            // Damage that the decoder ran through: what follows the damaged
            // block goes where the recorded size puts it.
            if (const auto Damaged = FindDamagedDeflateBlock(Data, Limit, Budget, FCheckPoint)) {
                Pieces = PiecesAfter(*Resync, Data, Damaged->NextBit, Limit, Budget);
                PrefixBytes = std::min(Damaged->OutputEnd, Prefix.Bytes);
                Shifted = true;
            }
        }
        // How far a tail placed by the recorded size may reach back over the
        // prefix's end and still be placed: over the bytes that the prefix's
        // decoder may have given past the damage; a prefix past the recorded
        // size ran through it.
        const uint64_t MayCut = Shifted ? UINT64_MAX
                                : Resync && Size && PrefixBytes > *Size
                                    ? PrefixBytes - *Size + Resync->RunOn()
                                : Resync ? Resync->RunOn()
                                         : 0;
        TPlacement Placement = PlacePieces(PrefixBytes, Pieces, Size, MayCut, Limit);
        if (Shifted && (Placement.Given.Ranges.empty() ||
                        Placement.Given.Ranges.back().Source != TPieceSource::PlacedBySize)) {
            // The tail found no place by the size: the bytes as decoded.
            Pieces.clear();
            Placement = PlacePieces(Prefix.Bytes, Pieces, Size, 0, Limit);
        }
        // A tail placed over the prefix's end takes none of the prefix's
        // bytes: a search after damage may take noise for a block start, and
        // must never cost what the prefix alone gives back.
        if (!Shifted && Placement.PrefixBytes < Prefix.Bytes) {
            KeepPrefixTo(Placement, Pieces, Prefix.Bytes);
        }
        Again = Again || !Pieces.empty();

        const auto Produce = [&](const TByteSink& Sink) {
            DecodeAsFarAsItGoes(Make, FBuffer, Entry, Placement.PrefixBytes, FScratch, FCheckPoint,
                                Sink);
            uint64_t At = Placement.PrefixBytes;
            for (const TPlacedPiece& Placed : Placement.Placed) {
                SinkZeros(Placed.At + Placed.Skip - At, Sink);
                const TResyncPiece& Piece = Pieces[Placed.Piece];
                uint64_t Offset = 0;
                uint64_t Skip = Placed.Skip;
                const TByteSink Kept = [&](std::span<const uint8_t> Bytes) {
                    const auto Left = static_cast<size_t>(std::min<uint64_t>(Skip, Bytes.size()));
                    Skip -= Left;
                    if (Left < Bytes.size()) {
                        Sink(Bytes.subspan(Left));
                    }
                };
                Resync->Emit(Data, Piece, FCheckPoint, ZeroingUnknown(Piece, Kept, Offset));
                At = Placed.At + Piece.Length;
            }
        };
        if (Again) {
            Digest = std::make_unique<TDigest>(FSpool);
            Produce([&](std::span<const uint8_t> Bytes) { Digest->Add(Bytes); });
        }
        TGiven Given;
        Given.Size = Digest->Size();
        Given.Crc32 = Digest->Crc32();
        if (Given.Size == 0) {
            return {};
        }
        Given.Deflated = Digest->Finish();
        Given.CompressedSize = Given.Deflated ? FSpool.Size() : Given.Size;

        const uint8_t* Name = FBuffer + Source.NamePlace();
        const TFileInfo Info =
            GivenRecord(Source, {reinterpret_cast<const char*>(Name), Source.NameLength}, Given);
        const auto Offset = static_cast<uint64_t>(FOutput.Position());
        WriteLocalHeader(FOutput, Info, Name);
        if (Given.Deflated) {
            FSpool.CopyTo(FOutput, FCopyBuffer, FCheckPoint);
        } else {
            // Stored: the same bytes again, decoded a second time rather
            // than held.
            Produce([this](std::span<const uint8_t> Bytes) {
                WriteBytes(FOutput, Bytes.data(), Bytes.size());
            });
        }
        ArchiveWriter::AppendHeader(FDirectory, Info, Name, Offset);
        ++FCount;
        // The limit stopped a stream that went on: past the recorded size it
        // is the most that the bytes present can decode to.
        const bool Bounded = Prefix.GoesOn && Entry.SizesKnown && Limit < Source.UncompressedSize &&
                             Limit == GivenBackLimit(Entry);
        TEntryGivenBack Back{Given.Size, Bounded, std::move(Placement.Given)};
        Back.Pieces.Verified = Pieces.empty() && Prefix.State == TDecodeState::Done &&
                               Entry.SizesKnown && Given.Size == Source.UncompressedSize &&
                               Given.Crc32 == Source.Crc32;
        return Back;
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
    // The pieces that decode after damage, each from past where the one
    // before it stopped, Limit bytes at most together.
    std::vector<TResyncPiece> PiecesAfter(TStreamResync& Resync, std::span<const uint8_t> Data,
                                          uint64_t FromBit, uint64_t Limit, TDecodeBudget& Budget) {
        std::vector<TResyncPiece> Pieces;
        while (Limit > 0) {
            std::optional<TResyncPiece> Piece =
                Resync.Next(Data, FromBit, Limit, Budget, FCheckPoint);
            if (!Piece) {
                break;
            }
            Limit -= std::min(Limit, Piece->Length);
            FromBit = Piece->ResumeBit;
            const bool Damaged = Piece->Damaged;
            Pieces.push_back(std::move(*Piece));
            if (!Damaged) {
                break;
            }
        }
        return Pieces;
    }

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
        Given[I] = Run.WriteEntry(Entries[I], Budget);
    }
    Run.WriteDirectory();
    return Given;
}
