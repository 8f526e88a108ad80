// bzip2 read again after damage: its blocks begin with a 48-bit magic at any
// bit position and decode on their own, each checked by its own CRC.
// libbz2 reads only whole streams, so one block is handed to it as a stream
// of its own: a "BZh" header, the block's bits moved to a byte boundary, and
// an end-of-stream marker whose CRC is the block's.
#include <bzlib.h>

#include <algorithm>
#include <new>

#include "StreamResync.h"

namespace {

constexpr uint64_t BlockMagic = 0x314159265359;
constexpr uint64_t EndMagic = 0x177245385090;
constexpr uint64_t MagicBits = 48;
constexpr uint64_t CrcBits = 32;
constexpr size_t DecodeChunk = 64 << 10;

bool BitAt(std::span<const uint8_t> Data, uint64_t Bit) {
    return ((Data[Bit / 8] >> (7 - Bit % 8)) & 1) != 0;
}

// bzip2's bits, most significant first, into whole bytes.
class TBitWriter {
  public:
    void Put(uint64_t Value, uint64_t Count) {
        while (Count > 0) {
            --Count;
            PutBit(((Value >> Count) & 1) != 0);
        }
    }
    void PutBit(bool Bit) {
        if (FUsed == 0) {
            FBytes.push_back(0);
        }
        if (Bit) {
            FBytes.back() |= static_cast<uint8_t>(0x80 >> FUsed);
        }
        FUsed = (FUsed + 1) % 8;
    }
    std::vector<uint8_t>& Bytes() { return FBytes; }

  private:
    std::vector<uint8_t> FBytes;
    unsigned FUsed = 0;
};

struct TMark {
    uint64_t Bit = 0;
    bool End = false;  // the end-of-stream marker
};

class TBzip2Blocks : public TStreamResync {
  public:
    std::optional<TResyncPiece> Next(std::span<const uint8_t> Data, uint64_t FromBit,
                                     uint64_t Limit, TDecodeBudget& Budget,
                                     const std::function<void()>& CheckPoint) override {
        FindMarks(Data, CheckPoint);
        // The block the decode before stopped in is damaged: go on after its
        // start. libbz2 stops within a byte of where a block's check fails.
        const uint64_t Inside = FromBit > 8 ? FromBit - 8 : 0;
        size_t Index = 0;
        while (Index < FMarks.size() && FMarks[Index].Bit <= Inside) {
            ++Index;
        }
        std::optional<TResyncPiece> Piece;
        for (; Index + 1 < FMarks.size(); ++Index) {
            if (FMarks[Index].End) {
                continue;
            }
            const uint64_t Left = Limit - (Piece ? Piece->Length : 0);
            const std::optional<uint64_t> Bytes =
                DecodeBlock(Data, Index, Left, Budget, CheckPoint, {});
            if (!Bytes) {
                if (Piece) {
                    Piece->Damaged = true;
                    Piece->ResumeBit = FMarks[Index].Bit + 8;
                    return Piece;
                }
                continue;
            }
            if (!Piece) {
                Piece = TResyncPiece{};
                Piece->Bit = FMarks[Index].Bit;
            }
            Piece->Length += *Bytes;
            if (Piece->Length >= Limit) {
                return Piece;  // the limit, not the stream, ended it
            }
            if (FMarks[Index + 1].End) {
                Piece->EndsStream = true;
                return Piece;
            }
        }
        return Piece;
    }

    // One block, whose CRC is checked once it is written; run-length
    // coding lets 100 kB of a level stand for some more.
    uint64_t RunOn() const override { return static_cast<uint64_t>(FLevel - '0') * 100000 * 5 / 4; }

    void Emit(std::span<const uint8_t> Data, const TResyncPiece& Piece,
              const std::function<void()>& CheckPoint, const TByteSink& Sink) override {
        FindMarks(Data, CheckPoint);
        TDecodeBudget Again(UINT64_MAX);
        uint64_t Left = Piece.Length;
        for (size_t Index = 0; Index + 1 < FMarks.size() && Left > 0; ++Index) {
            if (FMarks[Index].Bit < Piece.Bit || FMarks[Index].End) {
                continue;
            }
            const auto Bytes = DecodeBlock(Data, Index, Left, Again, CheckPoint, Sink);
            Left -= Bytes.value_or(0);
        }
    }

