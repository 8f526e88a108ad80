// ZIP byte layouts read and written by the salvage engine (APPNOTE 4.3).
// Only bytes live here: signatures, fixed lengths, field offsets and the
// little-endian helpers. The logic that uses them is in salvage/.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "records are filled by block copies of little-endian archive bytes");

namespace ZipLayout {

// Signatures, compared as one little-endian 32-bit value of SignatureLen bytes.
inline constexpr int SignatureLen = 4;
inline constexpr uint32_t LocalHeaderSignature = 0x04034b50;           // "PK\3\4"
inline constexpr uint32_t DataDescriptorSignature = 0x08074b50;        // "PK\7\8"
inline constexpr uint32_t CentralHeaderSignature = 0x02014b50;         // "PK\1\2"
inline constexpr uint32_t EndOfCentralDirSignature = 0x06054b50;       // "PK\5\6"
inline constexpr uint32_t Zip64EndOfCentralDirSignature = 0x06064b50;  // "PK\6\6"
inline constexpr uint32_t Zip64EndLocatorSignature = 0x07064b50;       // "PK\6\7"

// Local file header: 30 fixed bytes + name + extra field + data.
inline constexpr int LocalHeaderLen = 30;
inline constexpr int LocalVersionNeededOffset = 4;
inline constexpr int LocalFlagsOffset = 6;
inline constexpr int LocalMethodOffset = 8;
inline constexpr int LocalModTimeOffset = 10;
inline constexpr int LocalModDateOffset = 12;
inline constexpr int LocalCrc32Offset = 14;
inline constexpr int LocalCompressedSizeOffset = 18;
inline constexpr int LocalUncompressedSizeOffset = 22;
inline constexpr int LocalNameLengthOffset = 26;
inline constexpr int LocalExtraLengthOffset = 28;

// Data descriptor with its signature: signature, CRC-32, compressed size,
// uncompressed size.
inline constexpr int DataDescriptorLen = 16;
inline constexpr int DescriptorCrc32Offset = 4;
inline constexpr int DescriptorCompressedSizeOffset = 8;
inline constexpr int DescriptorUncompressedSizeOffset = 12;
// The ZIP64 form (4.3.9.1): the same fields with 8-byte sizes, written by
// entries whose local extra field holds a ZIP64 block.
inline constexpr int Zip64DataDescriptorLen = 24;
inline constexpr int Zip64DescriptorCompressedSizeOffset = 8;     // 8 bytes
inline constexpr int Zip64DescriptorUncompressedSizeOffset = 16;  // 8 bytes

// Extra field (4.5): blocks of a 2-byte header ID, a 2-byte data length and
// the data.
inline constexpr int ExtraBlockHeaderLen = 4;
inline constexpr int ExtraBlockIdOffset = 0;
inline constexpr int ExtraBlockLengthOffset = 2;
inline constexpr size_t MaxExtraLen = 0xFFFF;
// ZIP64 extended information (4.5.3): the 8-byte values whose 32-bit fields
// hold 0xFFFFFFFF, in this order: uncompressed size, compressed size, local
// header offset (central header only), then a 4-byte disk number.
inline constexpr uint16_t Zip64ExtraId = 0x0001;
inline constexpr int Zip64ExtraValueLen = 8;
// In a local header the block holds both sizes.
inline constexpr int Zip64LocalExtraLen = 2 * Zip64ExtraValueLen;
// A 32-bit size or offset field holds this when the value is in the ZIP64 block.
inline constexpr uint32_t Zip64Overflow = 0xFFFFFFFF;
// The 16-bit disk number field holds this when the number is in the block.
inline constexpr uint16_t Zip64DiskOverflow = 0xFFFF;

// Info-ZIP Unicode path (4.6.9): version 1, CRC-32 of the header's name,
// then the name in UTF-8 to the block's end. Readers take it from the
// central directory.
inline constexpr uint16_t UnicodePathExtraId = 0x7075;
inline constexpr uint8_t UnicodePathVersion = 1;
inline constexpr int UnicodePathVersionOffset = 0;
inline constexpr int UnicodePathNameCrcOffset = 1;
inline constexpr int UnicodePathNameOffset = 5;

// The local blocks whose central form the format defines (4.5, 4.6), which
// readers take from the central directory:
// - extended timestamp (0x5455): a flags byte, then a 4-byte Unix time for
//   each of its bits 0 to 2 (modification, access, creation time); the
//   central form holds the flags byte and the modification time alone;
inline constexpr uint16_t TimestampExtraId = 0x5455;
inline constexpr int TimestampFlagsLen = 1;
inline constexpr int TimestampTimeLen = 4;
inline constexpr int TimestampTimeCount = 3;
inline constexpr uint8_t TimestampModifiedFlag = 0x01;
// - Info-ZIP Unix owner (0x7875): version 1, the UID's size and bytes, the
//   GID's size and bytes; the same in both headers;
inline constexpr uint16_t UnixOwnerExtraId = 0x7875;
inline constexpr uint8_t UnixOwnerVersion = 1;
inline constexpr int UnixOwnerUidLengthOffset = 1;
inline constexpr int UnixOwnerUidOffset = 2;  // + the UID, the GID's length, the GID
inline constexpr int UnixOwnerMinLen = 3;     // version and two lengths
// - NTFS (0x000a): 4 reserved bytes, then attributes of a 2-byte tag, a
//   2-byte size and the data, tag 1 holding three 8-byte times; the same
//   in both headers;
inline constexpr uint16_t NtfsExtraId = 0x000a;
inline constexpr int NtfsReservedLen = 4;
inline constexpr int NtfsAttributeHeaderLen = 4;
inline constexpr int NtfsAttributeSizeOffset = 2;
inline constexpr uint16_t NtfsTimesTag = 0x0001;
inline constexpr int NtfsTimesLen = 24;
// - the JAR marker (0xcafe): empty, the same in both headers;
inline constexpr uint16_t JarMarkerExtraId = 0xCAFE;
// - WinZip AES (0x9901): vendor version 1 or 2, vendor "AE", key strength 1
//   to 3, the method the encrypted data is compressed with; the same in
//   both headers, and readers take the method from it.
inline constexpr uint16_t AesExtraId = 0x9901;
inline constexpr int AesExtraLen = 7;
inline constexpr int AesVendorVersionOffset = 0;
inline constexpr int AesVendorIdOffset = 2;
inline constexpr int AesStrengthOffset = 4;
inline constexpr uint16_t AesVendorId = 0x4541;  // "AE"

// A data descriptor written without its signature: CRC-32 and the two
// sizes, 4 or (ZIP64) 8 bytes each.
inline constexpr int UnsignedDescriptorLen = 12;
inline constexpr int UnsignedDescriptorCompressedSizeOffset = 4;
inline constexpr int UnsignedDescriptorUncompressedSizeOffset = 8;
inline constexpr int UnsignedZip64DescriptorLen = 20;
inline constexpr int UnsignedZip64DescriptorUncompressedSizeOffset = 12;  // 8 bytes

// Central directory file header: 46 fixed bytes + name + extra field +
// comment. Bytes 4..45 are the body.
inline constexpr int CentralHeaderLen = 46;
inline constexpr int CentralBodyOffset = 4;
inline constexpr int CentralBodyLen = 42;
inline constexpr int CentralMadeByOffset = 4;  // 2 bytes: version, host system
inline constexpr int CentralVersionNeededOffset = 6;
inline constexpr int CentralFlagsOffset = 8;
inline constexpr int CentralMethodOffset = 10;
inline constexpr int CentralModTimeOffset = 12;
inline constexpr int CentralModDateOffset = 14;
inline constexpr int CentralCrc32Offset = 16;
inline constexpr int CentralCompressedSizeOffset = 20;
inline constexpr int CentralUncompressedSizeOffset = 24;
inline constexpr int CentralNameLengthOffset = 28;
inline constexpr int CentralExtraLengthOffset = 30;
inline constexpr int CentralCommentLengthOffset = 32;
inline constexpr int CentralDiskStartOffset = 34;
inline constexpr int CentralInternalAttrOffset = 36;
inline constexpr int CentralExternalAttrOffset = 38;  // 4 bytes
inline constexpr int CentralLocalHeaderOffset = 42;   // 4 bytes

// End of central directory record: 22 fixed bytes + comment (none written).
inline constexpr int EndOfCentralDirLen = 22;
inline constexpr int EndDiskOffset = 4;
inline constexpr int EndCentralDirDiskOffset = 6;
inline constexpr int EndEntriesOnDiskOffset = 8;
inline constexpr int EndEntriesTotalOffset = 10;
inline constexpr int EndCentralDirSizeOffset = 12;
inline constexpr int EndCentralDirOffsetOffset = 16;
inline constexpr int EndCommentLengthOffset = 20;
inline constexpr int MaxCommentLen = 0xFFFF;
// The 16-bit count fields hold this when the true count is in the ZIP64 record.
inline constexpr uint16_t EndCountInZip64 = 0xFFFF;
inline constexpr uint64_t MaxEntriesWithoutZip64 = 0xFFFF;

// ZIP64 end of central directory record (4.3.14), fixed part only.
inline constexpr int Zip64EndLen = 56;
inline constexpr int Zip64EndRecordSizeOffset = 4;  // 8 bytes: size of the rest, 44
inline constexpr int Zip64EndMadeByOffset = 12;
inline constexpr int Zip64EndNeededOffset = 14;
inline constexpr int Zip64EndDiskOffset = 16;
inline constexpr int Zip64EndCentralDirDiskOffset = 20;
inline constexpr int Zip64EndEntriesOnDiskOffset = 24;
inline constexpr int Zip64EndEntriesTotalOffset = 32;
inline constexpr int Zip64EndCentralDirSizeOffset = 40;
inline constexpr int Zip64EndCentralDirOffsetOffset = 48;
inline constexpr uint64_t Zip64EndRecordSize = Zip64EndLen - 12;
inline constexpr uint16_t Zip64VersionNeeded = 45;  // 4.5: ZIP64 format extensions

// ZIP64 end of central directory locator (4.3.15).
inline constexpr int Zip64LocatorLen = 20;
inline constexpr int Zip64LocatorDiskOffset = 4;
inline constexpr int Zip64LocatorRecordOffset = 8;  // 8 bytes
inline constexpr int Zip64LocatorDiskCountOffset = 16;

// General-purpose flag bits.
inline constexpr uint16_t FlagEncrypted = 0x0001;       // bit 0
inline constexpr uint16_t FlagLzmaEndMarker = 0x0002;   // bit 1 of an LZMA entry
inline constexpr uint16_t FlagDataDescriptor = 0x0008;  // bit 3
inline constexpr uint16_t FlagUtf8 = 0x0800;            // bit 11: the name is UTF-8

// Traditional encryption (flag bit 0) puts this header before the data.
inline constexpr int EncryptionHeaderLen = 12;

}  // namespace ZipLayout

