#include "salvage/ArchiveWriter.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "zip/ExtraField.h"
#include "zip/Utf8Name.h"

using namespace ZipLayout;

namespace ArchiveWriter {

namespace {

constexpr int64_t CentralDirBufferLen = 64 * 1024;
// How many entries ahead of its header the directory asks for a name.
constexpr size_t NamesAhead = 16;

// Where an entry's data begins in the input, and where its local part ends
// there. An empty entry's damaged header may be gone altogether: nothing is
// read where it was.
uint64_t InputDataOffset(const uint8_t* Buffer, const TFileInfo& Entry) {
    if (!Entry.LocalHeaderRewritten) {
        return Entry.DataOffset();
    }
    return Entry.CompressedSize == 0 ? Entry.LocalHeaderOffset + LocalHeaderLen
                                     : LocalDataOffset(Buffer, Entry.LocalHeaderOffset);
}
uint64_t InputEnd(const uint8_t* Buffer, const TFileInfo& Entry) {
    if (Entry.LocalHeaderRewritten) {
        return InputDataOffset(Buffer, Entry) + Entry.CompressedSize;
    }
    return Entry.LocalHeaderOffset + Entry.LocalPartLength();
}

// A copied local header is written anew, its data and descriptor as they
// were, when readers would refuse its extra field or take a name from it
// that the entry was not reported under: a field that does not parse (kept
// as extra-field-unparsed, its data checked) is cut to the blocks that do,
// and a Unicode-path block other than the entry's own is left out, since
// bsdtar takes a name from the local header's block too. Returns whether it
// is; Extra then holds the field to write.
bool RewrittenLocalExtra(const uint8_t* Buffer, const TFileInfo& Entry,
                         const TCentralWitness& Witness, std::vector<uint8_t>& Extra) {
    if (Entry.LocalHeaderRewritten) {
        return false;
    }
    const uint8_t* Field = Buffer + Entry.ExtraOffset();
    const bool Unparsed = (Entry.Warnings & WarningBit(TVerdictReason::ExtraFieldUnparsed)) != 0;
    bool HasUnicodePath = false;
    ExtraField::Walk(Field, Entry.ExtraLength, [&](const TExtraBlock& Block) {
        HasUnicodePath = HasUnicodePath || Block.Id == UnicodePathExtraId;
    });
    if (!Unparsed && !HasUnicodePath) {
        return false;
    }
    const std::optional<TExtraBlock> Own = Witness.OwnUnicodePath(Entry);
    bool LeftOut = false;
    Extra.clear();
    ExtraField::Walk(Field, Entry.ExtraLength, [&](const TExtraBlock& Block) {
        if (Block.Id == UnicodePathExtraId && !(Own && Block.Data == Own->Data)) {
            LeftOut = true;
        } else {
            Extra.insert(Extra.end(), Block.Data - ExtraBlockHeaderLen, Block.Data + Block.Length);
        }
    });
    if (!LeftOut) {
        if (!Unparsed) {
            return false;
        }
        // The whole blocks before the damage, and zero padding after them.
        Extra.assign(Field, Field + ExtraField::WholeLength(Field, Entry.ExtraLength));
    }
    return true;
}

// The local part's length in the output.
uint64_t WrittenPartLength(const uint8_t* Buffer, const TFileInfo& Entry,
                           const TCentralWitness& Witness, std::vector<uint8_t>& Scratch) {
    if (RewrittenLocalExtra(Buffer, Entry, Witness, Scratch)) {
        return Entry.LocalPartLength() - Entry.ExtraLength + Scratch.size();
    }
    return Entry.LocalPartLength();
}

// The blocks and the comment a central header carries come from the matched
// header or the local extra field: an entry with neither carries nothing,
// and its local part is copied as it is. Most tiny entries of an archive
// whose directory is gone are such, and cost no more than their header.
bool CarriesNothing(const TFileInfo& Entry) {
    return Entry.CentralOffset == TFileInfo::NoCentral && Entry.ExtraLength == 0 &&
           !Entry.LocalHeaderRewritten;
}

class TWriter {
  public:
    TWriter(const TCustomMemoryStream& Input, TStream& Output) : FInput(Input), FOutput(Output) {}

    void Write(const void* Bytes, int64_t Count) {
        // A stream that stores less than it was given would leave a broken
        // archive behind a successful run.
        if (Count != 0 && FOutput.Write(Bytes, Count) != Count) {
            throw Exception("Stream write error");
        }
    }
    void Write(const std::vector<uint8_t>& Bytes) {
        Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    }
    // Local parts are copied from the input stream, which may hand them over
    // file to file without passing them through memory.
    void Copy(uint64_t InputOffset, uint64_t Count) {
        if (Count != 0 &&
            FOutput.CopyFrom(FInput, static_cast<int64_t>(InputOffset),
                             static_cast<int64_t>(Count)) != static_cast<int64_t>(Count)) {
            throw Exception("Stream write error");
        }
    }
    uint64_t Position() const { return static_cast<uint64_t>(FOutput.Position()); }

