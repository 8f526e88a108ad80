// The decoders of each library; DecoderRegistry.cpp chooses among them.
#pragma once

#include <memory>

#include "Decoder.h"

namespace Decoders {

std::unique_ptr<TDecoder> MakeStored();
std::unique_ptr<TDecoder> MakeDeflate();
// zlib's inflate, whichever inflate MakeDeflate gives: at the end of the bytes
// present it hands over every byte they determine.
std::unique_ptr<TDecoder> MakeDeflateZlib();
std::unique_ptr<TDecoder> MakeBzip2();
// LZMA as ZIP stores it (method 14): a 4-byte header (version, length of the
// properties) and the 5-byte properties before the stream. With EndMarker
// (flag bit 1) the stream ends with a marker; otherwise it ends after
// UncompressedSize bytes.
std::unique_ptr<TDecoder> MakeLzma(uint64_t UncompressedSize, bool EndMarker);
std::unique_ptr<TDecoder> MakeXz();
std::unique_ptr<TDecoder> MakeZstd();

// How deflated entries are decoded, for reports: "deflate (ISA-L)".
extern const char DeflateName[];

}  // namespace Decoders
