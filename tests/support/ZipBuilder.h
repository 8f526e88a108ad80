// Builds small ZIP archives byte by byte for the tests: entries with chosen
// flags, sizes, names, extra fields and data descriptors, with or without a
// central directory, behind a prefix. Bytes are held in std::string.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "salvage/ArcMend.h"

namespace ZipTest {

uint32_t Crc32(const std::string& Bytes);

enum class TDescriptor { None, WithSignature, WithoutSignature };

// How an entry uses ZIP64. With Masked or Plain a 0x0001 block with both
// sizes (uncompressed first) follows Extra in the local extra field; the
// local header's own size fields hold 0xFFFFFFFF (Masked) or the values
// themselves (Plain, as Python writes small entries). With a descriptor the
// block holds zeros, and the descriptor is the 24-byte one of 8-byte sizes.
// Unannounced: no ZIP64 block, but the 24-byte descriptor, as Java writes
// entries of 4 GiB or more.
enum class TZip64 { None, Masked, Plain, Unannounced };

// Every member has a default, so that a test names only what its entry
// changes: TEntry{.Name = "s", .Descriptor = TDescriptor::WithSignature}.
struct TEntry {
    std::string Name = "a.txt";
    std::string Data = "hello";  // the entry's data as stored (already compressed)
    uint16_t VersionNeeded = 20;
    uint16_t Flags = 0;
    uint16_t Method = 0;
    uint16_t ModTime = 0x6000;
    uint16_t ModDate = 0x5A21;
    std::string Extra{};
    // Defaults: the CRC-32 of Data and Data's length.
    std::optional<uint32_t> Crc{};
    // Values of 4 GiB or more make sense with Zip64; otherwise only their
    // low 32 bits are written.
    std::optional<uint64_t> CompressedSize{};
    std::optional<uint64_t> UncompressedSize{};
    std::optional<uint16_t> NameLength{};  // a lying name length
    // With a descriptor, flag bit 3 is set and the local header's CRC and
    // sizes are zero, as streaming writers leave them.
    TDescriptor Descriptor = TDescriptor::None;
    TZip64 Zip64 = TZip64::None;

    uint32_t CrcValue() const { return Crc.value_or(Crc32(Data)); }
    uint64_t CompressedValue() const { return CompressedSize.value_or(Data.size()); }
    uint64_t UncompressedValue() const { return UncompressedSize.value_or(Data.size()); }
    // The local extra field as written: Extra, then the ZIP64 block if any.
    std::string LocalExtra() const;
    uint16_t FlagsValue() const {
        return Descriptor == TDescriptor::None ? Flags : static_cast<uint16_t>(Flags | 0x0008);
    }
};

// An entry of compressed Data whose CRC-32 and uncompressed size are those
// of Content, the data before compression.
TEntry CompressedEntry(std::string Name, uint16_t Method, std::string Data,
                       const std::string& Content);

// Entry as Change leaves it: a variant of a prepared entry in one expression.
template <typename TChange>
TEntry With(TEntry Entry, TChange Change) {
    Change(Entry);
    return Entry;
}

// The local header, name, extra field, data and descriptor of one entry.
std::string LocalPart(const TEntry& Entry);
// The central directory header for Entry: as a conventional Unix writer
// makes it, or as a repair rebuilds it (zeros for what the local header does
// not tell: the writer's version and system and the file attributes).
// Sizes and an offset that do not fit 32 bits go into a ZIP64 extra field,
// with version needed raised to 45.
enum class TCentralStyle { Writer, Repaired };
std::string CentralHeader(const TEntry& Entry, uint64_t LocalHeaderOffset,
                          TCentralStyle Style = TCentralStyle::Writer);
// An extra field block: header ID, length and data.
std::string ExtraBlock(uint16_t Id, const std::string& Data);
// Little-endian bytes of a value, Width bytes of it.
std::string LittleEndian(uint64_t Value, int Width);
std::string EndRecord(uint16_t Count, uint32_t DirSize, uint32_t DirOffset);
// What follows a directory of Count headers, DirSize bytes at DirOffset: the
// end record, behind a ZIP64 end record and locator when a value does not fit
// its field there.
std::string EndRecords(uint64_t Count, uint64_t DirSize, uint64_t DirOffset);

// Prefix, the entries' local parts and, unless told not to, a central
// directory and end record as a writer would make them.
std::string Archive(const std::vector<TEntry>& Entries, bool WithCentralDirectory = true,
                    const std::string& Prefix = "");

// What a repair reported and wrote.
struct TRepairResult {
    std::vector<std::pair<std::string, bool>> Reports;
    std::string Output;
};
TRepairResult Repair(const std::string& Input);
// OnReport, when given, sees every entry's whole report.
using TReportVisit = std::function<void(const TEntryReport& Report)>;
TRepairResult Repair(TArcMend& ArcMend, const std::string& Input,
                     const TReportVisit& OnReport = {});

// Little-endian reads of archive bytes in assertions.
uint16_t Read16(const std::string& Bytes, size_t Offset);
uint32_t Read32(const std::string& Bytes, size_t Offset);
uint64_t Read64(const std::string& Bytes, size_t Offset);

// "f" followed by Number: names for archives of many entries. Built by
// appending, which GCC 12 at -O3 does not mistake for an overlapping copy as
// it does "f" + std::to_string(Number) (a false -Wrestrict).
std::string NumberedName(size_t Number);

}  // namespace ZipTest
