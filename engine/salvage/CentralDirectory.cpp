#include "salvage/CentralDirectory.h"

#include <cstring>

using namespace ZipLayout;

namespace CentralDirectory {

void AppendHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name,
                  uint64_t OutputOffset) {
    TFileInfoBody Body = Entry.Body();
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
    Out.insert(Out.end(), Name, Name + Entry.NameLength);
    if (Body.ExtraLength > 0) {
        Out.insert(Out.end(), Extra, Extra + ExtraLength);
    }
}

void AppendEndRecords(std::vector<uint8_t>& Out, uint64_t Count, uint64_t DirSize,
                      uint64_t DirOffset, uint64_t RecordsOffset) {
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
    Put16(End + EndCommentLengthOffset, 0);
    Out.insert(Out.end(), End, End + EndOfCentralDirLen);
}

}  // namespace CentralDirectory
