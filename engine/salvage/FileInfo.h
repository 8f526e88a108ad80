// The one record of an entry, from the scan to the central header written
// for it: what the scan read from its local header and data descriptor (64-bit
// sizes and offsets, the name left in the input), its verdict, and what the
// surviving directory said of it. The scan, the check, the witness, the
// writer, the reports and the JSON report all read this record; nobody copies
// it field by field.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

#include "salvage/RecordAllocator.h"
#include "salvage/VerdictReason.h"
#include "zip/ZipLayout.h"

// A value as its 32-bit field holds it: 0xFFFFFFFF, which sends a reader to
// the ZIP64 extra field, for every value that does not fit below it.
constexpr uint32_t View32(uint64_t Value) {
    return Value >= ZipLayout::Zip64Overflow ? ZipLayout::Zip64Overflow
                                             : static_cast<uint32_t>(Value);
}

// 64 bytes and no allocation of its own, so that the records of millions of
// kept entries stay small.
struct TFileInfo {
    // No central header of the input matched the entry.
    static constexpr uint64_t NoCentral = UINT64_MAX;

    uint64_t LocalHeaderOffset = 0;  // in the input
    uint64_t CompressedSize = 0;
    uint64_t UncompressedSize = 0;
    // The input's central header of this entry (its signature's offset), as
    // the witness matched it: the new central header takes its metadata. For
    // an entry whose local header is written anew, the header it is made from.
    uint64_t CentralOffset = NoCentral;
    uint32_t Crc32 = 0;
    uint32_t Warnings = 0;  // one bit per warning reason beside a kept verdict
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
    TVerdictReason Reason = TVerdictReason::Sound;
    // A name longer than 80 bytes that only its data can confirm: kept only
    // when verification finds the data sound.
    bool NameAwaitsData = false;
    // The local header was damaged and is written anew from the input's
    // central header at CentralOffset, whose name the entry takes; its data
    // lies after the damaged header at LocalHeaderOffset, whose own name and
    // extra lengths say where (ZipLayout::LocalDataOffset).
    bool LocalHeaderRewritten = false;

    // Where the parts of the local part lie in the input, for a local header
    // that is copied.
    uint64_t NameOffset() const { return LocalHeaderOffset + ZipLayout::LocalHeaderLen; }
    uint64_t ExtraOffset() const { return NameOffset() + NameLength; }
    uint64_t DataOffset() const { return ExtraOffset() + ExtraLength; }
    // Where the name the new central header takes lies in the input.
    uint64_t NamePlace() const {
        return LocalHeaderRewritten ? CentralOffset + ZipLayout::CentralHeaderLen : NameOffset();
    }
    // Header, name, extra field, data and descriptor, as written.
    uint64_t LocalPartLength() const {
        return uint64_t{ZipLayout::LocalHeaderLen} + NameLength + ExtraLength + CompressedSize +
               DescriptorLength;
    }
    bool HasDescriptor() const { return (Flags & ZipLayout::FlagDataDescriptor) != 0; }
    bool IsEncrypted() const { return (Flags & ZipLayout::FlagEncrypted) != 0; }

    bool Kept() const { return IsKept(Reason); }
    void Warn(TVerdictReason Warning) { Warnings |= WarningBit(Warning); }
    // Takes a check's verdict; the scan's warnings stay beside it.
    void Take(const TEntryVerdict& Verdict) {
        Reason = Verdict.Reason;
        Warnings |= Verdict.Warnings;
    }
};
static_assert(sizeof(TFileInfo) <= 64);

// The kept entries, in the order of their offsets. Blocks of records rather
// than one array: growing it never copies the records, nor holds the old
// array and the new one at once; the blocks come from large ones
// (TRecordAllocator).
using TEntryList = std::deque<TFileInfo, TRecordAllocator<TFileInfo>>;

// One entry found and judged, as OnFileFound reports it (TArcMend::ReportOf).
// Valid during the call.
struct TEntryReport {
    const TFileInfo& Info;
    std::string_view Filename;  // the name's bytes in the input; empty when not read
    std::string_view Detail;    // what the reason alone does not say (a decoder's message)
};