  private:
    // Every block and end-of-stream marker in the data, in order.
    void FindMarks(std::span<const uint8_t> Data, const std::function<void()>& CheckPoint) {
        if (FMarksFound) {
            return;
        }
        FMarksFound = true;
        constexpr uint64_t Mask = (uint64_t{1} << MagicBits) - 1;
        uint64_t Window = 0;
        const uint64_t Bits = uint64_t{Data.size()} * 8;
        for (uint64_t Bit = 0; Bit < Bits; ++Bit) {
            if (Bit % (uint64_t{1} << 23) == 0) {
                CheckPoint();
            }
            Window = ((Window << 1) | (BitAt(Data, Bit) ? 1 : 0)) & Mask;
            if (Bit + 1 >= MagicBits && (Window == BlockMagic || Window == EndMagic)) {
                FMarks.push_back({Bit + 1 - MagicBits, Window == EndMagic});
            }
        }
        FLevel = Data.size() >= 4 && Data[3] >= '1' && Data[3] <= '9' ? Data[3] : '9';
    }

    // Decodes the block that starts at FMarks[Index] and ends at the next
    // mark, as a stream of its own; its bytes when its CRC matched.
    std::optional<uint64_t> DecodeBlock(std::span<const uint8_t> Data, size_t Index, uint64_t Limit,
                                        TDecodeBudget& Budget,
                                        const std::function<void()>& CheckPoint,
                                        const TByteSink& Sink) {
        const uint64_t Start = FMarks[Index].Bit;
        const uint64_t End = FMarks[Index + 1].Bit;
        if (End - Start < MagicBits + CrcBits) {
            return std::nullopt;
        }
        TBitWriter Stream;
        for (const char Ch : {'B', 'Z', 'h'}) {
            Stream.Put(static_cast<uint8_t>(Ch), 8);
        }
        Stream.Put(FLevel, 8);
        uint64_t Crc = 0;
        for (uint64_t Bit = Start; Bit < End; ++Bit) {
            const bool Value = BitAt(Data, Bit);
            if (Bit >= Start + MagicBits && Bit < Start + MagicBits + CrcBits) {
                Crc = (Crc << 1) | (Value ? 1 : 0);
            }
            Stream.PutBit(Value);
        }
        Stream.Put(EndMagic, MagicBits);
        Stream.Put(Crc, CrcBits);  // one block's stream CRC is the block's own

        bz_stream Bz{};
        if (BZ2_bzDecompressInit(&Bz, 0, 0) != BZ_OK) {
            throw std::bad_alloc();
        }
        std::vector<uint8_t>& In = Stream.Bytes();
        Bz.next_in = reinterpret_cast<char*>(In.data());
        Bz.avail_in = static_cast<unsigned>(In.size());
        std::vector<uint8_t> Out(DecodeChunk);
        uint64_t Bytes = 0;
        int Result = BZ_OK;
        while (Result == BZ_OK && Bytes < Limit) {
            CheckPoint();
            const auto Room = static_cast<unsigned>(std::min<uint64_t>(Out.size(), Limit - Bytes));
            Bz.next_out = reinterpret_cast<char*>(Out.data());
            Bz.avail_out = Room;
            Result = BZ2_bzDecompress(&Bz);
            const unsigned Made = Room - Bz.avail_out;
            if (Made == 0 && Result == BZ_OK && Bz.avail_in == 0) {
                break;
            }
            if (!Budget.Spend(Made)) {
                Result = BZ_DATA_ERROR;
                break;
            }
            if (Sink && Made > 0) {
                Sink({Out.data(), Made});
            }
            Bytes += Made;
        }
        BZ2_bzDecompressEnd(&Bz);
        if (Result == BZ_MEM_ERROR) {
            throw std::bad_alloc();
        }
        // A block cut by Limit counts as far as it went.
        if (Result == BZ_STREAM_END || (Result == BZ_OK && Bytes >= Limit && Bytes > 0)) {
            return Bytes;
        }
        return std::nullopt;
    }

    bool FMarksFound = false;
    std::vector<TMark> FMarks;
    uint8_t FLevel = '9';
};

}  // namespace

std::unique_ptr<TStreamResync> MakeBzip2Blocks() {
    return std::make_unique<TBzip2Blocks>();
}
