#include "salvage/ArcMend.h"

#include <cstring>

#include <optional>

#include "zip/ExtraField.h"
#include "zip/SignatureSearch.h"
#include "zip/ZipLayout.h"

using namespace ZipLayout;

namespace {

constexpr int64_t CentralDirBufferLen = 64 * 1024;
// The most a central directory header takes: fixed part, the longest name
// kept and a ZIP64 extra field with all three values.
constexpr int CentralHeaderMaxLen =
    CentralHeaderLen + TArcMend::MaxNameLength + ExtraBlockHeaderLen + 3 * Zip64ExtraValueLen;

// How much larger than the uncompressed size the compressed data may honestly
// be: traditional encryption adds a 12-byte header, and deflate and its kin
// can grow incompressible data by a small fraction plus block overhead (a
// deflated empty file is 2 bytes).
uint64_t CompressionAllowance(const TFileInfo& Info) {
    const uint64_t Uncompressed = Info.UncompressedSize;
    uint64_t Allowance = 0;
    if ((Info.Flags & FlagEncrypted) != 0) {
        Allowance += 12;
    }
    if (Info.Method != MethodStored) {
        Allowance += Uncompressed / 8 + Uncompressed / 64 + 64;
    }
    return Allowance;
}

bool HasDescriptor(const TFileInfoBody& Info) {
    return (Info.Flags & FlagDataDescriptor) != 0;
}

// A value as its 32-bit field holds it: 0xFFFFFFFF, which sends a reader to
// the ZIP64 extra field, for every value that does not fit below it.
uint32_t View32(uint64_t Value) {
    return Value >= Zip64Overflow ? Zip64Overflow : static_cast<uint32_t>(Value);
}

// A kept entry's body as its local header gave it, the sizes in their 32-bit
// view; the extra field length and the header offset are left to the caller,
// which writes them for the input or for the output.
TFileInfoBody BodyOf(const TKeptEntry& Entry) {
    TFileInfoBody Body;
    std::memset(&Body, 0, sizeof Body);
    Body.VersionNeeded = Entry.VersionNeeded;
    Body.Flags = Entry.Flags;
    Body.Method = Entry.Method;
    Body.ModTime = Entry.ModTime;
    Body.ModDate = Entry.ModDate;
    Body.Crc32 = Entry.Crc32;
    Body.CompressedSize = View32(Entry.CompressedSize);
    Body.UncompressedSize = View32(Entry.UncompressedSize);
    Body.NameLength = Entry.NameLength;
    return Body;
}

// Input bytes that an entry's local part spans: header, name, extra field,
// data and, when the entry has one, its data descriptor.
uint64_t LocalPartLength(const TKeptEntry& Entry) {
    return uint64_t{LocalHeaderLen} + Entry.NameLength + Entry.ExtraLength + Entry.CompressedSize +
           Entry.DescriptorLength;
}

TKeptEntry Keep(const TFileInfo& Info) {
    TKeptEntry Entry;
    Entry.LocalHeaderOffset = Info.LocalHeaderOffset;
    Entry.CompressedSize = Info.CompressedSize;
    Entry.UncompressedSize = Info.UncompressedSize;
    Entry.Crc32 = Info.Crc32;
    Entry.VersionNeeded = Info.VersionNeeded;
    Entry.Flags = Info.Flags;
    Entry.Method = Info.Method;
    Entry.ModTime = Info.ModTime;
    Entry.ModDate = Info.ModDate;
    Entry.NameLength = Info.NameLength;
    Entry.ExtraLength = Info.ExtraLength;
    Entry.DescriptorLength = Info.DescriptorLength;
    return Entry;
}

}  // namespace

