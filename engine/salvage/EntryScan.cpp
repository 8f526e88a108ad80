#include "salvage/EntryScan.h"

#include <algorithm>

#include "salvage/NameRules.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

namespace {

// Central headers of one name that may say where a streamed entry's data
// ends. A real archive holds a name once or a few times; thousands of
// headers of one name before thousands of streamed headers of it would make
// the scan quadratic.
constexpr size_t MaxDescriptorWitnesses = 64;

// How much larger than the uncompressed size the compressed data may honestly
// be: traditional encryption adds a 12-byte header, and deflate and its kin
// can grow incompressible data by a small fraction plus block overhead (a
// deflated empty file is 2 bytes).
uint64_t CompressionAllowance(const TFileInfo& Info) {
    const uint64_t Uncompressed = Info.UncompressedSize;
    uint64_t Allowance = 0;
    if (Info.IsEncrypted()) {
        Allowance += EncryptionHeaderLen;
    }
    if (Info.Method != ZipMethod::Stored) {
        Allowance += Uncompressed / 8 + Uncompressed / 64 + 64;
    }
    return Allowance;
}

}  // namespace

TEntryScan::TEntryScan(const uint8_t* Buffer, int64_t Size,
                       const SignatureSearch::TSkipTable& HeaderSkip,
                       const SignatureSearch::TSkipTable& DescriptorSkip, TCentralWitness& Witness,
                       TStreamEndFinder* StreamEnd, TDecodeBudget& Budget, bool DataConfirmsNames)
    : FBuffer(Buffer),
      FBufferSize(Size),
      FHeaderSkip(HeaderSkip),
      FDescriptorSkip(DescriptorSkip),
      FWitness(Witness),
      FStreamEnd(StreamEnd),
      FBudget(Budget),
      FDataConfirmsNames(DataConfirmsNames) {
    FDescriptors.Reset(FBuffer, FBufferSize,
                       [this](int64_t& Cursor) { return FindDataDescriptor(Cursor); });
}

bool TEntryScan::FindLocalHeader(int64_t& Cursor) const {
    return SignatureSearch::Find(FBuffer, FBufferSize, FHeaderSkip, LocalHeaderSignature,
                                 SignatureSearch::LocalHeaderMinBytes, Cursor);
}

bool TEntryScan::FindDataDescriptor(int64_t& Cursor) const {
    return SignatureSearch::Find(FBuffer, FBufferSize, FDescriptorSkip, DataDescriptorSignature,
                                 SignatureSearch::DescriptorMinBytes, Cursor);
}

// The header's fields as it gives them; the search guarantees its 30 bytes.
TFileInfo TEntryScan::ReadLocalHeader(int64_t Start) const {
    const uint8_t* Header = FBuffer + Start;
    TFileInfo Info;
    Info.LocalHeaderOffset = static_cast<uint64_t>(Start);
    Info.VersionNeeded = Get16(Header + LocalVersionNeededOffset);
    Info.Flags = Get16(Header + LocalFlagsOffset);
    Info.Method = Get16(Header + LocalMethodOffset);
    Info.ModTime = Get16(Header + LocalModTimeOffset);
    Info.ModDate = Get16(Header + LocalModDateOffset);
    Info.Crc32 = Get32(Header + LocalCrc32Offset);
    Info.CompressedSize = Get32(Header + LocalCompressedSizeOffset);
    Info.UncompressedSize = Get32(Header + LocalUncompressedSizeOffset);
    Info.NameLength = Get16(Header + LocalNameLengthOffset);
    Info.ExtraLength = Get16(Header + LocalExtraLengthOffset);
    return Info;
}

// The name, then the entry's parts: the ZIP64 sizes, the descriptor, and
// the sizes against each other and against the end of the input.
TVerdictReason TEntryScan::JudgeEntry(TFileInfo& Info, int64_t& End) {
    if (const TVerdictReason Name =
            NameRules::CheckName(FBuffer, FBufferSize, Info.NameOffset(), Info.NameLength);
        Name != TVerdictReason::Sound) {
        return Name;
    }
    const TVerdictReason Parts = JudgeParts(Info, End);
    if (Info.NameLength > NameRules::ConfirmNamesLongerThan) {
        return ConfirmLongName(Info, Parts, End);
    }
    return Parts;
}

