// xz read again after damage: at the next stream header, or the next block
// header that checks out (its size byte, its CRC-32 and its filters, as
// liblzma decodes them), block after block to the stream's end. Each block
// carries a check of its own, which its decoder verifies.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>

#include "StreamResync.h"

namespace {

constexpr uint8_t StreamMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr size_t DecodeChunk = 64 << 10;
// The checks a block may carry when the stream header that names it is lost.
constexpr std::array<lzma_check, 4> Checks = {LZMA_CHECK_CRC64, LZMA_CHECK_CRC32, LZMA_CHECK_SHA256,
                                              LZMA_CHECK_NONE};

class TLzmaStream {
  public:
    TLzmaStream() = default;
    ~TLzmaStream() { lzma_end(&FStream); }
    TLzmaStream(const TLzmaStream&) = delete;
    TLzmaStream& operator=(const TLzmaStream&) = delete;
    lzma_stream* operator->() { return &FStream; }
    lzma_stream* get() { return &FStream; }

  private:
    lzma_stream FStream = LZMA_STREAM_INIT;
};

// The filters of a decoded block header, freed with it.
struct TBlockHeader {
    lzma_block Block{};
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> Filters{};
    bool Read = false;

    TBlockHeader() = default;
    ~TBlockHeader() {
        for (lzma_filter& Filter : Filters) {
            free(Filter.options);  // liblzma allocates them with malloc
        }
    }
    TBlockHeader(const TBlockHeader&) = delete;
    TBlockHeader& operator=(const TBlockHeader&) = delete;
};

bool StreamBegins(std::span<const uint8_t> Data, size_t Offset) {
    if (Data.size() - Offset < LZMA_STREAM_HEADER_SIZE ||
        !std::equal(std::begin(StreamMagic), std::end(StreamMagic), Data.begin() + Offset)) {
        return false;
    }
    lzma_stream_flags Flags{};
    return lzma_stream_header_decode(&Flags, Data.data() + Offset) == LZMA_OK;
}

// The block header at Offset, read with Check for the block's check.
bool ReadBlockHeader(std::span<const uint8_t> Data, size_t Offset, lzma_check Check,
                     TBlockHeader& Header) {
    if (Data[Offset] == 0) {
        return false;  // an index, not a block
    }
    const uint32_t Size = lzma_block_header_size_decode(Data[Offset]);
    if (Data.size() - Offset < Size) {
        return false;
    }
    Header.Block.version = 0;
    Header.Block.check = Check;
    Header.Block.header_size = Size;
    Header.Block.filters = Header.Filters.data();
    Header.Read = lzma_block_header_decode(&Header.Block, nullptr, Data.data() + Offset) == LZMA_OK;
    return Header.Read;
}

struct TBlocksRead {
    uint64_t Bytes = 0;
    bool StreamEnd = false;  // the index followed the last block
    bool Damaged = false;
    size_t End = 0;  // where the decode stopped
};

// Decodes the blocks from the one at Offset, each checked, until the index,
// damage, the data's end or Limit.
TBlocksRead DecodeBlocks(std::span<const uint8_t> Data, size_t Offset, lzma_check Check,
                         uint64_t Limit, TDecodeBudget& Budget,
                         const std::function<void()>& CheckPoint, const TByteSink& Sink) {
    TBlocksRead Read;
    std::vector<uint8_t> Out(DecodeChunk);
    Read.End = Offset;
    while (Read.Bytes < Limit && Read.End < Data.size()) {
        if (Data[Read.End] == 0) {
            // The index: the stream ends, and the data with it unless a
            // further stream follows.
            const auto Rest = Data.subspan(Read.End);
            Read.StreamEnd = std::search(Rest.begin(), Rest.end(), std::begin(StreamMagic),
                                         std::end(StreamMagic)) == Rest.end();
            return Read;
        }
        TBlockHeader Header;
        if (!ReadBlockHeader(Data, Read.End, Check, Header)) {
            Read.Damaged = true;
            return Read;
        }
        TLzmaStream Stream;
        if (lzma_block_decoder(Stream.get(), &Header.Block) != LZMA_OK) {
            Read.Damaged = true;
            return Read;
        }
        Stream->next_in = Data.data() + Read.End + Header.Block.header_size;
        Stream->avail_in = Data.size() - Read.End - Header.Block.header_size;
        lzma_ret Result = LZMA_OK;
        while (Result == LZMA_OK && Read.Bytes < Limit) {
            CheckPoint();
            const auto Room =
                static_cast<size_t>(std::min<uint64_t>(Out.size(), Limit - Read.Bytes));
            Stream->next_out = Out.data();
            Stream->avail_out = Room;
            Result = lzma_code(Stream.get(), LZMA_RUN);
            const size_t Made = Room - Stream->avail_out;
            if (!Budget.Spend(Made)) {
                return Read;
            }
            if (Made > 0 && Sink) {
                Sink({Out.data(), Made});
            }
            Read.Bytes += Made;
            if (Result == LZMA_OK && Made == 0 && Stream->avail_in == 0) {
                return Read;  // the data ends inside the block
            }
        }
        if (Result == LZMA_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (Result != LZMA_STREAM_END) {
            Read.Damaged = Result != LZMA_OK;
            return Read;
        }
        Read.End = static_cast<size_t>(Stream->next_in - Data.data());
    }
    return Read;
}

class TXzBlocks : public TStreamResync {
  public:
    std::optional<TResyncPiece> Next(std::span<const uint8_t> Data, uint64_t FromBit,
                                     uint64_t Limit, TDecodeBudget& Budget,
                                     const std::function<void()>& CheckPoint) override {
        FindCheck(Data);
        for (size_t Offset = (FromBit + 7) / 8; Offset < Data.size(); ++Offset) {
            if (Offset % 4096 == 0) {
                CheckPoint();
            }
            size_t Blocks = Offset;
            lzma_check Check = FCheck;
            lzma_stream_flags Flags{};
            if (StreamBegins(Data, Offset) &&
                lzma_stream_header_decode(&Flags, Data.data() + Offset) == LZMA_OK) {
                Check = Flags.check;
                Blocks = Offset + LZMA_STREAM_HEADER_SIZE;
            } else if (!HeaderChecksOut(Data, Offset, Check)) {
                continue;
            }
            const TBlocksRead Read =
                DecodeBlocks(Data, Blocks, Check, Limit, Budget, CheckPoint, {});
            if (Read.Bytes == 0) {
                continue;
            }
            TResyncPiece Piece;
            Piece.Bit = uint64_t{Offset} * 8;
            Piece.Length = Read.Bytes;
            Piece.EndsStream = Read.StreamEnd;
            Piece.Damaged = Read.Damaged;
            Piece.ResumeBit = uint64_t{std::max(Read.End, Offset + 1)} * 8;
            FPieceChecks.push_back({Piece.Bit, Check});
            return Piece;
        }
        return std::nullopt;
    }

    void Emit(std::span<const uint8_t> Data, const TResyncPiece& Piece,
              const std::function<void()>& CheckPoint, const TByteSink& Sink) override {
        lzma_check Check = FCheck;
        for (const auto& [Bit, PieceCheck] : FPieceChecks) {
            if (Bit == Piece.Bit) {
                Check = PieceCheck;
            }
        }
        auto Offset = static_cast<size_t>(Piece.Bit / 8);
        if (StreamBegins(Data, Offset)) {
            Offset += LZMA_STREAM_HEADER_SIZE;
        }
        TDecodeBudget Again(UINT64_MAX);
        DecodeBlocks(Data, Offset, Check, Piece.Length, Again, CheckPoint, Sink);
    }

    // One block: xz writes blocks of a few megabytes at most.
    uint64_t RunOn() const override { return uint64_t{8} << 20; }

  private:
    // The check that the stream header at the data's start names, if it
    // reads.
    void FindCheck(std::span<const uint8_t> Data) {
        lzma_stream_flags Flags{};
        if (Data.size() >= LZMA_STREAM_HEADER_SIZE &&
            lzma_stream_header_decode(&Flags, Data.data()) == LZMA_OK) {
            FCheck = Flags.check;
            FCheckKnown = true;
        }
    }

    // A block header at Offset whose CRC-32 and filters read; Check is the
    // block's check, tried in turn when the stream's is not known.
    bool HeaderChecksOut(std::span<const uint8_t> Data, size_t Offset, lzma_check& Check) const {
        if (Data[Offset] == 0) {
            return false;
        }
        for (const lzma_check Each : Checks) {
            if (FCheckKnown && Each != FCheck) {
                continue;
            }
            TBlockHeader Header;
            if (ReadBlockHeader(Data, Offset, Each, Header)) {
                Check = Each;
                return true;
            }
        }
        return false;
    }

    lzma_check FCheck = LZMA_CHECK_CRC64;
    bool FCheckKnown = false;
    std::vector<std::pair<uint64_t, lzma_check>> FPieceChecks;
};

}  // namespace

std::unique_ptr<TStreamResync> MakeXzBlocks() {
    return std::make_unique<TXzBlocks>();
}
