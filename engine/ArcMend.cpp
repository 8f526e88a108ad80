#include "ArcMend.h"

#include <cstring>

#include "SignatureSearch.h"
#include "ZipLayout.h"

using namespace ZipLayout;

namespace {

constexpr int SignatureLen = 4;
constexpr int64_t CentralDirBufferLen = 64 * 1024;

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

// Input bytes that an entry's local part spans: header, name, extra field,
// data and, when the entry announces one, its data descriptor.
int64_t LocalPartLength(const TFileInfoBody& Info) {
    return int64_t{LocalHeaderLen} + Info.NameLength + Info.ExtraLength + Info.CompressedSize +
           (HasDescriptor(Info) ? DataDescriptorLen : 0);
}

}  // namespace

void TArcMend::Repair(const TCustomMemoryStream* Input, TStream* Output) {
    if (Input == nullptr || Output == nullptr) {
        throw Exception("No input or no output stream has been defined");
    }
    if (Input->Size() > MaxInputSize) {
        throw Exception("The archive is larger than the 2 GiB that can be repaired");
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
    // the whole run instead of one per entry. Each entry's offset is still
    // the output position at which its bytes land.
    int64_t RunStart = 0;
    int64_t RunLength = 0;
    for (const auto& Entry : FEntries) {
        const int64_t InputOffset = Entry->LocalHeaderOffset;
        if (RunLength > 0 && RunStart + RunLength != InputOffset) {
            CopyOut(RunStart, RunLength);
            RunLength = 0;
        }
        if (RunLength == 0) {
            RunStart = InputOffset;
        }
        const int64_t OutputOffset = FOutput->Position() + RunLength;
        if (OutputOffset > UINT32_MAX) {
            throw Exception("The repaired archive would outgrow the 4 GiB of its offsets");
        }
        Entry->LocalHeaderOffset = static_cast<uint32_t>(OutputOffset);
        RunLength += LocalPartLength(*Entry);
        Entry->ExtraLength = 0;
    }
    CopyOut(RunStart, RunLength);

    // The headers are collected in a buffer so that a large directory costs
    // few writes; the positions recorded are still those of the output.
    const int64_t CentralDirStart = FOutput->Position();
    std::vector<uint8_t> Pending;
    Pending.reserve(CentralDirBufferLen + CentralHeaderLen + MaxNameLength);
    for (const auto& Entry : FEntries) {
        uint8_t Fixed[CentralHeaderLen];
        Put32(Fixed, CentralHeaderSignature);
        std::memcpy(Fixed + CentralBodyOffset, static_cast<const TFileInfoBody*>(Entry.get()),
                    CentralBodyLen);
        Pending.insert(Pending.end(), Fixed, Fixed + CentralHeaderLen);
        Pending.insert(Pending.end(), Entry->Filename.begin(), Entry->Filename.end());
        if (static_cast<int64_t>(Pending.size()) >= CentralDirBufferLen) {
            WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
            Pending.clear();
        }
    }
    WriteOut(Pending.data(), static_cast<int64_t>(Pending.size()));
    WriteEndRecords(CentralDirStart, FOutput->Position());
}

void TArcMend::WriteEndRecords(int64_t CentralDirStart, int64_t CentralDirEnd) {
    const uint64_t Count = FEntries.size();
    if (CentralDirEnd > UINT32_MAX) {
        throw Exception("The repaired archive would outgrow the 4 GiB of its offsets");
    }
    const auto DirSize = static_cast<uint64_t>(CentralDirEnd - CentralDirStart);
    const auto DirOffset = static_cast<uint64_t>(CentralDirStart);

    // More entries than the 16-bit counts hold: the true count goes into a
    // ZIP64 end record, which readers find through its locator.
    if (Count > MaxEntriesWithoutZip64) {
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

    const uint16_t Count16 =
        Count > MaxEntriesWithoutZip64 ? EndCountInZip64 : static_cast<uint16_t>(Count);
    uint8_t End[EndOfCentralDirLen] = {};
    Put32(End, EndOfCentralDirSignature);
    Put16(End + EndDiskOffset, 0);
    Put16(End + EndCentralDirDiskOffset, 0);
    Put16(End + EndEntriesOnDiskOffset, Count16);
    Put16(End + EndEntriesTotalOffset, Count16);
    Put32(End + EndCentralDirSizeOffset, static_cast<uint32_t>(DirSize));
    Put32(End + EndCentralDirOffsetOffset, static_cast<uint32_t>(DirOffset));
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
}

bool TArcMend::FindLocalHeader(int64_t& Cursor) const {
    return SignatureSearch::Find(FBuffer, FBufferSize, FHeaderSkip, LocalHeaderSignature,
                                 SignatureSearch::LocalHeaderMinBytes, Cursor);
}

bool TArcMend::FindDataDescriptor(int64_t& Cursor) const {
    return SignatureSearch::Find(FBuffer, FBufferSize, FDescriptorSkip, DataDescriptorSignature,
                                 SignatureSearch::DescriptorMinBytes, Cursor);
}

void TArcMend::Report(const TFileInfo& Info, const TEntryVerdict& Verdict) {
    if (FOnEntryJudged) {
        FOnEntryJudged(Info, Verdict);
    }
    if (FOnFileFound) {
        FOnFileFound(this, Info.Filename, IsKept(Verdict.Reason));
    }
}

// A kept entry goes into FEntries before its report; a dropped one's record
// is released after it. With a checker both wait in FPending.
void TArcMend::Judged(std::unique_ptr<TFileInfo> Info, TEntryVerdict Verdict) {
    const bool Kept = IsKept(Verdict.Reason);
    if (FChecker != nullptr) {
        TPendingReport Pending;
        if (Kept) {
            Pending.KeptIndex = FEntries.size();
            FEntries.push_back(std::move(Info));
        } else {
            Pending.Dropped = std::move(Info);
        }
        Pending.Verdict = std::move(Verdict);
        FPending.push_back(std::move(Pending));
        return;
    }
    if (Kept) {
        FEntries.push_back(std::move(Info));
        Report(*FEntries.back(), Verdict);
    } else {
        Report(*Info, Verdict);
    }
}

void TArcMend::CheckEntries() {
    std::vector<TEntryExtent> Extents;
    Extents.reserve(FEntries.size());
    for (const auto& Entry : FEntries) {
        TEntryExtent Extent;
        Extent.LocalHeaderOffset = Entry->LocalHeaderOffset;
        Extent.ExtraOffset = Extent.LocalHeaderOffset + LocalHeaderLen + Entry->NameLength;
        Extent.ExtraLength = Entry->ExtraLength;
        Extent.DataOffset = Extent.ExtraOffset + Entry->ExtraLength;
        Extent.CompressedSize = Entry->CompressedSize;
        Extent.UncompressedSize = Entry->UncompressedSize;
        Extent.Crc32 = Entry->Crc32;
        Extent.Method = Entry->Method;
        Extent.Flags = Entry->Flags;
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
            Report(*FEntries[Pending.KeptIndex], Verdict);
        }
    }
    FPending.clear();
    size_t Next = 0;
    for (size_t I = 0; I < FEntries.size(); ++I) {
        if (Keep[I]) {
            FEntries[Next++] = std::move(FEntries[I]);
        }
    }
    FEntries.resize(Next);
}

void TArcMend::ScanEntries() {
    if (FHeaderSkip[0] == 0) {
        InitSkipTables();
    }
    int64_t Cursor = SignatureLen - 1;  // the first window is the buffer's first 4 bytes
    while (FindLocalHeader(Cursor)) {
        const int64_t Start = Cursor;
        auto Info = std::make_unique<TFileInfo>();
        TFileInfoBody& Body = *Info;
        std::memset(&Body, 0, sizeof Body);
        std::memcpy(&Body.VersionNeeded, FBuffer + Start + LocalCopiedFieldsOffset,
                    LocalCopiedFieldsLen);
        Body.LocalHeaderOffset = static_cast<uint32_t>(Start);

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
            Info->Filename.assign(reinterpret_cast<const char*>(FBuffer + NameStart),
                                  Body.NameLength);
            for (const char Ch : Info->Filename) {
                if (static_cast<unsigned char>(Ch) < 0x20) {
                    Info->Filename.clear();
                    return TVerdictReason::NameControlByte;
                }
            }
            const int64_t DataStart = NameStart + Body.NameLength + Body.ExtraLength;
            if (HasDescriptor(Body)) {
                // The entry's own descriptor is the first whose compressed
                // size is its distance from the data start. Earlier
                // signatures are the data's own bytes: a streamed archive
                // stored inside a streamed archive holds a descriptor
                // signature per inner entry.
                int64_t Descriptor = DataStart;
                bool Found = false;
                while (!Found && FindDataDescriptor(Descriptor)) {
                    Found = int64_t{Get32(FBuffer + Descriptor + DescriptorCompressedSizeOffset)} ==
                            Descriptor - DataStart;
                    if (!Found) {
                        Descriptor += SignatureLen;  // the next window begins 1 byte on
                    }
                }
                if (!Found) {
                    return TVerdictReason::NoDescriptor;
                }
                std::memcpy(&Body.Crc32, FBuffer + Descriptor + DescriptorValuesOffset,
                            DescriptorValuesLen);
                End = Descriptor + DataDescriptorLen;
            } else {
                End = DataStart + Body.CompressedSize;
            }
            if (End > FBufferSize) {
                return TVerdictReason::DataTruncated;
            }
            if (uint64_t{Body.CompressedSize} >
                uint64_t{Body.UncompressedSize} + CompressionAllowance(*Info)) {
                return TVerdictReason::SizeUnexplained;
            }
            return TVerdictReason::Sound;
        }();

        Cursor = IsKept(Reason) ? End : Start + SignatureLen;
        Judged(std::move(Info), TEntryVerdict{Reason, {}});
    }
}
