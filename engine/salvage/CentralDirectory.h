// The records this program writes after the kept entries' local parts: one
// central directory file header per entry, then the end records. Byte
// layouts are ZipLayout's; this says which values go into them.
#pragma once

#include <cstdint>
#include <vector>

#include "salvage/FileInfo.h"

namespace CentralDirectory {

// The most one header takes for a name of NameLength bytes: fixed part, name
// and a ZIP64 extra field with all three values.
constexpr int MaxHeaderLen(int NameLength) {
    return ZipLayout::CentralHeaderLen + NameLength + ZipLayout::ExtraBlockHeaderLen +
           3 * ZipLayout::Zip64ExtraValueLen;
}

// Appends Entry's central directory file header for a local header at
// OutputOffset in the output: the record's body, Name (its NameLength
// bytes) and a ZIP64 extra field with exactly the values that do not fit
// their 32-bit fields, in the format's order. Below every limit the header
// is the 46 bytes and the name alone.
void AppendHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name,
                  uint64_t OutputOffset);

// Appends the end of central directory record for Count entries whose
// directory of DirSize bytes begins at DirOffset; before it, a ZIP64 end
// record (which begins at RecordsOffset in the output) and its locator when
// the count, the size or the offset outgrows its field.
void AppendEndRecords(std::vector<uint8_t>& Out, uint64_t Count, uint64_t DirSize,
                      uint64_t DirOffset, uint64_t RecordsOffset);

}  // namespace CentralDirectory