TVerdictReason TEntryScan::JudgeParts(TFileInfo& Info, int64_t& End) {
    const auto ExtraStart = static_cast<int64_t>(Info.ExtraOffset());
    const auto DataStart = static_cast<int64_t>(Info.DataOffset());
    // The ZIP64 block is looked for only in an extra field that lies wholly
    // inside the input.
    const std::optional<TExtraBlock> Zip64 =
        DataStart <= FBufferSize ? ExtraField::FindZip64(FBuffer + ExtraStart, Info.ExtraLength)
                                 : std::nullopt;
    if (const TVerdictReason Sizes = ReadZip64Sizes(Info, Zip64); Sizes != TVerdictReason::Sound) {
        return Sizes;
    }
    if (Info.HasDescriptor()) {
        if (const TVerdictReason Descriptor = ReadDescriptor(Info, Zip64.has_value(), End);
            Descriptor != TVerdictReason::Sound) {
            return Descriptor;
        }
    } else {
        if (DataStart > FBufferSize ||
            Info.CompressedSize > static_cast<uint64_t>(FBufferSize - DataStart)) {
            return TVerdictReason::DataTruncated;
        }
        End = DataStart + static_cast<int64_t>(Info.CompressedSize);
    }
    if (End > FBufferSize) {
        return TVerdictReason::DataTruncated;
    }
    // The allowance guards against a damaged size, which the entry's own
    // central header would not hold too.
    if (Info.CompressedSize > Info.UncompressedSize &&
        Info.CompressedSize - Info.UncompressedSize > CompressionAllowance(Info) &&
        !FWitness.ConfirmsSizes(NameOf(Info), Info, static_cast<uint64_t>(End))) {
        return TVerdictReason::SizeUnexplained;
    }
    // Stored data is the file itself (behind the 12-byte header of
    // traditional encryption): readers copy the compressed size and then
    // find the uncompressed one wrong, so no reader can extract the entry.
    const uint64_t Header = Info.IsEncrypted() ? EncryptionHeaderLen : 0;
    if (Info.Method == ZipMethod::Stored &&
        (Info.CompressedSize < Header || Info.CompressedSize - Header != Info.UncompressedSize)) {
        return TVerdictReason::StoredSizesDiffer;
    }
    return TVerdictReason::Sound;
}

// A long name (NameRules) needs a witness. A name the directory confirms is
// the archive's own, so the entry's parts give the verdict.
TVerdictReason TEntryScan::ConfirmLongName(TFileInfo& Info, TVerdictReason PartsReason,
                                           int64_t End) {
    const bool Sound = PartsReason == TVerdictReason::Sound;
    const std::string_view Name = NameOf(Info);
    FWitness.SearchAll();
    // An end on the next entry's header or descriptor confirms the length.
    // One on a record of the old directory does not: a length that ran over
    // the data into the directory moves the end there just as well.
    const auto Local = static_cast<uint64_t>(Info.LocalHeaderOffset);
    if (Sound && IsRecordAt(End) && !FWitness.InDirectory(static_cast<uint64_t>(End))) {
        return PartsReason;
    }
    // A central header that records this entry with a shorter name of the
    // same first bytes says the name length was damaged.
    if (FWitness.HoldsShorterName(Name, Info)) {
        return TVerdictReason::NameTooLong;
    }
    if (Sound && End == FBufferSize) {
        return PartsReason;
    }
    const uint64_t Own = Sound ? static_cast<uint64_t>(End) : Info.NameOffset() + Info.NameLength;
    if (FWitness.HoldsName(Name, Local, Own)) {
        return PartsReason;
    }
    if (Sound && FDataConfirmsNames) {
        Info.NameAwaitsData = true;
        return PartsReason;
    }
    return TVerdictReason::NameTooLong;
}

std::string_view TEntryScan::NameOf(const TFileInfo& Info) const {
    return {reinterpret_cast<const char*>(FBuffer + Info.NameOffset()), Info.NameLength};
}

// Whether a record of the format begins at Offset: another entry, its
// descriptor, the central directory or an end record.
bool TEntryScan::IsRecordAt(int64_t Offset) const {
    return Offset >= 0 && FBufferSize - Offset >= SignatureLen &&
           IsRecordSignature(Get32(FBuffer + Offset));
}

// A 0xFFFFFFFF size sends the reader to the ZIP64 block. The format's block
// holds both sizes, uncompressed first; some writers put in only the value
// whose field overflows, as the central directory does, which an 8-byte
// block then holds when just one field is 0xFFFFFFFF.
TVerdictReason TEntryScan::ReadZip64Sizes(TFileInfo& Info,
                                          const std::optional<TExtraBlock>& Zip64) const {
    const bool CompressedOverflows = Info.CompressedSize == Zip64Overflow;
    const bool UncompressedOverflows = Info.UncompressedSize == Zip64Overflow;
    if (!CompressedOverflows && !UncompressedOverflows) {
        return TVerdictReason::Sound;
    }
    if (static_cast<int64_t>(Info.DataOffset()) > FBufferSize) {
        return TVerdictReason::DataTruncated;
    }
    if (!Zip64 || Zip64->Length < Zip64ExtraValueLen) {
        return TVerdictReason::Zip64FieldMissing;
    }
    if (Zip64->Length >= Zip64LocalExtraLen) {
        Info.UncompressedSize = Get64(Zip64->Data);
        Info.CompressedSize = Get64(Zip64->Data + Zip64ExtraValueLen);
        return TVerdictReason::Sound;
    }
    if (CompressedOverflows && UncompressedOverflows) {
        return TVerdictReason::Zip64FieldMissing;
    }
    (CompressedOverflows ? Info.CompressedSize : Info.UncompressedSize) = Get64(Zip64->Data);
    return TVerdictReason::Sound;
}

