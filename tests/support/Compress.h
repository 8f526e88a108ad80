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

}  // namespace ZipTest
