/*
 * Compresses whole strings in memory with zlib, bzip2, liblzma and zstd, and inflates raw deflate
 * data again. The functions share no state and can be called in any order. Most compressors
 * allocate an output string of a computed size, run the library over it, cut it to the length
 * written and throw std::runtime_error if the library did not finish. The deflate functions give
 * raw streams without a zlib header, and Lzma adds the short header that ZIP puts before LZMA
 * data, while the bzip2, xz and zstd results keep their own formats. Inflating is lenient: bad
 * input ends the output early and does not throw.
 */
#include "Compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <stdexcept>

namespace ZipTest {

std::string Deflate(const std::string& Data) {
    z_stream Stream{};
    // Negative window bits select raw deflate, without zlib's header and checksum, which is how
    // ZIP stores method 8.
    if (deflateInit2(&Stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound covers a single deflate call with Z_FINISH, so one call must end the stream;
    // any other result is an error.
    std::string Out(deflateBound(&Stream, Data.size()), '\0');
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
    Stream.avail_in = static_cast<uInt>(Data.size());
    Stream.next_out = reinterpret_cast<Bytef*>(Out.data());
    Stream.avail_out = static_cast<uInt>(Out.size());
    const int Result = deflate(&Stream, Z_FINISH);
    Out.resize(Stream.total_out);
    deflateEnd(&Stream);
    if (Result != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return Out;
}

// Compresses one mebibyte of zeros once and repeats the result, so a huge stream costs little time
// and its size grows by one block per mebibyte. With Mebibytes 0 only the closing block is left, a
// valid empty stream.
std::string DeflateZeros(int Mebibytes) {
    z_stream Stream{};
    if (deflateInit2(&Stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string Zeros(1 << 20, '\0');
    std::string Block(deflateBound(&Stream, Zeros.size()), '\0');
    Stream.next_in = reinterpret_cast<Bytef*>(Zeros.data());
    Stream.avail_in = static_cast<uInt>(Zeros.size());
    Stream.next_out = reinterpret_cast<Bytef*>(Block.data());
    Stream.avail_out = static_cast<uInt>(Block.size());
    // A sync flush ends on a byte boundary without marking a last block, so copies can be joined
    // end to end. Each copy was made with an empty window and so refers only to its own zeros.
    const int Result = deflate(&Stream, Z_SYNC_FLUSH);
    Block.resize(Stream.total_out);
    deflateEnd(&Stream);
    if (Result != Z_OK || Stream.avail_in != 0) {
        throw std::runtime_error("deflate");
    }
    std::string Out;
    for (int I = 0; I < Mebibytes; ++I) {
        Out += Block;
    }
    // An empty last block with fixed Huffman codes: the last-block bit, two type bits and a 7-bit
    // end code, 10 bits padded to two bytes. Without it the stream would never end.
    return Out + std::string("\x03\x00", 2);
}

// Every is the number of input bytes between flushes. It must not be 0 unless Flush is None, in
// which case it is not used and all data goes in one piece.
std::string DeflateFlushed(const std::string& Data, TDeflateKind Kind, TFlush Flush, size_t Every) {
    const int Level = Kind == TDeflateKind::Stored ? 0 : 6;
    const int Strategy = Kind == TDeflateKind::Fixed         ? Z_FIXED
                         : Kind == TDeflateKind::HuffmanOnly ? Z_HUFFMAN_ONLY
                                                             : Z_DEFAULT_STRATEGY;
    z_stream Stream{};
    if (deflateInit2(&Stream, Level, Z_DEFLATED, -MAX_WBITS, 8, Strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    const size_t Pieces = Flush == TFlush::None ? 1 : Data.size() / Every + 1;
    // Flush markers and forced block ends come on top of deflateBound, hence the extra quarter of
    // the data and 16 bytes for each piece.
    std::string Out(deflateBound(&Stream, Data.size()) + Data.size() / 4 + Pieces * 16, '\0');
    Stream.next_out = reinterpret_cast<Bytef*>(Out.data());
    Stream.avail_out = static_cast<uInt>(Out.size());
    size_t At = 0;
    int Result = Z_OK;
    while (Result == Z_OK) {
        const size_t Piece =
            Flush == TFlush::None ? Data.size() : std::min(Every, Data.size() - At);
        // Ten bytes with Every 4 go in as 4, 4 and 2, and the last piece gets Z_FINISH. Eight
        // bytes go in as 4 and 4, with no empty piece after them. Empty data is one empty last
        // piece.
        const bool Last = At + Piece == Data.size();
        Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data() + At));
        Stream.avail_in = static_cast<uInt>(Piece);
        At += Piece;
        const int Mode = Last ? Z_FINISH : Flush == TFlush::Full ? Z_FULL_FLUSH : Z_SYNC_FLUSH;
        Result = deflate(&Stream, Mode);
        // Z_OK after the last piece means that the output ran out of room. Turning it into an
        // error ends the loop, which would otherwise go on with empty pieces.
        if (Last && Result != Z_STREAM_END) {
            Result = Z_STREAM_ERROR;
        }
    }
    Out.resize(Stream.total_out);
    deflateEnd(&Stream);
    if (Result != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    return Out;
}

// Returns what could be decoded before the stream ended, broke off or proved corrupt. The caller
// is not told which, and has to compare the output with what it expects.
std::string InflateAsFarAsItGoes(const std::string& Data) {
    z_stream Stream{};
    if (inflateInit2(&Stream, -MAX_WBITS) != Z_OK) {
        throw std::runtime_error("inflateInit2");
    }
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
    Stream.avail_in = static_cast<uInt>(Data.size());
    std::string Out;
    std::string Chunk(1 << 16, '\0');
    int Result = Z_OK;
    do {
        Stream.next_out = reinterpret_cast<Bytef*>(Chunk.data());
        Stream.avail_out = static_cast<uInt>(Chunk.size());
        Result = inflate(&Stream, Z_SYNC_FLUSH);
        // Appended before Result is looked at, so bytes decoded ahead of an error are kept. A
        // chunk that is not full means there is no more to get: 100000 bytes come as 65536 and
        // then 34464.
        Out.append(Chunk.data(), Chunk.size() - Stream.avail_out);
    } while (Result == Z_OK && Stream.avail_out == 0);
    inflateEnd(&Stream);
    return Out;
}

std::string Inflate(const std::string& Raw) { return InflateAsFarAsItGoes(Raw); }

std::string Bzip2(const std::string& Data, int Level) {
    // One percent plus 600 bytes is the room that libbzip2 asks for in the worst case. Level is
    // its block size in units of 100000 bytes, from 1 to 9; other values throw.
    std::string Out(Data.size() + Data.size() / 100 + 600, '\0');
    auto Length = static_cast<unsigned>(Out.size());
    if (BZ2_bzBuffToBuffCompress(Out.data(), &Length, const_cast<char*>(Data.data()),
                                 static_cast<unsigned>(Data.size()), Level, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
    }
    Out.resize(Length);
    return Out;
}

std::string Lzma(const std::string& Data, bool EndMarker) {
    lzma_options_lzma Options{};
    lzma_lzma_preset(&Options, 6);
    Options.dict_size = 1 << 16;
    // LZMA1EXT lets the encoder leave the end marker out.
    Options.ext_flags = EndMarker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    // All bits set in both halves means that the size is unknown, so the end marker has to close
    // the stream. Otherwise the exact size is given, and its high half is 0, so Data must be
    // shorter than 4 GiB.
    Options.ext_size_low = EndMarker ? UINT32_MAX : static_cast<uint32_t>(Data.size());
    Options.ext_size_high = EndMarker ? UINT32_MAX : 0;
    const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string Out(Data.size() + Data.size() / 2 + 1024, '\0');
    size_t Length = 0;
    if (lzma_raw_buffer_encode(Filters, nullptr, reinterpret_cast<const uint8_t*>(Data.data()),
                               Data.size(), reinterpret_cast<uint8_t*>(Out.data()), &Length,
                               Out.size()) != LZMA_OK) {
        throw std::runtime_error("lzma");
    }
    Out.resize(Length);
    // ZIP's header: version 16.2, 5 bytes of properties (lc/lp/pb, dictionary).
    std::string Header = {'\x10', '\x02', '\x05', '\x00'};
    // Preset 6 has lc 3, lp 0 and pb 2, which gives (2 * 5 + 0) * 9 + 3 = 93. The raw encoder
    // writes no header, so these values must come from the same Options it used.
    Header += static_cast<char>((Options.pb * 5 + Options.lp) * 9 + Options.lc);
    // Lowest byte first: a dictionary of 65536 bytes is written as 00 00 01 00.
    for (int Shift = 0; Shift < 32; Shift += 8) {
        Header += static_cast<char>(Options.dict_size >> Shift);
    }
    return Header + Out;
}

std::string Xz(const std::string& Data) {
    std::string Out(lzma_stream_buffer_bound(Data.size()), '\0');
    size_t Length = 0;
    if (lzma_easy_buffer_encode(
            6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(Data.data()),
            Data.size(), reinterpret_cast<uint8_t*>(Out.data()), &Length, Out.size()) != LZMA_OK) {
        throw std::runtime_error("xz");
    }
    Out.resize(Length);
    return Out;
}

// Like Xz, but starts a new block after every BlockSize bytes of input, which is an option of the
// multithreaded encoder; hence that encoder with a single thread.
std::string XzBlocks(const std::string& Data, uint64_t BlockSize) {
    lzma_stream Stream = LZMA_STREAM_INIT;
    lzma_mt Options{};
    Options.threads = 1;
    Options.block_size = BlockSize;
    Options.preset = 6;
    Options.check = LZMA_CHECK_CRC64;
    if (lzma_stream_encoder_mt(&Stream, &Options) != LZMA_OK) {
        throw std::runtime_error("xz");
    }
    std::string Out(lzma_stream_buffer_bound(Data.size()), '\0');
    Stream.next_in = reinterpret_cast<const uint8_t*>(Data.data());
    Stream.avail_in = Data.size();
    Stream.next_out = reinterpret_cast<uint8_t*>(Out.data());
    Stream.avail_out = Out.size();
    // The only call, with all input and output at hand; anything but LZMA_STREAM_END throws, after
    // lzma_end has freed the encoder.
    const lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
    Out.resize(Stream.total_out);
    lzma_end(&Stream);
    if (Result != LZMA_STREAM_END) {
        throw std::runtime_error("xz");
    }
    return Out;
}

std::string Zstd(const std::string& Data) {
    std::string Out(ZSTD_compressBound(Data.size()), '\0');
    const size_t Length = ZSTD_compress(Out.data(), Out.size(), Data.data(), Data.size(), 3);
    // ZSTD_compress returns either a length or an error code in the same size_t, so it must be
    // tested before it is used as a size.
    if (ZSTD_isError(Length) != 0) {
        throw std::runtime_error("zstd");
    }
    Out.resize(Length);
    return Out;
}

}  // namespace ZipTest
