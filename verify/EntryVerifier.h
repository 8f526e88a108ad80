// Checks one kept entry's data: its local extra field parses, and its data
// decodes to exactly the recorded uncompressed size with the recorded CRC-32.
#pragma once

#include <cstdint>
#include <span>

#include "salvage/EntryCheck.h"

// The output buffer size that a verifier works with; its memory per entry is
// this plus the decoder's state, whatever the entry's sizes.
inline constexpr size_t VerifyScratchLen = 256 * 1024;

// Buffer holds the whole input; Scratch is the caller's, so that threads can
// keep theirs between entries.
TEntryVerdict VerifyEntry(const uint8_t* Buffer, int64_t BufferSize, const TFileInfo& Entry,
                          std::span<uint8_t> Scratch);
