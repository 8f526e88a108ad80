// Which ZIP compression methods can be decoded here, and by what: one table,
// one row per method.
#pragma once

#include <cstdint>
#include <memory>

#include "Decoder.h"
#include "zip/ZipLayout.h"

struct TDecoderMethod {
    uint16_t Method;
    // How entries of the method are checked, for reports: "deflate (ISA-L)".
    const char* Name;
    // A decoder for one entry; UncompressedSize and Flags are the entry's,
    // which LZMA needs to know where its stream ends.
    std::unique_ptr<TDecoder> (*Make)(uint64_t UncompressedSize, uint16_t Flags);
};

// The row of Method, or nullptr for a method not decoded here.
const TDecoderMethod* FindDecoderMethod(uint16_t Method);

// A decoder for an entry's data, or none for a method not decoded here.
std::unique_ptr<TDecoder> MakeDecoder(uint16_t Method, uint64_t UncompressedSize, uint16_t Flags);

// How entries of a method are checked, or nullptr when they are not.
const char* DecoderName(uint16_t Method);
