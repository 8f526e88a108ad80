// The writer: turns the kept entries' records into the repaired archive. The
// local parts are copied from the input (back-to-back runs in one copy), a
// local header damaged in the input is written anew, then come one central
// directory file header per entry and the end records. Byte layouts are
// ZipLayout's; this says which values go into them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/Classes.h"
#include "salvage/CentralWitness.h"
#include "salvage/FileInfo.h"
#include "salvage/ReleaseBehind.h"

namespace ArchiveWriter {

// The local parts of the first Count entries, copied to the output already
// from Start on (TLocalPartCopy).
struct TCopiedParts {
    size_t Count = 0;
    uint64_t Start = 0;
};

// Writes Entries, in their order, to Output from its position on: their
// local parts (but those of Copied, which are there already), the central
// directory (each header carrying what Witness says of the entry) and the
// end records, with the archive comment of an end record after every kept
// entry. Writes nothing for no entries. A stream that stores less than it is
// given fails with "Stream write error". Behind, if given, is told of the
// entries passed as the directory is made.
void WriteArchive(const TCustomMemoryStream& Input, const TEntryList& Entries,
                  const TCentralWitness& Witness, TStream& Output, TCopiedParts Copied = {},
                  TReleaseBehind* Behind = nullptr);

// Whether the writer may write Entry's local header anew rather than copy
// it: a header made from the directory, or an extra field that does not
// parse or holds a Unicode-path block, which only the entry's final record
// tells the writer what to do with. Such a part cannot be copied ahead.
bool MayRewriteLocalHeader(const uint8_t* Buffer, const TFileInfo& Entry);

// Appends Entry's central directory file header for a local header at
// OutputOffset in the output: the record's values, Name (its NameLength
// bytes), a ZIP64 extra block with exactly the values that do not fit their
// 32-bit fields, in the format's order, then the carried blocks and comment.
// From Matched, the input's central header of the entry: version made by
// and the attributes. Carried blocks that would take the extra field past its
// 65535 bytes are left out. Below every limit and with nothing carried the
// header is the 46 bytes and the name alone.
void AppendHeader(std::vector<uint8_t>& Out, const TFileInfo& Entry, const uint8_t* Name,
                  uint64_t OutputOffset, const TCentralHeader* Matched = nullptr,
                  std::span<const uint8_t> Extra = {}, std::span<const uint8_t> Comment = {});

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

}  // namespace ArchiveWriter
