// A bit reader over deflate data that can be placed at any bit: the
// resynchronising search tries every bit position, so the reader holds no
// buffered state beyond its position. Bits come least significant first, as
// deflate packs them; bits past the data's end read as zeros, and the caller
// asks Overrun() after consuming them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

class TDeflateBits {
  public:
    // The most bits one Peek returns whole.
    static constexpr unsigned PeekBits = 57;

    TDeflateBits(std::span<const uint8_t> Data, uint64_t Bit)
        : FData(Data), FEndBit(uint64_t{Data.size()} * 8), FPos(Bit) {}

    uint64_t Position() const { return FPos; }
    void Seek(uint64_t Bit) { FPos = Bit; }
    uint64_t EndBit() const { return FEndBit; }
    uint64_t Left() const { return FPos < FEndBit ? FEndBit - FPos : 0; }
    // True once more bits were consumed than the data holds.
    bool Overrun() const { return FPos > FEndBit; }

    // The next PeekBits bits, lowest first.
    uint64_t Peek() const {
        const uint64_t Byte = FPos >> 3;
        uint64_t Word = 0;
        if (Byte + 8 <= FData.size()) {
            std::memcpy(&Word, FData.data() + Byte, 8);
        } else if (Byte < FData.size()) {
            std::memcpy(&Word, FData.data() + Byte, FData.size() - Byte);
        }
        if constexpr (std::endian::native == std::endian::big) {
            Word = __builtin_bswap64(Word);
        }
        return Word >> (FPos & 7);
    }
    uint32_t Take(unsigned Count) {
        const auto Value = static_cast<uint32_t>(Peek() & ((uint64_t{1} << Count) - 1));
        FPos += Count;
        return Value;
    }
    void Skip(uint64_t Count) { FPos += Count; }
    void AlignToByte() { FPos = (FPos + 7) & ~uint64_t{7}; }
    const uint8_t* BytePointer() const { return FData.data() + (FPos >> 3); }

  private:
    std::span<const uint8_t> FData;
    uint64_t FEndBit;
    uint64_t FPos;
};
