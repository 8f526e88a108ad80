#include "ArchiveCheck.h"

#include "zip/Utf8Name.h"

#include <cstdint>
#include <cstring>

namespace ZipTest {

namespace {

// The record layouts are spelled out here from APPNOTE 4.3 on purpose, not
// taken from the engine's layout header, so that a slip there cannot hide
// itself from this check.
constexpr uint32_t LocalSig = 0x04034b50;
constexpr uint32_t DescriptorSig = 0x08074b50;
constexpr uint32_t CentralSig = 0x02014b50;
constexpr uint32_t EndSig = 0x06054b50;
constexpr uint32_t Zip64EndSig = 0x06064b50;
constexpr uint32_t Zip64LocatorSig = 0x07064b50;
constexpr uint64_t LocalLen = 30;
constexpr uint64_t DescriptorLen = 16;
constexpr uint64_t Zip64DescriptorLen = 24;
constexpr uint16_t Zip64ExtraId = 0x0001;
constexpr uint64_t Overflow = 0xFFFFFFFF;  // a 32-bit field whose value is in ZIP64
constexpr uint64_t CentralLen = 46;
constexpr uint64_t EndLen = 22;
constexpr uint64_t Zip64EndLen = 56;
constexpr uint64_t Zip64LocatorLen = 20;
constexpr uint64_t MaxPlainCount = 0xFFFF;
constexpr uint64_t MaxComment = 0xFFFF;
constexpr uint64_t Utf8Flag = 0x0800;  // flag bit 11
constexpr uint64_t UnsignedDescriptorLen = 12;
constexpr uint64_t UnsignedZip64DescriptorLen = 20;

// Bounds-checked little-endian reads; Has() must be asked first.
class TBytes {
  public:
    explicit TBytes(const std::string& Bytes) : FBytes(Bytes) {}
    bool Has(uint64_t Offset, uint64_t Length) const {
        return Offset <= FBytes.size() && Length <= FBytes.size() - Offset;
    }
    uint64_t Get(uint64_t Offset, int Width) const {
        uint64_t Value = 0;
        std::memcpy(&Value, FBytes.data() + Offset, static_cast<size_t>(Width));
        return Value;
    }
    uint64_t U16(uint64_t Offset) const { return Get(Offset, 2); }
    uint64_t U32(uint64_t Offset) const { return Get(Offset, 4); }
    uint64_t U64(uint64_t Offset) const { return Get(Offset, 8); }
    std::string Text(uint64_t Offset, uint64_t Length) const {
        return FBytes.substr(static_cast<size_t>(Offset), static_cast<size_t>(Length));
    }