void TArcMend::Repair(const TCustomMemoryStream* Input, TStream* Output) {
    if (Input == nullptr || Output == nullptr) {
        throw Exception("No input or no output stream has been defined");
    }
    FInput = Input;
    FBuffer = Input->Memory();
    FBufferSize = Input->Size();
    FOutput = Output;
    FEntries.clear();
    FPending.clear();
    // The records live for this call only, also when an exception passes.
    struct TReleaseEntries {
        TArcMend& Owner;
        ~TReleaseEntries() {
            Owner.FPending.clear();
            Owner.FPending.shrink_to_fit();
            Owner.FEntries.clear();
            Owner.FEntries.shrink_to_fit();
        }
    } Release{*this};
    Rebuild();
}

void TArcMend::Rebuild() {
    ScanEntries();
    if (FChecker != nullptr) {
        CheckEntries();
    }
    if (FEntries.empty()) {
        return;
    }

    // Local parts that lie back to back in the input, as they do in an
    // archive that only lost its end, are copied as one run: one call for
    // the whole run instead of one per entry. Each entry's offset in the
    // output is where its bytes land; the directory below counts them again
    // from the same start, since the records keep their input offsets for
    // the names.
    const int64_t PartsStart = FOutput->Position();
    uint64_t RunStart = 0;
    uint64_t RunLength = 0;
    for (const TKeptEntry& Entry : FEntries) {
        if (RunLength > 0 && RunStart + RunLength != Entry.LocalHeaderOffset) {
            CopyOut(static_cast<int64_t>(RunStart), static_cast<int64_t>(RunLength));
            RunLength = 0;
        }
        if (RunLength == 0) {
            RunStart = Entry.LocalHeaderOffset;
        }
        RunLength += LocalPartLength(Entry);
    }
    CopyOut(static_cast<int64_t>(RunStart), static_cast<int64_t>(RunLength));

    // The headers are collected in a buffer so that a large directory costs
    // few writes; the positions recorded are still those of the output.
    const int64_t CentralDirStart = FOutput->Position();
    std::vector<uint8_t> Pending;
    Pending.reserve(CentralDirBufferLen + CentralHeaderMaxLen);
    auto OutputOffset = static_cast<uint64_t>(PartsStart);
    for (const TKeptEntry& Entry : FEntries) {
        AppendCentralHeader(Pending, Entry, OutputOffset);
        OutputOffset += LocalPartLength(Entry);
        if (static_cast<int64_t>(Pending.size()) >= CentralDirBufferLen) {
            WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
            Pending.clear();
        }
    }
    WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
    WriteEndRecords(CentralDirStart, FOutput->Position());
}

// The central directory file header: the record's body with the values it
// holds in the output, the name, and a ZIP64 extra field with exactly the
// values that do not fit their 32-bit fields, in the format's order. Below
// every limit the header is the 46 bytes and the name alone.
void TArcMend::AppendCentralHeader(std::vector<uint8_t>& Out, const TKeptEntry& Entry,
                                   uint64_t OutputOffset) const {
    TFileInfoBody Body = BodyOf(Entry);
    Body.LocalHeaderOffset = View32(OutputOffset);

    uint8_t Extra[ExtraBlockHeaderLen + 3 * Zip64ExtraValueLen];
    int ExtraLength = ExtraBlockHeaderLen;
    for (const uint64_t Value : {Entry.UncompressedSize, Entry.CompressedSize, OutputOffset}) {
        if (Value >= Zip64Overflow) {
            Put64(Extra + ExtraLength, Value);
            ExtraLength += Zip64ExtraValueLen;
        }
    }
    if (ExtraLength > ExtraBlockHeaderLen) {
        Put16(Extra + ExtraBlockIdOffset, Zip64ExtraId);
        Put16(Extra + ExtraBlockLengthOffset,
              static_cast<uint16_t>(ExtraLength - ExtraBlockHeaderLen));
        Body.ExtraLength = static_cast<uint16_t>(ExtraLength);
        if (Body.VersionNeeded < Zip64VersionNeeded) {
            Body.VersionNeeded = Zip64VersionNeeded;
        }
    }

    uint8_t Fixed[CentralHeaderLen];
    Put32(Fixed, CentralHeaderSignature);
    std::memcpy(Fixed + CentralBodyOffset, &Body, CentralBodyLen);
    Out.insert(Out.end(), Fixed, Fixed + CentralHeaderLen);
    const uint8_t* Name = FBuffer + Entry.LocalHeaderOffset + LocalHeaderLen;
    Out.insert(Out.end(), Name, Name + Entry.NameLength);
    if (Body.ExtraLength > 0) {
        Out.insert(Out.end(), Extra, Extra + ExtraLength);
    }
}