// Compression methods (4.4.5) that this program tells apart.
namespace ZipMethod {
inline constexpr uint16_t Stored = 0;
inline constexpr uint16_t Deflate = 8;
inline constexpr uint16_t Bzip2 = 12;
inline constexpr uint16_t Lzma = 14;
inline constexpr uint16_t Zstd = 93;
inline constexpr uint16_t Xz = 95;
inline constexpr uint16_t Aes = 99;  // WinZip AES encryption
}  // namespace ZipMethod

namespace ZipLayout {

// The signatures of the records that may follow an entry's local part.
constexpr bool IsRecordSignature(uint32_t Signature) {
    return Signature == LocalHeaderSignature || Signature == CentralHeaderSignature ||
           Signature == DataDescriptorSignature || Signature == EndOfCentralDirSignature ||
           Signature == Zip64EndOfCentralDirSignature;
}

inline uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t Get64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void Put64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Where the data of the local header at Offset begins, by the name and extra
// lengths it holds; its 30 bytes must lie in Buffer.
inline uint64_t LocalDataOffset(const uint8_t* Buffer, uint64_t Offset) {
    const uint8_t* Header = Buffer + Offset;
    return Offset + LocalHeaderLen + Get16(Header + LocalNameLengthOffset) +
           Get16(Header + LocalExtraLengthOffset);
}

// The extra field of a local header this program writes itself: a ZIP64
// block with both sizes when either outgrows 32 bits, else nothing.
constexpr int WrittenLocalExtraLength(uint64_t CompressedSize, uint64_t UncompressedSize) {
    return CompressedSize >= Zip64Overflow || UncompressedSize >= Zip64Overflow
               ? ExtraBlockHeaderLen + Zip64LocalExtraLen
               : 0;
}

}  // namespace ZipLayout
