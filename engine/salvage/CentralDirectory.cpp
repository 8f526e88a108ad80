/*
 * Serializes ZIP records from an entry's values by appending raw bytes to a caller's vector, with
 * no state kept between calls. A central header starts from a copy of the record's body, takes the
 * carried metadata and moves values that outgrow 32 bits into a ZIP64 block. A local header is
 * built field by field instead, with its ZIP64 block sized by the same helper that reports its
 * length. The end records come after the directory, since they need its final size and offset.
 */
#include "salvage/CentralDirectory.h"

#include <cstring>

#include "zip/Utf8Name.h"

using namespace ZipLayout;

namespace CentralDirectory {

void AppendHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name,
                  uint64_t OutputOffset, const TCarriedMetadata& Carried) {
    TFileInfoBody Body = Entry.Body();
    Body.LocalHeaderOffset = View32(OutputOffset);
    Body.VersionMadeBy = static_cast<uint8_t>(Carried.MadeBy & 0xFF);
    // The high byte is the host system: a MadeBy of 0x0314 gives version 0x14 and host 0x03.
    Body.HostSystem = static_cast<uint8_t>(Carried.MadeBy >> 8);
    Body.InternalAttr = Carried.InternalAttr;
    Body.ExternalAttr = Carried.ExternalAttr;
    // The length field has 16 bits while the whole span is appended below, so a comment must not
    // exceed 65535 bytes.
    Body.CommentLength = static_cast<uint16_t>(Carried.Comment.size());
    // Readers that trust the flag refuse the whole archive over one such
    // name; without it they read the bytes in the old code page.
    if (ZipName::FlagsUtf8Wrongly(Body.Flags,
                                  {reinterpret_cast<const char*>(Name), Entry.NameLength})) {
        Body.Flags &= static_cast<uint16_t>(~FlagUtf8);
    }

    uint8_t Zip64[ExtraBlockHeaderLen + 3 * Zip64ExtraValueLen];
    int Zip64Length = ExtraBlockHeaderLen;
    // The block does not label its values; a reader assigns them by which 32-bit fields hold the
    // overflow marker, so this order is fixed. A value equal to the marker moves here too, or it
    // would be read as one. With only the offset too large, the block is 4 + 8 = 12 bytes and
    // records a length of 8.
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
        // Only raised, so an entry that already needs a later version keeps it.
        if (Body.VersionNeeded < Zip64VersionNeeded) {
            Body.VersionNeeded = Zip64VersionNeeded;
        }
    } else {
        Zip64Length = 0;
    }
    // The carried blocks go in all together or not at all, so none is cut short. Beside a 12-byte
    // ZIP64 block, at most 65523 carried bytes fit.
    const bool CarryExtra = Zip64Length + Carried.Extra.size() <= MaxExtraLen;
    Body.ExtraLength = static_cast<uint16_t>(Zip64Length + (CarryExtra ? Carried.Extra.size() : 0));

    uint8_t Fixed[CentralHeaderLen];
    Put32(Fixed, CentralHeaderSignature);
    // The body is copied as it lies in memory, so its fields must keep the order, widths and byte
    // order of the header after the signature.
    std::memcpy(Fixed + CentralBodyOffset, &Body, CentralBodyLen);
    Out.insert(Out.end(), Fixed, Fixed + CentralHeaderLen);
    Out.insert(Out.end(), Name, Name + Entry.NameLength);
    Out.insert(Out.end(), Zip64, Zip64 + Zip64Length);
    if (CarryExtra) {
        Out.insert(Out.end(), Carried.Extra.begin(), Carried.Extra.end());
    }
    Out.insert(Out.end(), Carried.Comment.begin(), Carried.Comment.end());
}

int RebuiltLocalExtraLength(const TFileInfo& Entry) {
    const bool Overflows =
        Entry.CompressedSize >= Zip64Overflow || Entry.UncompressedSize >= Zip64Overflow;
    return Overflows ? ExtraBlockHeaderLen + Zip64LocalExtraLen : 0;
}

void AppendLocalHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name) {
    const int ExtraLength = RebuiltLocalExtraLength(Entry);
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
    // One oversized value marks both fields, because the local ZIP64 block must hold both sizes: 5
    // GB packed into 1 MB still stores the 1 MB there.
    Put32(Header + LocalCompressedSizeOffset,
          Zip64 ? Zip64Overflow : static_cast<uint32_t>(Entry.CompressedSize));
    Put32(Header + LocalUncompressedSizeOffset,
          Zip64 ? Zip64Overflow : static_cast<uint32_t>(Entry.UncompressedSize));
    Put16(Header + LocalNameLengthOffset, Entry.NameLength);
    Put16(Header + LocalExtraLengthOffset, static_cast<uint16_t>(ExtraLength));
    // Only the fixed part goes out here, as the name must stand between it and the extra field
    // built in the array's tail.
    Out.insert(Out.end(), Header, Header + LocalHeaderLen);
    Out.insert(Out.end(), Name, Name + Entry.NameLength);
    if (Zip64) {
        uint8_t* Extra = Header + LocalHeaderLen;
        Put16(Extra + ExtraBlockIdOffset, Zip64ExtraId);
        Put16(Extra + ExtraBlockLengthOffset, Zip64LocalExtraLen);
        // The uncompressed size comes first, the reverse of the fixed header's order.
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
        // By the format this size leaves out the record's first 12 bytes, the signature and the
        // size field itself.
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
        // The ZIP64 record is the first thing this call appends, so RecordsOffset must be the
        // output position of the next byte added to Out.
        Put64(Locator + Zip64LocatorRecordOffset, RecordsOffset);
        Put32(Locator + Zip64LocatorDiskCountOffset, 1);
        Out.insert(Out.end(), Locator, Locator + Zip64LocatorLen);
    }

    // The count is replaced only when it overflows itself: 10 entries with a directory past 4 GB
    // still show 10 here.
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

}  // namespace CentralDirectory
