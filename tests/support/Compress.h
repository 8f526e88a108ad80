// Compressed data for test entries, made with the libraries themselves:
// raw deflate, bzip2, LZMA as ZIP stores it (with its 4-byte header), xz and
// Zstandard.
#pragma once

#include <cstdint>
#include <string>

namespace ZipTest {

std::string Deflate(const std::string& Data);
// Level 1 makes blocks of 100 kB, 9 of 900 kB.
std::string Bzip2(const std::string& Data, int Level = 9);
// With EndMarker the stream ends with an end-of-stream marker (flag bit 1).
std::string Lzma(const std::string& Data, bool EndMarker);
std::string Xz(const std::string& Data);
// One xz stream of blocks of BlockSize bytes of Data each.
std::string XzBlocks(const std::string& Data, uint64_t BlockSize);
std::string Zstd(const std::string& Data);
// Raw deflate of Mebibytes MiB of zeros, made in milliseconds: one flushed
// block of 1 MiB repeated (its matches reach back into zeros each time), then
// an empty final block.
std::string DeflateZeros(int Mebibytes);
// What zlib's inflate gives of raw deflate Data, as far as it goes
// (Z_SYNC_FLUSH): to the stream's end, the first damage or Data's end.
std::string InflateAsFarAsItGoes(const std::string& Data);

// Raw deflate in pieces of Every input bytes, each piece ended by a flush:
// a sync flush ends the block with an empty stored block; a full flush also
// forgets the window, so nothing after it refers to bytes before it.
enum class TFlush { None, Sync, Full };
enum class TDeflateKind { Default, Fixed, HuffmanOnly, Stored };
std::string DeflateFlushed(const std::string& Data, TDeflateKind Kind, TFlush Flush, size_t Every);
// zlib's inflate of raw deflate: the whole output, or as much as the data gives.
std::string Inflate(const std::string& Raw);

}  // namespace ZipTest