  private:
    const TCustomMemoryStream& FInput;
    TStream& FOutput;
};

// Local parts that lie back to back in the input, as they do in an archive
// that only lost its end, are copied as one run: one call for the whole run
// instead of one per entry. An entry whose local header is written anew ends
// the run. Entries before First are in the output already.
void WriteLocalParts(TWriter& Out, const uint8_t* Buffer, const TEntryList& Entries,
                     const TCentralWitness& Witness, size_t First) {
    uint64_t RunStart = 0;
    uint64_t RunLength = 0;
    std::vector<uint8_t> Header;
    std::vector<uint8_t> Extra;
    for (size_t Index = First; Index < Entries.size(); ++Index) {
        const TFileInfo& Entry = Entries[Index];
        if (Entry.LocalHeaderRewritten) {
            Out.Copy(RunStart, RunLength);
            RunLength = 0;
            Header.clear();
            AppendLocalHeader(Header, Entry, Buffer + Entry.NamePlace());
            Out.Write(Header);
            Out.Copy(InputDataOffset(Buffer, Entry), Entry.CompressedSize);
            continue;
        }
        if (RewrittenLocalExtra(Buffer, Entry, Witness, Extra)) {
            Out.Copy(RunStart, RunLength);
            RunLength = 0;
            const uint8_t* Local = Buffer + Entry.LocalHeaderOffset;
            Header.assign(Local, Local + LocalHeaderLen + Entry.NameLength);
            Put16(Header.data() + LocalExtraLengthOffset, static_cast<uint16_t>(Extra.size()));
            Header.insert(Header.end(), Extra.begin(), Extra.end());
            Out.Write(Header);
            Out.Copy(Entry.DataOffset(), Entry.CompressedSize + Entry.DescriptorLength);
            continue;
        }
        if (RunLength > 0 && RunStart + RunLength != Entry.LocalHeaderOffset) {
            Out.Copy(RunStart, RunLength);
            RunLength = 0;
        }
        if (RunLength == 0) {
            RunStart = Entry.LocalHeaderOffset;
        }
        RunLength += Entry.LocalPartLength();
    }
    Out.Copy(RunStart, RunLength);
}

}  // namespace

bool MayRewriteLocalHeader(const uint8_t* Buffer, const TFileInfo& Entry) {
    if (Entry.LocalHeaderRewritten) {
        return true;
    }
    bool HasUnicodePath = false;
    const bool Parses = ExtraField::Walk(
        Buffer + Entry.ExtraOffset(), Entry.ExtraLength, [&](const TExtraBlock& Block) {
            HasUnicodePath = HasUnicodePath || Block.Id == UnicodePathExtraId;
        });
    return !Parses || HasUnicodePath;
}

void WriteArchive(const TCustomMemoryStream& Input, const TEntryList& Entries,
                  const TCentralWitness& Witness, TStream& Output, TCopiedParts Copied,
                  TReleaseBehind* Behind) {
    if (Entries.empty()) {
        return;
    }
    const uint8_t* Buffer = Input.Memory();
    TWriter Out(Input, Output);
    // Each entry's offset in the output is where its bytes land; the
    // directory counts them again from the same start, since the records keep
    // their input offsets for the names.
    const uint64_t PartsStart = Copied.Count > 0 ? Copied.Start : Out.Position();
    WriteLocalParts(Out, Buffer, Entries, Witness, Copied.Count);

    // The headers are collected in a buffer so that a large directory costs
    // few writes; the positions recorded are still those of the output.
    const uint64_t CentralDirStart = Out.Position();
    std::vector<uint8_t> Pending;
    Pending.reserve(2 * CentralDirBufferLen);
    std::vector<uint8_t> Extra;
    std::vector<uint8_t> LocalExtra;
    uint64_t OutputOffset = PartsStart;
    // The end record whose comment is kept lies after every kept entry.
    uint64_t KeptEnd = 0;
    // The names were read long before, by the scan: each is asked for a few
    // entries ahead, so that the header waits for no memory.
    auto Ahead = Entries.begin();
    std::advance(Ahead, std::min(NamesAhead, Entries.size()));
    for (const TFileInfo& Entry : Entries) {
        if (Ahead != Entries.end()) {
            __builtin_prefetch(Buffer + Ahead->NamePlace());
            ++Ahead;
        }
        if (CarriesNothing(Entry)) {
            AppendHeader(Pending, Entry, Buffer + Entry.NamePlace(), OutputOffset, nullptr, {}, {});
            OutputOffset += Entry.LocalPartLength();
        } else {
            const std::optional<TCentralHeader> Matched = Witness.Matched(Entry);
            AppendHeader(Pending, Entry, Buffer + Entry.NamePlace(), OutputOffset,
                         Matched ? &*Matched : nullptr, Witness.CarriedExtra(Entry, Extra),
                         Witness.CarriedComment(Entry));
            OutputOffset += WrittenPartLength(Buffer, Entry, Witness, LocalExtra);
        }
        KeptEnd = std::max(KeptEnd, InputEnd(Buffer, Entry));
        if (Behind != nullptr) {
            Behind->Passed(Entry.LocalHeaderOffset);
        }
        if (static_cast<int64_t>(Pending.size()) >= CentralDirBufferLen) {
            Out.Write(Pending);
            Pending.clear();
        }
    }
    Out.Write(Pending);
    Pending.clear();

    const uint64_t CentralDirEnd = Out.Position();
    const std::string_view Comment = Witness.ArchiveComment(static_cast<int64_t>(KeptEnd));
    AppendEndRecords(Pending, Entries.size(), CentralDirEnd - CentralDirStart, CentralDirStart,
                     CentralDirEnd,
                     {reinterpret_cast<const uint8_t*>(Comment.data()), Comment.size()});
    Out.Write(Pending);
}

void AppendHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name,
                  uint64_t OutputOffset, const TCentralHeader* Matched,
                  std::span<const uint8_t> Extra, std::span<const uint8_t> Comment) {
    uint16_t Flags = Entry.Flags;
    // Readers that trust the flag refuse the whole archive over one such
    // name; without it they read the bytes in the old code page.
    if (ZipName::FlagsUtf8Wrongly(Flags, {reinterpret_cast<const char*>(Name), Entry.NameLength})) {
        Flags &= static_cast<uint16_t>(~FlagUtf8);
    }
    uint16_t VersionNeeded = Entry.VersionNeeded;

    uint8_t Zip64[ExtraBlockHeaderLen + 3 * Zip64ExtraValueLen];
    int Zip64Length = ExtraBlockHeaderLen;
    for (const uint64_t Value : {Entry.UncompressedSize, Entry.CompressedSize, OutputOffset}) {
        if (Value >= Zip64Overflow) {
            Put64(Zip64 + Zip64Length, Value);
            Zip64Length += Zip64ExtraValueLen;
        }
    }
    if (Zip64Length > ExtraBlockHeaderLen) {
        Put16(Zip64 + ExtraBlockIdOffset, Zip64ExtraId);
        Put16(Zip64 + ExtraBlockLengthOffset,
              static_cast<uint16_t>(Zip64Length - ExtraBlockHeaderLen));
        if (VersionNeeded < Zip64VersionNeeded) {
            VersionNeeded = Zip64VersionNeeded;
        }
    } else {
        Zip64Length = 0;
    }
    const bool CarryExtra = Zip64Length + Extra.size() <= MaxExtraLen;
    const auto ExtraLength = static_cast<uint16_t>(Zip64Length + (CarryExtra ? Extra.size() : 0));

    uint8_t Fixed[CentralHeaderLen] = {};
    Put32(Fixed, CentralHeaderSignature);
    Put16(Fixed + CentralMadeByOffset, Matched != nullptr ? Matched->MadeBy : 0);
    Put16(Fixed + CentralVersionNeededOffset, VersionNeeded);
    Put16(Fixed + CentralFlagsOffset, Flags);
    Put16(Fixed + CentralMethodOffset, Entry.Method);
    Put16(Fixed + CentralModTimeOffset, Entry.ModTime);
    Put16(Fixed + CentralModDateOffset, Entry.ModDate);
    Put32(Fixed + CentralCrc32Offset, Entry.Crc32);
    Put32(Fixed + CentralCompressedSizeOffset, View32(Entry.CompressedSize));
    Put32(Fixed + CentralUncompressedSizeOffset, View32(Entry.UncompressedSize));
    Put16(Fixed + CentralNameLengthOffset, Entry.NameLength);
    Put16(Fixed + CentralExtraLengthOffset, ExtraLength);
    Put16(Fixed + CentralCommentLengthOffset, static_cast<uint16_t>(Comment.size()));
    Put16(Fixed + CentralInternalAttrOffset, Matched != nullptr ? Matched->InternalAttr : 0);
    Put32(Fixed + CentralExternalAttrOffset, Matched != nullptr ? Matched->ExternalAttr : 0);
    Put32(Fixed + CentralLocalHeaderOffset, View32(OutputOffset));
    // The buffer grows once per header and each part is copied into place:
    // a directory of a million tiny entries is mostly these few bytes each.
    const size_t CarriedLength = CarryExtra ? Extra.size() : 0;
    const size_t Start = Out.size();
    Out.resize(Start + CentralHeaderLen + Entry.NameLength + static_cast<size_t>(Zip64Length) +
               CarriedLength + Comment.size());
    uint8_t* At = Out.data() + Start;
    const auto Place = [&At](const uint8_t* Bytes, size_t Count) {
        if (Count != 0) {
            std::memcpy(At, Bytes, Count);
            At += Count;
        }
    };
    Place(Fixed, CentralHeaderLen);
    Place(Name, Entry.NameLength);
    Place(Zip64, static_cast<size_t>(Zip64Length));
    Place(Extra.data(), CarriedLength);
    Place(Comment.data(), Comment.size());
}

void AppendLocalHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name) {
    const int ExtraLength = WrittenLocalExtraLength(Entry.CompressedSize, Entry.UncompressedSize);
    const bool Zip64 = ExtraLength > 0;
    uint8_t Header[LocalHeaderLen + ExtraBlockHeaderLen + Zip64LocalExtraLen] = {};
    Put32(Header, LocalHeaderSignature);
    Put16(Header + LocalVersionNeededOffset, Zip64 && Entry.VersionNeeded < Zip64VersionNeeded
                                                 ? Zip64VersionNeeded
                                                 : Entry.VersionNeeded);
    Put16(Header + LocalFlagsOffset, static_cast<uint16_t>(Entry.Flags & ~FlagDataDescriptor));
    Put16(Header + LocalMethodOffset, Entry.Method);
    Put16(Header + LocalModTimeOffset, Entry.ModTime);
    Put16(Header + LocalModDateOffset, Entry.ModDate);
    Put32(Header + LocalCrc32Offset, Entry.Crc32);
    Put32(Header + LocalCompressedSizeOffset,
          Zip64 ? Zip64Overflow : static_cast<uint32_t>(Entry.CompressedSize));
    Put32(Header + LocalUncompressedSizeOffset,
          Zip64 ? Zip64Overflow : static_cast<uint32_t>(Entry.UncompressedSize));
    Put16(Header + LocalNameLengthOffset, Entry.NameLength);
    Put16(Header + LocalExtraLengthOffset, static_cast<uint16_t>(ExtraLength));
    Out.insert(Out.end(), Header, Header + LocalHeaderLen);
    Out.insert(Out.end(), Name, Name + Entry.NameLength);
    if (Zip64) {
        uint8_t* Extra = Header + LocalHeaderLen;
        Put16(Extra + ExtraBlockIdOffset, Zip64ExtraId);
        Put16(Extra + ExtraBlockLengthOffset, Zip64LocalExtraLen);
        Put64(Extra + ExtraBlockHeaderLen, Entry.UncompressedSize);
        Put64(Extra + ExtraBlockHeaderLen + Zip64ExtraValueLen, Entry.CompressedSize);
        Out.insert(Out.end(), Extra, Extra + ExtraLength);
    }
}

