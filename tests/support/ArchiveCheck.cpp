#include "ArchiveCheck.h"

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
constexpr uint64_t CentralLen = 46;
constexpr uint64_t EndLen = 22;
constexpr uint64_t Zip64EndLen = 56;
constexpr uint64_t Zip64LocatorLen = 20;
constexpr uint64_t MaxPlainCount = 0xFFFF;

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

// Reads the end record and, when it points to one, the ZIP64 end record
// through its locator. Returns an error text, or empty.
std::string ReadEndRecords(const TBytes& B, uint64_t ArchiveSize, bool NeedZip64, TDirectory& Dir) {
    if (ArchiveSize < EndLen) {
        return "archive of " + std::to_string(ArchiveSize) + " bytes has no room for an end record";
    }
    const uint64_t EndAt = ArchiveSize - EndLen;
    if (B.U32(EndAt) != EndSig) {
        return At("no end record signature", EndAt);
    }
    if (B.U16(EndAt + 4) != 0 || B.U16(EndAt + 6) != 0) {
        return "end record names a disk other than 0";
    }
    if (B.U16(EndAt + 20) != 0) {
        return "end record has a comment";
    }
    const uint64_t OnDisk = B.U16(EndAt + 8);
    if (OnDisk != B.U16(EndAt + 10)) {
        return "end record's two entry counts differ";
    }
    const bool HasLocator =
        EndAt >= Zip64LocatorLen && B.U32(EndAt - Zip64LocatorLen) == Zip64LocatorSig;
    if (HasLocator != NeedZip64) {
        return NeedZip64 ? "more than 65535 entries but no ZIP64 end locator"
                         : "ZIP64 end locator for 65535 entries or fewer";
    }
    if (!HasLocator) {
        Dir = {OnDisk, B.U32(EndAt + 12), B.U32(EndAt + 16), EndAt};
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
    if (OnDisk != MaxPlainCount) {
        return "end record's counts are not 0xFFFF beside a ZIP64 record";
    }
    if (B.U32(EndAt + 12) != (Dir.Size & 0xFFFFFFFF) || B.U32(EndAt + 16) != Dir.Offset) {
        return "end record and ZIP64 end record disagree on the central directory";
    }
    return {};
}

// Checks the local part that central directory header Central points to and
// returns where that part ends (0 with Error set on a fault).
uint64_t CheckLocalPart(const TBytes& B, uint64_t Central, uint64_t Local, uint64_t DirOffset,
                        std::string& Error) {
    const uint64_t NameLength = B.U16(Central + 28);
    if (!B.Has(Local, LocalLen) || Local + LocalLen > DirOffset || B.U32(Local) != LocalSig) {
        Error = At("no local header", Local);
        return 0;
    }
    // Version needed, flags, method, time and date: 10 bytes in both headers.
    if (B.Text(Local + 4, 10) != B.Text(Central + 6, 10)) {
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
    const uint64_t DataStart = Local + LocalLen + NameLength + B.U16(Local + 28);
    const uint64_t DataEnd = DataStart + B.U32(Central + 20);
    // CRC-32, compressed and uncompressed size: 12 bytes, in the descriptor
    // when flag bit 3 announces one, else in the local header.
    const std::string CentralValues = B.Text(Central + 16, 12);
    if ((B.U16(Central + 8) & 0x0008) != 0) {
        if (!B.Has(DataEnd, DescriptorLen) || DataEnd + DescriptorLen > DirOffset ||
            B.U32(DataEnd) != DescriptorSig) {
            Error = At("no data descriptor right after the data", DataEnd);
            return 0;
        }
        if (B.Text(DataEnd + 4, 12) != CentralValues) {
            Error = At("data descriptor disagrees with its central header", DataEnd);
            return 0;
        }
        return DataEnd + DescriptorLen;
    }
    if (DataEnd > DirOffset) {
        Error = At("entry data runs into the central directory", Local);
        return 0;
    }
    if (B.Text(Local + 14, 12) != CentralValues) {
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
    if (auto Error = ReadEndRecords(B, Archive.size(), KeptNames.size() > MaxPlainCount, Dir);
        !Error.empty()) {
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
        // Made by, extra length, comment length, disk, internal attributes.
        if (B.U16(Central + 4) != 0 || B.U16(Central + 30) != 0 || B.U16(Central + 32) != 0 ||
            B.U16(Central + 34) != 0 || B.U16(Central + 36) != 0 || B.U32(Central + 38) != 0) {
            return Entry + "central header carries values the repair never writes";
        }
        if (B.U32(Central + 42) != NextLocal) {
            return Entry + "local header offset " + std::to_string(B.U32(Central + 42)) +
                   ", expected " + std::to_string(NextLocal);
        }
        std::string Error;
        NextLocal = CheckLocalPart(B, Central, NextLocal, Dir.Offset, Error);
        if (!Error.empty()) {
            return Entry + Error;
        }
        Central += CentralLen + NameLength;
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
