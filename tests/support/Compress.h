// Compressed data for test entries, made with the libraries themselves:
// raw deflate, bzip2, LZMA as ZIP stores it (with its 4-byte header), xz and
// Zstandard.
#pragma once

#include <string>

namespace ZipTest {

std::string Deflate(const std::string& Data);
std::string Bzip2(const std::string& Data);
// With EndMarker the stream ends with an end-of-stream marker (flag bit 1).
std::string Lzma(const std::string& Data, bool EndMarker);
std::string Xz(const std::string& Data);
std::string Zstd(const std::string& Data);
// Raw deflate of Mebibytes MiB of zeros, made in milliseconds: one flushed
// block of 1 MiB repeated (its matches reach back into zeros each time), then
// an empty final block.
std::string DeflateZeros(int Mebibytes);

// Raw deflate in pieces of Every input bytes, each piece ended by a flush:
// a sync flush ends the block with an empty stored block; a full flush also
// forgets the window, so nothing after it refers to bytes before it.
enum class TFlush { None, Sync, Full };
enum class TDeflateKind { Default, Fixed, HuffmanOnly, Stored };
std::string DeflateFlushed(const std::string& Data, TDeflateKind Kind, TFlush Flush, size_t Every);
// zlib's inflate of raw deflate: the whole output, or as much as the data gives.
std::string Inflate(const std::string& Raw);

}  // namespace ZipTest