void TArcMend::WriteEndRecords(int64_t CentralDirStart, int64_t CentralDirEnd) {
    const uint64_t Count = FEntries.size();
    const auto DirSize = static_cast<uint64_t>(CentralDirEnd - CentralDirStart);
    const auto DirOffset = static_cast<uint64_t>(CentralDirStart);

    // More entries than the 16-bit counts hold, or a directory whose size or
    // offset outgrows 32 bits: the true values go into a ZIP64 end record,
    // which readers find through its locator.
    const bool CountOverflows = Count > MaxEntriesWithoutZip64;
    if (CountOverflows || DirSize >= Zip64Overflow || DirOffset >= Zip64Overflow) {
        const int64_t Zip64EndOffset = FOutput->Position();
        uint8_t Record[Zip64EndLen] = {};
        Put32(Record, Zip64EndOfCentralDirSignature);
        Put64(Record + Zip64EndRecordSizeOffset, Zip64EndRecordSize);
        Put16(Record + Zip64EndMadeByOffset, 0);
        Put16(Record + Zip64EndNeededOffset, Zip64VersionNeeded);
        Put32(Record + Zip64EndDiskOffset, 0);
        Put32(Record + Zip64EndCentralDirDiskOffset, 0);
        Put64(Record + Zip64EndEntriesOnDiskOffset, Count);
        Put64(Record + Zip64EndEntriesTotalOffset, Count);
        Put64(Record + Zip64EndCentralDirSizeOffset, DirSize);
        Put64(Record + Zip64EndCentralDirOffsetOffset, DirOffset);
        WriteOut(Record, Zip64EndLen);

        uint8_t Locator[Zip64LocatorLen] = {};
        Put32(Locator, Zip64EndLocatorSignature);
        Put32(Locator + Zip64LocatorDiskOffset, 0);
        Put64(Locator + Zip64LocatorRecordOffset, static_cast<uint64_t>(Zip64EndOffset));
        Put32(Locator + Zip64LocatorDiskCountOffset, 1);
        WriteOut(Locator, Zip64LocatorLen);
    }

    const uint16_t Count16 = CountOverflows ? EndCountInZip64 : static_cast<uint16_t>(Count);
    uint8_t End[EndOfCentralDirLen] = {};
    Put32(End, EndOfCentralDirSignature);
    Put16(End + EndDiskOffset, 0);
    Put16(End + EndCentralDirDiskOffset, 0);
    Put16(End + EndEntriesOnDiskOffset, Count16);
    Put16(End + EndEntriesTotalOffset, Count16);
    Put32(End + EndCentralDirSizeOffset, View32(DirSize));
    Put32(End + EndCentralDirOffsetOffset, View32(DirOffset));
    Put16(End + EndCommentLengthOffset, 0);
    WriteOut(End, EndOfCentralDirLen);
}

void TArcMend::WriteOut(const void* Bytes, int64_t Count) {
    if (Count == 0) {
        return;
    }
    // A stream that stores less than it was given would leave a broken
    // archive behind a successful run.
    if (FOutput->Write(Bytes, Count) != Count) {
        throw Exception("Stream write error");
    }
}

// Local parts are copied from the input stream, which may hand them over
// file to file without passing them through memory.
void TArcMend::CopyOut(int64_t InputOffset, int64_t Count) {
    if (Count == 0) {
        return;
    }
    if (FOutput->CopyFrom(*FInput, InputOffset, Count) != Count) {
        throw Exception("Stream write error");
    }
}

