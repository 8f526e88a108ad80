// Which ZIP compression methods can be decoded here, and by what.
#pragma once

#include <cstdint>
#include <memory>

#include "Decoder.h"

namespace ZipMethod {
inline constexpr uint16_t Stored = 0;
inline constexpr uint16_t Deflate = 8;
inline constexpr uint16_t Bzip2 = 12;
inline constexpr uint16_t Lzma = 14;
inline constexpr uint16_t Zstd = 93;
inline constexpr uint16_t Xz = 95;
inline constexpr uint16_t Aes = 99;  // WinZip AES encryption
}  // namespace ZipMethod

// A decoder for an entry's data, or none for a method not decoded here.
// UncompressedSize and Flags are the entry's; LZMA needs them to know where
// its stream ends.
std::unique_ptr<TDecoder> MakeDecoder(uint16_t Method, uint64_t UncompressedSize, uint16_t Flags);

// How entries of a method are checked ("deflate (ISA-L)"), or nullptr when
// they are not.
const char* DecoderName(uint16_t Method);