// Flag bit 3: the CRC-32 and sizes are in the descriptor after the data.
TVerdictReason TEntryScan::ReadDescriptor(TFileInfo& Info, bool HasZip64Block, int64_t& End) {
    bool Wide = HasZip64Block;
    const int64_t Descriptor = FindOwnDescriptor(static_cast<int64_t>(Info.DataOffset()), Wide);
    if (Descriptor < 0) {
        const int64_t Unsigned = FindUnsignedDescriptor(Info, HasZip64Block);
        if (Unsigned < 0) {
            return TVerdictReason::NoDescriptor;
        }
        End = Unsigned + Info.DescriptorLength;
        return TVerdictReason::Sound;
    }
    const uint8_t* At = FBuffer + Descriptor;
    if (Wide) {
        if (Descriptor + Zip64DataDescriptorLen > FBufferSize) {
            return TVerdictReason::DataTruncated;
        }
        Info.CompressedSize = Get64(At + Zip64DescriptorCompressedSizeOffset);
        Info.UncompressedSize = Get64(At + Zip64DescriptorUncompressedSizeOffset);
        Info.DescriptorLength = Zip64DataDescriptorLen;
    } else {
        Info.CompressedSize = Get32(At + DescriptorCompressedSizeOffset);
        Info.UncompressedSize = Get32(At + DescriptorUncompressedSizeOffset);
        Info.DescriptorLength = DataDescriptorLen;
    }
    Info.Crc32 = Get32(At + DescriptorCrc32Offset);
    End = Descriptor + Info.DescriptorLength;
    return TVerdictReason::Sound;
}

// The entry's own descriptor is the first whose compressed size is its
// distance from the data start; -1 when there is none. Earlier signatures
// are the data's own bytes: a streamed archive stored inside a streamed
// archive holds a descriptor signature per inner entry. An entry with a
// ZIP64 block (Wide on entry) has the ZIP64 descriptor, whose sizes take 8
// bytes; one without may have it too (see IsUnannouncedZip64Descriptor),
// and data of 4 GiB or more has it, since only an 8-byte size holds its
// length. Wide tells on return which form was found.
int64_t TEntryScan::FindOwnDescriptor(int64_t DataStart, bool& Wide) {
    if (Wide) {
        return FDescriptors.FirstBy64(DataStart);
    }
    const int64_t Narrow = FDescriptors.FirstBy32(DataStart);
    const int64_t Large = FDescriptors.FirstBy64Above32(DataStart);
    if (Large >= 0 && (Narrow < 0 || Large < Narrow)) {
        Wide = true;
        return Large;
    }
    if (Narrow >= 0) {
        Wide = IsUnannouncedZip64Descriptor(Narrow);
    }
    return Narrow;
}

// The format lets a writer leave out the descriptor's signature. The input's
// central header of the entry then says how long its data is, and the 12
// bytes after that much data (20 with 8-byte sizes) must hold the header's
// CRC-32 and sizes. Returns where they begin, or -1; on success the record
// takes the values.
int64_t TEntryScan::FindUnsignedDescriptor(TFileInfo& Info, bool HasZip64Block) {
    FWitness.SearchAll();
    const auto DataStart = static_cast<int64_t>(Info.DataOffset());
    int64_t Found = -1;
    FWitness.ForEachNamed(
        NameOf(Info),
        [&](const TCentralHeader& Header) {
            if (Found >= 0 || Header.Method != Info.Method || DataStart > FBufferSize ||
                Header.CompressedSize > static_cast<uint64_t>(FBufferSize - DataStart)) {
                return;
            }
            const int64_t At = DataStart + static_cast<int64_t>(Header.CompressedSize);
            const bool Wide = HasZip64Block || Header.CompressedSize >= Zip64Overflow ||
                              Header.UncompressedSize >= Zip64Overflow;
            // A header inside the entry it would size is the entry's data.
            const uint64_t EntryEnd = static_cast<uint64_t>(At) +
                                      (Wide ? UnsignedZip64DescriptorLen : UnsignedDescriptorLen);
            if (!FWitness.IsWitness(Header, Info.LocalHeaderOffset, EntryEnd)) {
                return;
            }
            if (TakeUnsignedDescriptor(Info, At, Wide, Header.Crc32, Header.CompressedSize,
                                       Header.UncompressedSize)) {
                Found = At;
            }
        },
        MaxDescriptorWitnesses);
    if (Found < 0) {
        Found = FindDescriptorAfterStream(Info, HasZip64Block);
    }
    return Found;
}

