// Checks one kept entry's data: its local extra field parses, and its data
// decodes to exactly the recorded uncompressed size with the recorded CRC-32.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "salvage/EntryCheck.h"

// The output buffer size that a verifier works with; its memory per entry is
// this plus the decoder's state, whatever the entry's sizes.
inline constexpr size_t VerifyScratchLen = 256 * 1024;

// Told of input bytes that a check has read for good, so that their pages can
// leave memory (TCustomMemoryStream::ReleasePages): a decode tells of what it
// has consumed each time another ReleaseStep bytes are behind it.
using TReleaseInput = std::function<void(uint64_t Offset, uint64_t Count)>;
inline constexpr uint64_t ReleaseStep = uint64_t{2} << 20;

// Buffer holds the whole input; Scratch is the caller's, so that threads can
// keep theirs between entries. Once Cancel is set, a decode stops at its next
// step (a step makes at most VerifyScratchLen bytes) and the verdict is
// Sound: the entry was passed over by a run that is ending. With a Budget,
// each step draws its bytes from it; once it is spent the data does not
// decode ("the run's decode budget is spent"). With Release, the data read
// is told of as the decode goes.
TEntryVerdict VerifyEntry(const uint8_t* Buffer, int64_t BufferSize, const TFileInfo& Entry,
                          std::span<uint8_t> Scratch, const std::atomic<bool>* Cancel = nullptr,
                          TDecodeBudget* Budget = nullptr, const TReleaseInput* Release = nullptr);

// The most that Method's data can decode to from Compressed bytes; UINT64_MAX
// for a method without a known bound.
uint64_t MaxExpansion(uint16_t Method, uint64_t Compressed);
