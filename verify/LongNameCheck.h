// Whether a dropped entry whose long name nothing confirmed (name-too-long)
// is what its header says, for the partial salvage alone: the name reads as
// one and the data right after the name and extra field decodes at least
// the method's first unit. A length field that ran past the real name would
// put the data start inside other bytes, where no such unit begins.
#pragma once

#include <cstdint>
#include <functional>

#include "DecoderRegistry.h"
#include "job/DroppedEntries.h"
#include "salvage/DecodeBudget.h"

// The unit that must decode whole, by method:
// - deflate: one block that gives at least one byte, read to its
//   end-of-block code (or a stored block to its last byte);
// - bzip2: the first block, whose bytes come out only once it was read
//   whole and whose CRC-32 is checked before the next one is read; the
//   decode must not fail anywhere in the bytes present;
// - xz and Zstandard: the first bytes of the first block, which come only
//   after the stream's and block's headers (xz: with their CRC-32) or the
//   frame's magic number and header have checked out;
// - LZMA: its first 64 KiB, or the whole stream when shorter, without a
//   decoding error (LZMA has no units of its own);
// - stored: nothing. Stored data is no stream to check, so nothing tells
//   the name's end from the data's start; such an entry gives nothing back.
// The decoding draws on Budget and stops at Limit bytes; CheckPoint is
// called between steps and may raise.
bool DataConfirmsLongName(decltype(&MakeDecoder) Make, const uint8_t* Buffer,
                          const TDroppedEntry& Entry, uint64_t Limit, TDecodeBudget& Budget,
                          const std::function<void()>& CheckPoint);