// Without a central header, a stream that marks its own end says where the
// data ends; the descriptor after it must hold what the stream decodes to.
int64_t TEntryScan::FindDescriptorAfterStream(TFileInfo& Info, bool HasZip64Block) {
    const auto DataStart = static_cast<int64_t>(Info.DataOffset());
    if (FStreamEnd == nullptr || DataStart > FBufferSize) {
        return -1;
    }
    // Where the descriptor after the stream's end begins when it holds the
    // stream's values (Record then takes them), or -1.
    const auto DescriptorAfter = [&](const TStreamEnd& Stream, TFileInfo& Record) -> int64_t {
        const int64_t At = DataStart + static_cast<int64_t>(Stream.CompressedSize);
        const bool Wide = HasZip64Block || Stream.CompressedSize >= Zip64Overflow ||
                          Stream.UncompressedSize >= Zip64Overflow;
        return TakeUnsignedDescriptor(Record, At, Wide, Stream.Crc32, Stream.CompressedSize,
                                      Stream.UncompressedSize)
                   ? At
                   : -1;
    };
    const auto HasDescriptor = [&](const TStreamEnd& Stream) {
        TFileInfo Record = Info;
        return DescriptorAfter(Stream, Record) >= 0;
    };
    // Headers that share a data start (different name, extra lengths or
    // flags) would each decode the same stream again, to the end of the
    // input: each stream is decoded once. Many headers inside one long
    // stream would each decode it to its end: every try draws on the run's
    // decode budget.
    const uint16_t DecodingFlags =
        Info.Method == ZipMethod::Lzma ? Info.Flags & FlagLzmaEndMarker : 0;
    const TStreamTry Try{DataStart, Info.Method, DecodingFlags};
    auto Tried = FStreamEnds.find(Try);
    if (Tried == FStreamEnds.end()) {
        Tried = FStreamEnds
                    .emplace(Try, FStreamEnd->FindEnd(
                                      Info.Method, Info.Flags, FBuffer + DataStart,
                                      static_cast<uint64_t>(FBufferSize - DataStart), FBudget,
                                      HasDescriptor))
                    .first;
    }
    const std::optional<TStreamEnd> Stream = Tried->second;
    return Stream ? DescriptorAfter(*Stream, Info) : -1;
}

// Whether the descriptor without signature at At holds these values; if so
// the record takes them.
bool TEntryScan::TakeUnsignedDescriptor(TFileInfo& Info, int64_t At, bool Wide, uint32_t Crc32,
                                        uint64_t CompressedSize, uint64_t UncompressedSize) const {
    const int Length = Wide ? UnsignedZip64DescriptorLen : UnsignedDescriptorLen;
    if (At < 0 || FBufferSize - At < Length) {
        return false;
    }
    const uint8_t* Values = FBuffer + At;
    const uint8_t* Sizes = Values + UnsignedDescriptorCompressedSizeOffset;
    const uint64_t Compressed = Wide ? Get64(Sizes) : Get32(Sizes);
    const uint64_t Uncompressed =
        Wide ? Get64(Values + UnsignedZip64DescriptorUncompressedSizeOffset)
             : Get32(Values + UnsignedDescriptorUncompressedSizeOffset);
    if (Get32(Values) != Crc32 || Compressed != CompressedSize ||
        Uncompressed != UncompressedSize) {
        return false;
    }
    Info.Crc32 = Crc32;
    Info.CompressedSize = CompressedSize;
    Info.UncompressedSize = UncompressedSize;
    Info.DescriptorLength = static_cast<uint8_t>(Length);
    return true;
}

// Java's ZipOutputStream ends an entry of 4 GiB or more once decompressed
// with the ZIP64 descriptor even though no ZIP64 block in its local header
// announces it. Read as the 16-byte descriptor, whose compressed size already
// matched, such a descriptor holds an uncompressed size of 0 (the high half
// of the 8-byte compressed size) and no record follows it; read as 24 bytes
// its uncompressed size needs more than 32 bits, and a record or the end of
// the file follows. An empty entry's 16-byte descriptor is followed by a
// record, so it is never taken for one of 24.
bool TEntryScan::IsUnannouncedZip64Descriptor(int64_t Descriptor) const {
    const int64_t End = Descriptor + Zip64DataDescriptorLen;
    if (End > FBufferSize) {
        return false;
    }
    const uint8_t* At = FBuffer + Descriptor;
    return Get32(At + DescriptorUncompressedSizeOffset) == 0 &&
           Get64(At + Zip64DescriptorUncompressedSizeOffset) > UINT32_MAX &&
           !IsRecordSignature(Get32(At + DataDescriptorLen)) &&
           (End == FBufferSize || IsRecordAt(End));
}
