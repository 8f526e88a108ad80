// The one record of an entry found: what the scan read from its local
// header and data descriptor, with 64-bit sizes and offsets and the name left
// in the input. The reports, the checker, the rebuild and the JSON report all
// read it; the 42-byte body of its central directory header is made from it
// where that header is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "salvage/VerdictReason.h"
#include "zip/ZipLayout.h"

// The body of a central directory file header: the header without its
// signature, byte for byte, so that it is written by one block copy.
#pragma pack(push, 1)
struct TFileInfoBody {
    uint8_t VersionMadeBy;
    uint8_t HostSystem;
    uint16_t VersionNeeded;
    uint16_t Flags;
    uint16_t Method;
    uint16_t ModTime;
    uint16_t ModDate;
    uint32_t Crc32;
    // 0xFFFFFFFF where the value does not fit; it is then in the ZIP64 block.
    uint32_t CompressedSize;
    uint32_t UncompressedSize;
    uint16_t NameLength;
    uint16_t ExtraLength;
    uint16_t CommentLength;
    uint16_t DiskStart;
    uint16_t InternalAttr;
    uint32_t ExternalAttr;
    uint32_t LocalHeaderOffset;
};
#pragma pack(pop)

static_assert(sizeof(TFileInfoBody) == ZipLayout::CentralBodyLen);
static_assert(offsetof(TFileInfoBody, VersionNeeded) == 2);
static_assert(offsetof(TFileInfoBody, Crc32) == 12);
static_assert(offsetof(TFileInfoBody, NameLength) == 24);
static_assert(offsetof(TFileInfoBody, ExternalAttr) == 34);
static_assert(offsetof(TFileInfoBody, LocalHeaderOffset) == 38);

// A value as its 32-bit field holds it: 0xFFFFFFFF, which sends a reader to
// the ZIP64 extra field, for every value that does not fit below it.
constexpr uint32_t View32(uint64_t Value) {
    return Value >= ZipLayout::Zip64Overflow ? ZipLayout::Zip64Overflow
                                             : static_cast<uint32_t>(Value);
}

// 48 bytes and no allocation of its own, so that the records of millions of
// kept entries stay small.
struct TFileInfo {
    uint64_t LocalHeaderOffset = 0;  // in the input
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    uint32_t Crc32 = 0;
    uint16_t VersionNeeded = 0;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t ModTime = 0;
    uint16_t ModDate = 0;
    uint16_t NameLength = 0;
    uint16_t ExtraLength = 0;
    // The data descriptor after the data: 0 (none), 16 or 24 (ZIP64) bytes,
    // or 12 or 20 for one without its signature.
    uint8_t DescriptorLength = 0;
    // A name longer than 80 bytes that only its data can confirm: kept only
    // when verification finds the data sound.
    bool NameNeedsData = false;
    // An entry whose local header was damaged and is written anew from the
    // input's central header of it; its data lies elsewhere than the
    // offsets above say (TArcMend keeps where).
    bool Rebuilt = false;

    // Where the parts of the local part lie in the input.
    uint64_t NameOffset() const { return LocalHeaderOffset + ZipLayout::LocalHeaderLen; }
    uint64_t ExtraOffset() const { return NameOffset() + NameLength; }
    uint64_t DataOffset() const { return ExtraOffset() + ExtraLength; }
    // Header, name, extra field, data and descriptor.
    uint64_t LocalPartLength() const {
        return uint64_t{ZipLayout::LocalHeaderLen} + NameLength + ExtraLength + CompressedSize +
               DescriptorLength;
    }
    bool HasDescriptor() const { return (Flags & ZipLayout::FlagDataDescriptor) != 0; }
    bool IsEncrypted() const { return (Flags & ZipLayout::FlagEncrypted) != 0; }

    // The central header's body as the local header gives it, the sizes in
    // their 32-bit view; the extra field length and the header offset are
    // left to the writer, which knows them for the output.
    TFileInfoBody Body() const {
        TFileInfoBody Result{};
        Result.VersionNeeded = VersionNeeded;
        Result.Flags = Flags;
        Result.Method = Method;
        Result.ModTime = ModTime;
        Result.ModDate = ModDate;
        Result.Crc32 = Crc32;
        Result.CompressedSize = View32(CompressedSize);
        Result.UncompressedSize = View32(UncompressedSize);
        Result.NameLength = NameLength;
        return Result;
    }
};
static_assert(sizeof(TFileInfo) <= 48);

// The kept entries, in the order of their offsets. Blocks of records rather
// than one array: growing it never copies the records, nor holds the old
// array and the new one at once.
using TEntryList = std::deque<TFileInfo>;

// One local file header found and judged, as OnEntryJudged reports it. Valid
// during the call.
struct TEntryReport {
    const TFileInfo& Info;
    std::string_view Filename;  // the name's bytes in the input; empty when not read
    const TEntryVerdict& Verdict;
};