void TArcMend::InitSkipTables() {
    SignatureSearch::FillSkipTable(FHeaderSkip, LocalHeaderSignature);
    SignatureSearch::FillSkipTable(FDescriptorSkip, DataDescriptorSignature);
    FSkipTablesReady = true;
}

bool TArcMend::FindLocalHeader(int64_t& Cursor) const {
    return SignatureSearch::Find(FBuffer, FBufferSize, FHeaderSkip, LocalHeaderSignature,
                                 SignatureSearch::LocalHeaderMinBytes, Cursor);
}

bool TArcMend::FindDataDescriptor(int64_t& Cursor) const {
    return SignatureSearch::Find(FBuffer, FBufferSize, FDescriptorSkip, DataDescriptorSignature,
                                 SignatureSearch::DescriptorMinBytes, Cursor);
}

// Java's ZipOutputStream ends an entry of 4 GiB or more once decompressed
// with the ZIP64 descriptor even though no ZIP64 block in its local header
// announces it. Read as the 16-byte descriptor, whose compressed size already
// matched, such a descriptor holds an uncompressed size of 0 (the high half
// of the 8-byte compressed size) and no record follows it; read as 24 bytes
// its uncompressed size needs more than 32 bits, and a record or the end of
// the file follows. An empty entry's 16-byte descriptor is followed by a
// record, so it is never taken for one of 24.
bool TArcMend::IsUnannouncedZip64Descriptor(int64_t Descriptor) const {
    const auto IsRecord = [](uint32_t Signature) {
        return Signature == LocalHeaderSignature || Signature == CentralHeaderSignature ||
               Signature == DataDescriptorSignature || Signature == EndOfCentralDirSignature ||
               Signature == Zip64EndOfCentralDirSignature;
    };
    const int64_t End = Descriptor + Zip64DataDescriptorLen;
    if (End > FBufferSize) {
        return false;
    }
    const uint8_t* At = FBuffer + Descriptor;
    return Get32(At + DescriptorUncompressedSizeOffset) == 0 &&
           Get64(At + Zip64DescriptorUncompressedSizeOffset) > UINT32_MAX &&
           !IsRecord(Get32(At + DataDescriptorLen)) &&
           (End == FBufferSize ||
            (End + SignatureLen <= FBufferSize && IsRecord(Get32(FBuffer + End))));
}

void TArcMend::Report(const TFileInfo& Info, const TEntryVerdict& Verdict) {
    if (FOnEntryJudged) {
        FOnEntryJudged(Info, Verdict);
    }
    if (FOnFileFound) {
        FOnFileFound(this, Info.Filename, IsKept(Verdict.Reason));
    }
}

// A kept entry goes into FEntries before its report; a dropped one leaves
// nothing behind. With a checker both wait in FPending.
void TArcMend::Judged(const TFileInfo& Info, TEntryVerdict Verdict) {
    const bool Kept = IsKept(Verdict.Reason);
    if (FChecker != nullptr) {
        TPendingReport Pending;
        if (Kept) {
            Pending.KeptIndex = FEntries.size();
            FEntries.push_back(Keep(Info));
        } else {
            Pending.Dropped = std::make_unique<TFileInfo>(Info);
        }
        Pending.Verdict = std::move(Verdict);
        FPending.push_back(std::move(Pending));
        return;
    }
    if (Kept) {
        FEntries.push_back(Keep(Info));
    }
    Report(Info, Verdict);
}

TFileInfo TArcMend::Expand(const TKeptEntry& Entry) const {
    TFileInfo Info;
    TFileInfoBody& Body = Info;
    Body = BodyOf(Entry);
    Body.ExtraLength = Entry.ExtraLength;
    Body.LocalHeaderOffset = View32(Entry.LocalHeaderOffset);
    Info.CompressedSize = Entry.CompressedSize;
    Info.UncompressedSize = Entry.UncompressedSize;
    Info.LocalHeaderOffset = Entry.LocalHeaderOffset;
    Info.DescriptorLength = Entry.DescriptorLength;
    Info.Filename.assign(
        reinterpret_cast<const char*>(FBuffer + Entry.LocalHeaderOffset + LocalHeaderLen),
        Entry.NameLength);
    return Info;
}

