#include "DecoderRegistry.h"

#include "Decoders.h"

namespace {

// Flag bit 1 of an LZMA entry: its stream ends with an end-of-stream marker.
constexpr uint16_t FlagLzmaEndMarker = 0x0002;

}  // namespace

std::unique_ptr<TDecoder> MakeDecoder(uint16_t Method, uint64_t UncompressedSize, uint16_t Flags) {
    switch (Method) {
        case ZipMethod::Stored:
            return Decoders::MakeStored();
        case ZipMethod::Deflate:
            return Decoders::MakeDeflate();
        case ZipMethod::Bzip2:
            return Decoders::MakeBzip2();
        case ZipMethod::Lzma:
            return Decoders::MakeLzma(UncompressedSize, (Flags & FlagLzmaEndMarker) != 0);
        case ZipMethod::Zstd:
            return Decoders::MakeZstd();
        case ZipMethod::Xz:
            return Decoders::MakeXz();
        default:
            return nullptr;
    }
}

const char* DecoderName(uint16_t Method) {
    switch (Method) {
        case ZipMethod::Stored:
            return "stored";
        case ZipMethod::Deflate:
            return Decoders::DeflateName();
        case ZipMethod::Bzip2:
            return "bzip2 (libbz2)";
        case ZipMethod::Lzma:
            return "LZMA (liblzma)";
        case ZipMethod::Zstd:
            return "Zstandard (libzstd)";
        case ZipMethod::Xz:
            return "xz (liblzma)";
        default:
            return nullptr;
    }
}
