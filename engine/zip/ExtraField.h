// Walks the (header ID, length, data) blocks of an extra field, with the
// bounds checks that keep every read inside the field.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zip/ZipLayout.h"

struct TExtraBlock {
    uint16_t Id = 0;
    const uint8_t* Data = nullptr;  // inside the field
    uint16_t Length = 0;
};

namespace ExtraField {

// Calls Visit for each whole block, in order. Returns whether the field
// parsed completely: false when a block's header or data runs past the end
// of the field (the blocks before it are still visited). Fewer trailing bytes
// than a block header that are all zero are padding (zipalign pads the extra
// field with zero bytes), not damage. Field must hold Length readable bytes.
template <std::invocable<const TExtraBlock&> TVisit>
bool Walk(const uint8_t* Field, size_t Length, TVisit&& Visit) {
    size_t Pos = 0;
    while (Length - Pos >= ZipLayout::ExtraBlockHeaderLen) {
        TExtraBlock Block;
        Block.Id = ZipLayout::Get16(Field + Pos + ZipLayout::ExtraBlockIdOffset);
        Block.Length = ZipLayout::Get16(Field + Pos + ZipLayout::ExtraBlockLengthOffset);
        Pos += ZipLayout::ExtraBlockHeaderLen;
        if (Block.Length > Length - Pos) {
            return false;
        }
        Block.Data = Field + Pos;
        Pos += Block.Length;
        Visit(static_cast<const TExtraBlock&>(Block));
    }
    for (; Pos < Length; ++Pos) {
        if (Field[Pos] != 0) {
            return false;
        }
    }
    return true;
}

// How much of the field parses: all of it, or the whole blocks before the
// first one that runs past its end (or the bytes that are neither a block
// nor padding). A field cut to that length parses.
inline size_t WholeLength(const uint8_t* Field, size_t Length) {
    size_t Whole = 0;
    const bool Complete = Walk(Field, Length, [&](const TExtraBlock& Block) {
        Whole = static_cast<size_t>(Block.Data + Block.Length - Field);
    });
    return Complete ? Length : Whole;
}

// The first whole block with this ID, if there is one before any damage.
inline std::optional<TExtraBlock> Find(const uint8_t* Field, size_t Length, uint16_t Id) {
    std::optional<TExtraBlock> Found;
    Walk(Field, Length, [&](const TExtraBlock& Block) {
        if (!Found && Block.Id == Id) {
            Found = Block;
        }
    });
    return Found;
}

// The ZIP64 extended information block (ID 0x0001), if there is a whole one.
inline std::optional<TExtraBlock> FindZip64(const uint8_t* Field, size_t Length) {
    return Find(Field, Length, ZipLayout::Zip64ExtraId);
}

}  // namespace ExtraField
