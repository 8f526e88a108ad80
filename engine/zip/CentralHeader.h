// Reading one central directory file header out of a buffer, with the same
// bounds checks as a local header: nothing is read past the buffer, and a
// header whose parts do not fit is no header.
#pragma once

#include <cstdint>
#include <optional>

#include "zip/ExtraField.h"
#include "zip/ZipLayout.h"

struct TCentralHeader {
    uint64_t Offset = 0;  // of its signature, in the buffer
    uint16_t MadeBy = 0;  // version made by: the low byte the version, the high one the host
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t ModTime = 0;
    uint16_t ModDate = 0;
    uint32_t Crc32 = 0;
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint64_t LocalHeaderOffset = 0;  // as the writer recorded it
    uint32_t DiskStart = 0;          // the disk (volume) its local header is on, from 0
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;
    uint16_t CommentLength = 0;
    uint16_t InternalAttr = 0;
    uint32_t ExternalAttr = 0;

    uint64_t NameOffset() const { return Offset + ZipLayout::CentralHeaderLen; }
    uint64_t ExtraOffset() const { return NameOffset() + NameLength; }
    uint64_t CommentOffset() const { return ExtraOffset() + ExtraLength; }
    uint64_t End() const { return CommentOffset() + CommentLength; }
};

namespace CentralHeaderReader {

// The central header whose signature is at Offset, or nothing when its fixed
// part, name, extra field or comment runs past Size, or when a 32-bit field
// that sends the reader to the ZIP64 block finds no value there. The ZIP64
// block holds, in this order, only the values whose fields overflow:
// uncompressed size, compressed size, local header offset, disk number.
inline std::optional<TCentralHeader> Read(const uint8_t* Buffer, int64_t Size, int64_t Offset) {
    using namespace ZipLayout;
    if (Offset < 0 || Size - Offset < CentralHeaderLen ||
        Get32(Buffer + Offset) != CentralHeaderSignature) {
        return std::nullopt;
    }
    const uint8_t* At = Buffer + Offset;
    TCentralHeader Header;
    Header.Offset = static_cast<uint64_t>(Offset);
    Header.MadeBy = Get16(At + CentralMadeByOffset);
    Header.VersionNeeded = Get16(At + CentralVersionNeededOffset);
    Header.Flags = Get16(At + CentralFlagsOffset);
    Header.Method = Get16(At + CentralMethodOffset);
    Header.ModTime = Get16(At + CentralModTimeOffset);
    Header.ModDate = Get16(At + CentralModDateOffset);
    Header.Crc32 = Get32(At + CentralCrc32Offset);
    Header.CompressedSize = Get32(At + CentralCompressedSizeOffset);
    Header.UncompressedSize = Get32(At + CentralUncompressedSizeOffset);
    Header.NameLength = Get16(At + CentralNameLengthOffset);
    Header.ExtraLength = Get16(At + CentralExtraLengthOffset);
    Header.CommentLength = Get16(At + CentralCommentLengthOffset);
    Header.InternalAttr = Get16(At + CentralInternalAttrOffset);
    Header.ExternalAttr = Get32(At + CentralExternalAttrOffset);
    Header.LocalHeaderOffset = Get32(At + CentralLocalHeaderOffset);
    Header.DiskStart = Get16(At + CentralDiskStartOffset);
    if (Header.End() > static_cast<uint64_t>(Size)) {
        return std::nullopt;
    }
    uint64_t* Overflowing[] = {&Header.UncompressedSize, &Header.CompressedSize,
                               &Header.LocalHeaderOffset};
    bool AnyOverflow = false;
    for (uint64_t* Value : Overflowing) {
        AnyOverflow = AnyOverflow || *Value == Zip64Overflow;
    }
    if (!AnyOverflow) {
        return Header;
    }
    const std::optional<TExtraBlock> Zip64 =
        ExtraField::FindZip64(Buffer + Header.ExtraOffset(), Header.ExtraLength);
    if (!Zip64) {
        return std::nullopt;
    }
    uint16_t Used = 0;
    for (uint64_t* Value : Overflowing) {
        if (*Value != Zip64Overflow) {
            continue;
        }
        if (Zip64->Length - Used < Zip64ExtraValueLen) {
            return std::nullopt;
        }
        *Value = Get64(Zip64->Data + Used);
        Used += Zip64ExtraValueLen;
    }
    // The disk number follows when its field overflows too; a block without
    // it leaves the field's value, which only a split archive reads.
    if (Header.DiskStart == Zip64DiskOverflow && Zip64->Length - Used >= 4) {
        Header.DiskStart = Get32(Zip64->Data + Used);
    }
    return Header;
}

}  // namespace CentralHeaderReader