void TArcMend::CheckEntries() {
    std::vector<TEntryExtent> Extents;
    Extents.reserve(FEntries.size());
    for (const TKeptEntry& Entry : FEntries) {
        TEntryExtent Extent;
        Extent.LocalHeaderOffset = Entry.LocalHeaderOffset;
        Extent.ExtraOffset = Extent.LocalHeaderOffset + LocalHeaderLen + Entry.NameLength;
        Extent.ExtraLength = Entry.ExtraLength;
        Extent.DataOffset = Extent.ExtraOffset + Entry.ExtraLength;
        Extent.CompressedSize = Entry.CompressedSize;
        Extent.UncompressedSize = Entry.UncompressedSize;
        Extent.Crc32 = Entry.Crc32;
        Extent.Method = Entry.Method;
        Extent.Flags = Entry.Flags;
        Extents.push_back(Extent);
    }
    std::vector<TEntryVerdict> Verdicts = FChecker->Check(FBuffer, FBufferSize, Extents);
    Verdicts.resize(FEntries.size());

    std::vector<bool> Keep(FEntries.size(), true);
    for (TPendingReport& Pending : FPending) {
        if (Pending.Dropped) {
            Report(*Pending.Dropped, Pending.Verdict);
            Pending.Dropped.reset();
        } else {
            const TEntryVerdict& Verdict = Verdicts[Pending.KeptIndex];
            Keep[Pending.KeptIndex] = IsKept(Verdict.Reason);
            Report(Expand(FEntries[Pending.KeptIndex]), Verdict);
        }
    }
    FPending.clear();
    size_t Next = 0;
    for (size_t I = 0; I < FEntries.size(); ++I) {
        if (Keep[I]) {
            FEntries[Next++] = FEntries[I];
        }
    }
    FEntries.resize(Next);
}

