/*
 * Maps a ZIP method number to the code that decodes it: a constant table pairs the number with a
 * report name and a factory. MakeDecoder and DecoderName share one linear lookup, so a number
 * without a row gives null from both.
 */
#include "DecoderRegistry.h"

#include "Decoders.h"

namespace {

// Flag bit 1 of an LZMA entry: its stream ends with an end-of-stream marker.

// The decoders that need nothing of the entry.
template <std::unique_ptr<TDecoder> (*Make)()>
std::unique_ptr<TDecoder> Plain(uint64_t, uint16_t) {
    // The entry's size and flags are dropped, so that factories without arguments fit the table's
    // one signature.
    return Make();
}

std::unique_ptr<TDecoder> Lzma(uint64_t UncompressedSize, uint16_t Flags) {
    return Decoders::MakeLzma(UncompressedSize, (Flags & ZipLayout::FlagLzmaEndMarker) != 0);
}

const TDecoderMethod Methods[] = {
    {ZipMethod::Stored, "stored", Plain<Decoders::MakeStored>},
    {ZipMethod::Deflate, Decoders::DeflateName, Plain<Decoders::MakeDeflate>},
    {ZipMethod::Bzip2, "bzip2 (libbz2)", Plain<Decoders::MakeBzip2>},
    {ZipMethod::Lzma, "LZMA (liblzma)", Lzma},
    {ZipMethod::Zstd, "Zstandard (libzstd)", Plain<Decoders::MakeZstd>},
    {ZipMethod::Xz, "xz (liblzma)", Plain<Decoders::MakeXz>},
};

}  // namespace

const TDecoderMethod* FindDecoderMethod(uint16_t Method) {
    for (const TDecoderMethod& Row : Methods) {
        if (Row.Method == Method) {
            // The table has static storage, so callers may keep the returned pointer.
            return &Row;
        }
    }
    return nullptr;
}

std::unique_ptr<TDecoder> MakeDecoder(uint16_t Method, uint64_t UncompressedSize, uint16_t Flags) {
    const TDecoderMethod* Row = FindDecoderMethod(Method);
    return Row != nullptr ? Row->Make(UncompressedSize, Flags) : nullptr;
}

const char* DecoderName(uint16_t Method) {
    const TDecoderMethod* Row = FindDecoderMethod(Method);
    return Row != nullptr ? Row->Name : nullptr;
}
