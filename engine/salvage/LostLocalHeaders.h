// The entries that only the old directory still knows and that no check can
// bring back whole: a central header that no kept entry matched, whose local
// header is gone (no signature stands where it records it). The data of such
// an entry ends where the next entry begins (the next local header, kept or
// recorded, or the directory itself), less the descriptor of a streamed
// entry, and begins its compressed size before that. A partial salvage reads
// it again after the damage that took the header.
#pragma once

#include <cstdint>
#include <functional>

#include "salvage/CentralWitness.h"
#include "salvage/FileInfo.h"

// Calls Found with each such entry whose data lies after room for its
// header and name (and an extra field of at most 65535 bytes) and meets no
// kept entry's local part: a record with the central header's name
// (LocalHeaderRewritten, CentralOffset), method, flags (bit 3 cleared), times,
// CRC-32 and sizes, LocalHeaderOffset where the directory puts the header and
// ExtraLength the bytes between the name and the data's start, so that
// DataOffset() is where the data begins. Its reason is LocalHeaderLost.
// Entries is the run's final list of kept entries.
void FindLostLocalHeaders(TCentralWitness& Witness, const uint8_t* Buffer, int64_t Size,
                          const TEntryList& Entries,
                          const std::function<void(const TFileInfo& Entry)>& Found);