void TArcMend::ScanEntries() {
    if (!FSkipTablesReady) {
        InitSkipTables();
    }
    // One record for every header found, reused: its name keeps its storage,
    // so the scan allocates nothing per entry.
    TFileInfo Info;
    TFileInfoBody& Body = Info;
    int64_t Cursor = SignatureLen - 1;  // the first window is the buffer's first 4 bytes
    while (FindLocalHeader(Cursor)) {
        const int64_t Start = Cursor;
        std::memset(&Body, 0, sizeof Body);
        std::memcpy(&Body.VersionNeeded, FBuffer + Start + LocalCopiedFieldsOffset,
                    LocalCopiedFieldsLen);
        Info.CompressedSize = Body.CompressedSize;
        Info.UncompressedSize = Body.UncompressedSize;
        Info.LocalHeaderOffset = static_cast<uint64_t>(Start);
        Info.DescriptorLength = 0;
        Info.Filename.clear();

        // Judges the entry; when it is kept End is where its local part ends.
        int64_t End = 0;
        const TVerdictReason Reason = [&] {
            const int64_t NameStart = Start + LocalHeaderLen;
            if (Body.NameLength == 0) {
                return TVerdictReason::NameEmpty;
            }
            if (Body.NameLength > MaxNameLength) {
                return TVerdictReason::NameTooLong;
            }
            if (NameStart + Body.NameLength > FBufferSize) {
                return TVerdictReason::NameTruncated;
            }
            Info.Filename.assign(reinterpret_cast<const char*>(FBuffer + NameStart),
                                 Body.NameLength);
            for (const char Ch : Info.Filename) {
                if (static_cast<unsigned char>(Ch) < 0x20) {
                    Info.Filename.clear();
                    return TVerdictReason::NameControlByte;
                }
            }
            const int64_t ExtraStart = NameStart + Body.NameLength;
            const int64_t DataStart = ExtraStart + Body.ExtraLength;
            // The ZIP64 block is looked for only in an extra field that lies
            // wholly inside the input.
            const std::optional<TExtraBlock> Zip64 =
                DataStart <= FBufferSize
                    ? ExtraField::FindZip64(FBuffer + ExtraStart, Body.ExtraLength)
                    : std::nullopt;
            if (Body.CompressedSize == Zip64Overflow || Body.UncompressedSize == Zip64Overflow) {
                // Both sizes are in the ZIP64 block, uncompressed first.
                if (DataStart > FBufferSize) {
                    return TVerdictReason::DataTruncated;
                }
                if (!Zip64 || Zip64->Length < Zip64LocalExtraLen) {
                    return TVerdictReason::Zip64FieldMissing;
                }
                Info.UncompressedSize = Get64(Zip64->Data);
                Info.CompressedSize = Get64(Zip64->Data + Zip64ExtraValueLen);
            }
            if (HasDescriptor(Body)) {
                // The entry's own descriptor is the first whose compressed
                // size is its distance from the data start. Earlier
                // signatures are the data's own bytes: a streamed archive
                // stored inside a streamed archive holds a descriptor
                // signature per inner entry. An entry with a ZIP64 block
                // has the ZIP64 descriptor, whose sizes take 8 bytes; one
                // without may have it too (see IsUnannouncedZip64Descriptor).
                bool Wide = Zip64.has_value();
                int64_t Descriptor = DataStart;
                bool Found = false;
                while (!Found && FindDataDescriptor(Descriptor)) {
                    const int64_t Distance = Descriptor - DataStart;
                    const uint8_t* Size = FBuffer + Descriptor + DescriptorCompressedSizeOffset;
                    if (Distance < 0) {
                        Found = false;
                    } else if (Wide) {
                        Found = Get64(Size) == static_cast<uint64_t>(Distance);
                    } else if (uint64_t{Get32(Size)} == static_cast<uint64_t>(Distance)) {
                        Found = true;
                        Wide = IsUnannouncedZip64Descriptor(Descriptor);
                    } else {
                        // Data of 4 GiB or more: only an 8-byte size holds it.
                        Found = Wide = Distance > int64_t{UINT32_MAX} &&
                                       Get64(Size) == static_cast<uint64_t>(Distance);
                    }
                    if (!Found) {
                        Descriptor += SignatureLen;  // the next window begins 1 byte on
                    }
                }
                if (!Found) {
                    return TVerdictReason::NoDescriptor;
                }
                if (Wide) {
                    if (Descriptor + Zip64DataDescriptorLen > FBufferSize) {
                        return TVerdictReason::DataTruncated;
                    }
                    Body.Crc32 = Get32(FBuffer + Descriptor + DescriptorValuesOffset);
                    Info.CompressedSize =
                        Get64(FBuffer + Descriptor + Zip64DescriptorCompressedSizeOffset);
                    Info.UncompressedSize =
                        Get64(FBuffer + Descriptor + Zip64DescriptorUncompressedSizeOffset);
                    Info.DescriptorLength = Zip64DataDescriptorLen;
                } else {
                    std::memcpy(&Body.Crc32, FBuffer + Descriptor + DescriptorValuesOffset,
                                DescriptorValuesLen);
                    Info.CompressedSize = Body.CompressedSize;
                    Info.UncompressedSize = Body.UncompressedSize;
                    Info.DescriptorLength = DataDescriptorLen;
                }
                End = Descriptor + Info.DescriptorLength;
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
            if (Info.CompressedSize > Info.UncompressedSize &&
                Info.CompressedSize - Info.UncompressedSize > CompressionAllowance(Info)) {
                return TVerdictReason::SizeUnexplained;
            }
            return TVerdictReason::Sound;
        }();
        // The body shows the 32-bit view of what was found.
        Body.CompressedSize = View32(Info.CompressedSize);
        Body.UncompressedSize = View32(Info.UncompressedSize);
        Body.LocalHeaderOffset = View32(Info.LocalHeaderOffset);

        Cursor = IsKept(Reason) ? End : Start + SignatureLen;
        Judged(Info, TEntryVerdict{Reason, {}});
    }
}
