// The records this program writes itself: one central directory file header
// per entry, then the end records, and the local header of an entry whose
// own was damaged. Byte layouts are ZipLayout's; this says which values go
// into them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "salvage/FileInfo.h"

// What a central header carries beyond the local header's fields: from the
// input's own central header of the entry, or, for an entry without one, the
// blocks of its local extra field that readers take from the directory.
struct TCarriedMetadata {
    uint16_t MadeBy = 0;  // version made by; its high byte is the host system
    uint16_t InternalAttr = 0;
    uint32_t ExternalAttr = 0;
    std::span<const uint8_t> Extra;  // whole extra blocks, none of them ZIP64's
    std::span<const uint8_t> Comment;
};

namespace CentralDirectory {

// Appends Entry's central directory file header for a local header at
// OutputOffset in the output: the record's body, Name (its NameLength
// bytes), a ZIP64 extra block with exactly the values that do not fit their
// 32-bit fields, in the format's order, then the carried blocks and comment.
// Carried blocks that would take the extra field past its 65535 bytes are
// left out. Below every limit and with nothing carried the header is the 46
// bytes and the name alone.
void AppendHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name,
                  uint64_t OutputOffset, const TCarriedMetadata& Carried = {});

// The local extra field of an entry whose local header is written anew: a
// ZIP64 block with both sizes when either outgrows 32 bits, else nothing.
int RebuiltLocalExtraLength(const TFileInfo& Entry);

// Appends a local file header made from Entry's record, for an entry whose
// own was damaged: its values, Name (NameLength bytes) and, where a size
// outgrows 32 bits, a ZIP64 block with both sizes. Flag bit 3 is clear: the
// header itself holds the CRC-32 and sizes.
void AppendLocalHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name);

// Appends the end of central directory record for Count entries whose
// directory of DirSize bytes begins at DirOffset, with the archive comment;
// before it, a ZIP64 end record (which begins at RecordsOffset in the
// output) and its locator when the count, the size or the offset outgrows
// its field.
void AppendEndRecords(std::vector<uint8_t>& Out, uint64_t Count, uint64_t DirSize,
                      uint64_t DirOffset, uint64_t RecordsOffset,
                      std::span<const uint8_t> Comment = {});

}  // namespace CentralDirectory