  private:
    const std::string& FBytes;
};

std::string At(const char* What, uint64_t Offset) {
    return std::string(What) + " at offset " + std::to_string(Offset);
}

struct TDirectory {
    uint64_t Count = 0;
    uint64_t Size = 0;
    uint64_t Offset = 0;
    uint64_t End = 0;  // where the central directory must end
};

uint64_t View32(uint64_t Value) {
    return Value >= Overflow ? Overflow : Value;
}

// Reads the end record and, when it points to one, the ZIP64 end record
// through its locator, which must be there exactly when the count, size or
// offset outgrows the end record. Returns an error text, or empty.
std::string ReadEndRecords(const TBytes& B, uint64_t ArchiveSize, uint64_t KeptCount,
                           TDirectory& Dir) {
    if (ArchiveSize < EndLen) {
        return "archive of " + std::to_string(ArchiveSize) + " bytes has no room for an end record";
    }
    // The end record is the last record; its comment, if any, ends the file.
    uint64_t EndAt = ArchiveSize - EndLen;
    for (uint64_t Comment = 0;; ++Comment) {
        if (B.U32(EndAt) == EndSig && B.U16(EndAt + 20) == Comment) {
            break;
        }
        if (Comment == MaxComment || EndAt == 0) {
            return At("no end record signature", ArchiveSize - EndLen);
        }
        --EndAt;
    }
    if (B.U16(EndAt + 4) != 0 || B.U16(EndAt + 6) != 0) {
        return "end record names a disk other than 0";
    }
    const uint64_t OnDisk = B.U16(EndAt + 8);
    if (OnDisk != B.U16(EndAt + 10)) {
        return "end record's two entry counts differ";
    }
    const bool HasLocator =
        EndAt >= Zip64LocatorLen && B.U32(EndAt - Zip64LocatorLen) == Zip64LocatorSig;
    if (!HasLocator) {
        Dir = {OnDisk, B.U32(EndAt + 12), B.U32(EndAt + 16), EndAt};
        if (KeptCount > MaxPlainCount) {
            return "more than 65535 entries but no ZIP64 end locator";
        }
        if (Dir.Size == Overflow || Dir.Offset == Overflow) {
            return "end record sends to a ZIP64 record that is not there";
        }
        return {};
    }
    const uint64_t LocatorAt = EndAt - Zip64LocatorLen;
    if (B.U32(LocatorAt + 4) != 0 || B.U32(LocatorAt + 16) != 1) {
        return "ZIP64 locator names a disk other than 0 of 1";
    }
    const uint64_t RecordAt = B.U64(LocatorAt + 8);
    if (LocatorAt < Zip64EndLen || RecordAt != LocatorAt - Zip64EndLen) {
        return "ZIP64 locator does not point to the record right before it";
    }
    if (B.U32(RecordAt) != Zip64EndSig || B.U64(RecordAt + 4) != Zip64EndLen - 12) {
        return At("no ZIP64 end record of size 44", RecordAt);
    }
    if (B.U16(RecordAt + 12) != 0 || B.U16(RecordAt + 14) != 45) {
        return "ZIP64 end record's versions are not 0 and 45";
    }
    if (B.U32(RecordAt + 16) != 0 || B.U32(RecordAt + 20) != 0) {
        return "ZIP64 end record names a disk other than 0";
    }
    if (B.U64(RecordAt + 24) != B.U64(RecordAt + 32)) {
        return "ZIP64 end record's two entry counts differ";
    }
    Dir = {B.U64(RecordAt + 32), B.U64(RecordAt + 40), B.U64(RecordAt + 48), RecordAt};
    if (Dir.Count <= MaxPlainCount && Dir.Size < Overflow && Dir.Offset < Overflow) {
        return "ZIP64 end record for a directory that the end record can describe";
    }
    if (OnDisk != (Dir.Count > MaxPlainCount ? MaxPlainCount : Dir.Count)) {
        return "end record's counts are neither the count nor 0xFFFF beside a ZIP64 record";
    }
    if (B.U32(EndAt + 12) != View32(Dir.Size) || B.U32(EndAt + 16) != View32(Dir.Offset)) {
        return "end record and ZIP64 end record disagree on the central directory";
    }
    return {};
}

// The values of a central header, with those that its ZIP64 extra field
// holds in place of 0xFFFFFFFF.
struct TCentralValues {
    uint64_t Compressed = 0;
    uint64_t Uncompressed = 0;
    uint64_t Offset = 0;
    bool Zip64 = false;
};

// Reads the central header's values. Its extra field must parse whole, and
// hold a ZIP64 block exactly when a field holds 0xFFFFFFFF: first, with
// exactly those values, none of which would have fitted. Other blocks (the
// input's own, carried over) may follow it.
std::string ReadCentralValues(const TBytes& B, uint64_t Central, TCentralValues& Values) {
    Values.Compressed = B.U32(Central + 20);
    Values.Uncompressed = B.U32(Central + 24);
    Values.Offset = B.U32(Central + 42);
    const uint64_t ExtraLength = B.U16(Central + 30);
    const uint64_t ExtraAt = Central + CentralLen + B.U16(Central + 28);
    uint64_t Expected = 0;
    for (const uint64_t* Field : {&Values.Uncompressed, &Values.Compressed, &Values.Offset}) {
        Expected += *Field == Overflow ? 8 : 0;
    }
    uint64_t Zip64Blocks = 0;
    uint64_t Pos = 0;
    while (Pos < ExtraLength) {
        if (ExtraLength - Pos < 4 || B.U16(ExtraAt + Pos + 2) > ExtraLength - Pos - 4) {
            return "central header's extra field does not parse";
        }
        Zip64Blocks += B.U16(ExtraAt + Pos) == Zip64ExtraId ? 1 : 0;
        Pos += 4 + B.U16(ExtraAt + Pos + 2);
    }
    if (Expected == 0) {
        return Zip64Blocks == 0 ? std::string() : "central header has a ZIP64 block it needs not";
    }
    if (Zip64Blocks != 1 || ExtraLength < 4 + Expected || B.U16(ExtraAt) != Zip64ExtraId ||
        B.U16(ExtraAt + 2) != Expected) {
        return "central header's ZIP64 extra field does not hold exactly its 0xFFFFFFFF values";
    }
    if (B.U16(Central + 6) < 45) {
        return "central header with a ZIP64 extra field needs a version below 45";
    }
    uint64_t At = ExtraAt + 4;
    for (uint64_t* Field : {&Values.Uncompressed, &Values.Compressed, &Values.Offset}) {
        if (*Field == Overflow) {
            *Field = B.U64(At);
            At += 8;
            if (*Field < Overflow) {
                return "central header's ZIP64 extra field holds a value that fits 32 bits";
            }
        }
    }
    Values.Zip64 = true;
    return {};
}

// The data of the first whole ZIP64 block in a local extra field; Length 0
// when there is none.
struct TLocalZip64 {
    uint64_t At = 0;
    uint64_t Length = 0;
    bool Found = false;
};
TLocalZip64 FindLocalZip64(const TBytes& B, uint64_t ExtraAt, uint64_t ExtraLength) {
    uint64_t Pos = 0;
    while (ExtraLength - Pos >= 4) {
        const uint64_t Id = B.U16(ExtraAt + Pos);
        const uint64_t Length = B.U16(ExtraAt + Pos + 2);
        if (Length > ExtraLength - Pos - 4) {
            break;
        }
        if (Id == Zip64ExtraId) {
            return {ExtraAt + Pos + 4, Length, true};
        }
        Pos += 4 + Length;
    }
    return {};
}

// Checks the local part that central directory header Central points to and
// returns where that part ends (0 with Error set on a fault).
uint64_t CheckLocalPart(const TBytes& B, uint64_t Central, const TCentralValues& Values,
                        uint64_t DirOffset, std::string& Error) {
    const uint64_t Local = Values.Offset;
    const uint64_t NameLength = B.U16(Central + 28);
    if (!B.Has(Local, LocalLen) || Local + LocalLen > DirOffset || B.U32(Local) != LocalSig) {
        Error = At("no local header", Local);
        return 0;
    }
    // Flags, method, time and date: 8 bytes in both headers; the version
    // needed too, unless the central header's ZIP64 field raised it to 45.
    const uint64_t LocalVersion = B.U16(Local + 4);
    const uint64_t CentralVersion = B.U16(Central + 6);
    // Flag bit 11 may be cleared in the central header alone, for a name
    // that it calls UTF-8 and that is not.
    const uint64_t LocalFlags = B.U16(Local + 6);
    const uint64_t CentralFlags = B.U16(Central + 8);
    const bool FlagsAgree =
        LocalFlags == CentralFlags ||
        ((LocalFlags & Utf8Flag) != 0 && CentralFlags == (LocalFlags & ~Utf8Flag) &&
         !ZipName::IsUtf8(B.Text(Central + CentralLen, B.U16(Central + 28))));
    if (!FlagsAgree || B.Text(Local + 8, 6) != B.Text(Central + 10, 6) ||
        (CentralVersion != LocalVersion &&
         !(Values.Zip64 && CentralVersion == 45 && LocalVersion < 45))) {
        Error =
            At("local header disagrees with its central header on version, flags, method "
               "or time",
               Local);
        return 0;
    }
    if (B.U16(Local + 26) != NameLength ||
        B.Text(Local + LocalLen, NameLength) != B.Text(Central + CentralLen, NameLength)) {
        Error = At("local header's name differs from its central header's", Local);
        return 0;
    }
    const uint64_t ExtraAt = Local + LocalLen + NameLength;
    const uint64_t ExtraLength = B.U16(Local + 28);
    const uint64_t DataStart = ExtraAt + ExtraLength;
    if (DataStart > DirOffset || Values.Compressed > DirOffset - DataStart) {
        Error = At("entry data runs into the central directory", Local);
        return 0;
    }
    const uint64_t DataEnd = DataStart + Values.Compressed;
    const uint64_t Crc = B.U32(Central + 16);
    const TLocalZip64 Zip64 = FindLocalZip64(B, ExtraAt, ExtraLength);
    // CRC-32, compressed and uncompressed size: in the descriptor when flag
    // bit 3 announces one (with 8-byte sizes when the local extra field has
    // a ZIP64 block, or sizes that no 32-bit field holds), else in the local
    // header or its ZIP64 block.
    if ((B.U16(Central + 8) & 0x0008) != 0) {
        const bool Wide =
            Zip64.Found || Values.Compressed > Overflow || Values.Uncompressed > Overflow;
        // With its signature, or (as the format allows) without.
        const bool Signed = B.Has(DataEnd, 4) && B.U32(DataEnd) == DescriptorSig;
        const uint64_t Length = Wide ? (Signed ? Zip64DescriptorLen : UnsignedZip64DescriptorLen)
                                     : (Signed ? DescriptorLen : UnsignedDescriptorLen);
        const uint64_t Values32 = DataEnd + (Signed ? 4 : 0);
        if (!B.Has(DataEnd, Length) || DataEnd + Length > DirOffset) {
            Error = At("no data descriptor right after the data", DataEnd);
            return 0;
        }
        const bool Agree =
            Wide ? B.U32(Values32) == Crc && B.U64(Values32 + 4) == Values.Compressed &&
                       B.U64(Values32 + 12) == Values.Uncompressed
                 : B.U32(Values32) == Crc && B.U32(Values32 + 4) == Values.Compressed &&
                       B.U32(Values32 + 8) == Values.Uncompressed;
        if (!Agree) {
            Error = At("data descriptor disagrees with its central header", DataEnd);
            return 0;
        }
        return DataEnd + Length;
    }
    uint64_t Compressed = B.U32(Local + 18);
    uint64_t Uncompressed = B.U32(Local + 22);
    if (Compressed == Overflow || Uncompressed == Overflow) {
        // Both sizes, uncompressed first; or, in the directory's style, the
        // one value whose field overflows.
        const bool Both = Compressed == Overflow && Uncompressed == Overflow;
        if (!Zip64.Found || Zip64.Length < (Both ? 16u : 8u)) {
            Error = At("local header's sizes are 0xFFFFFFFF without a ZIP64 block", Local);
            return 0;
        }
        if (Zip64.Length >= 16) {
            Uncompressed = B.U64(Zip64.At);
            Compressed = B.U64(Zip64.At + 8);
        } else {
            (Compressed == Overflow ? Compressed : Uncompressed) = B.U64(Zip64.At);
        }
    }
    if (B.U32(Local + 14) != Crc || Compressed != Values.Compressed ||
        Uncompressed != Values.Uncompressed) {
        Error = At("local header's CRC or sizes differ from its central header's", Local);
        return 0;
    }
    return DataEnd;
}

}  // namespace

std::string CheckRepairedArchive(const std::string& Archive,
                                 const std::vector<std::string>& KeptNames) {
    if (KeptNames.empty()) {
        return Archive.empty()
                   ? std::string()
                   : "no entry kept, yet " + std::to_string(Archive.size()) + " bytes written";
    }
    const TBytes B(Archive);
    TDirectory Dir;
    if (auto Error = ReadEndRecords(B, Archive.size(), KeptNames.size(), Dir); !Error.empty()) {
        return Error;
    }
    if (Dir.Count != KeptNames.size()) {
        return "directory counts " + std::to_string(Dir.Count) + " entries, " +
               std::to_string(KeptNames.size()) + " were kept";
    }
    if (Dir.Offset > Dir.End || Dir.End - Dir.Offset != Dir.Size) {
        return "central directory's offset and size do not reach the end records";
    }

    uint64_t Central = Dir.Offset;
    uint64_t NextLocal = 0;  // local parts follow one another from offset 0
    for (size_t I = 0; I < KeptNames.size(); ++I) {
        const std::string Entry = "entry " + std::to_string(I) + ": ";
        if (!B.Has(Central, CentralLen) || Central + CentralLen > Dir.End ||
            B.U32(Central) != CentralSig) {
            return Entry + At("no central header", Central);
        }
        const uint64_t NameLength = B.U16(Central + 28);
        if (Central + CentralLen + NameLength > Dir.End) {
            return Entry + "name runs past the central directory";
        }
        if (B.Text(Central + CentralLen, NameLength) != KeptNames[I]) {
            return Entry + "name in the central directory is not the one reported";
        }
        // Made by, attributes and comment may be the input's; the disk not.
        if (B.U16(Central + 34) != 0) {
            return Entry + "central header names a disk other than 0";
        }
        const uint64_t HeaderLength =
            CentralLen + NameLength + B.U16(Central + 30) + B.U16(Central + 32);
        if (Central + HeaderLength > Dir.End) {
            return Entry + "extra field or comment runs past the central directory";
        }
        TCentralValues Values;
        if (auto Error = ReadCentralValues(B, Central, Values); !Error.empty()) {
            return Entry + Error;
        }
        if (Values.Offset != NextLocal) {
            return Entry + "local header offset " + std::to_string(Values.Offset) + ", expected " +
                   std::to_string(NextLocal);
        }
        std::string Error;
        NextLocal = CheckLocalPart(B, Central, Values, Dir.Offset, Error);
        if (!Error.empty()) {
            return Entry + Error;
        }
        Central += HeaderLength;
    }
    if (NextLocal != Dir.Offset) {
        return "bytes between the last local part and the central directory";
    }
    if (Central != Dir.End) {
        return "bytes between the last central header and the end records";
    }
    return {};
}

}  // namespace ZipTest
