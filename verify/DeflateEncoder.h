// Deflate compression step by step, for the archive of what dropped entries
// give back: ISA-L's (DeflateIsalEncoder.cpp) or zlib's where ISA-L is not
// built (DeflateZlibEncoder.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class TDeflateEncoder {
  public:
    using TSink = std::function<void(std::span<const uint8_t> Compressed)>;
    virtual ~TDeflateEncoder() = default;
    // Compresses In as raw deflate (as ZIP stores it), handing the output to
    // Sink as it comes; with Finish the stream ends after In.
    virtual void Feed(std::span<const uint8_t> In, bool Finish, const TSink& Sink) = 0;
};

std::unique_ptr<TDeflateEncoder> MakeDeflateEncoder();