void AppendEndRecords(std::vector<uint8_t>& Out, uint64_t Count, uint64_t DirSize,
                      uint64_t DirOffset, uint64_t RecordsOffset,
                      std::span<const uint8_t> Comment) {
    // More entries than the 16-bit counts hold, or a directory whose size or
    // offset outgrows 32 bits: the true values go into a ZIP64 end record,
    // which readers find through its locator.
    const bool CountOverflows = Count > MaxEntriesWithoutZip64;
    if (CountOverflows || DirSize >= Zip64Overflow || DirOffset >= Zip64Overflow) {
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
        Out.insert(Out.end(), Record, Record + Zip64EndLen);

        uint8_t Locator[Zip64LocatorLen] = {};
        Put32(Locator, Zip64EndLocatorSignature);
        Put32(Locator + Zip64LocatorDiskOffset, 0);
        Put64(Locator + Zip64LocatorRecordOffset, RecordsOffset);
        Put32(Locator + Zip64LocatorDiskCountOffset, 1);
        Out.insert(Out.end(), Locator, Locator + Zip64LocatorLen);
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
    Put16(End + EndCommentLengthOffset, static_cast<uint16_t>(Comment.size()));
    Out.insert(Out.end(), End, End + EndOfCentralDirLen);
    Out.insert(Out.end(), Comment.begin(), Comment.end());
}

}  // namespace ArchiveWriter
