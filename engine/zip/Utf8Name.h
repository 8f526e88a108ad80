// Whether a name's bytes are valid UTF-8, as readers that trust flag bit 11
// decode them: strict, so no overlong forms, no surrogates and nothing above
// U+10FFFF (Python's zipfile refuses the whole archive otherwise).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zip/ZipLayout.h"

namespace ZipName {

inline bool IsUtf8(std::string_view Name) {
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Name.data());
    const size_t Size = Name.size();
    for (size_t Pos = 0; Pos < Size;) {
        const uint8_t Lead = Bytes[Pos];
        if (Lead < 0x80) {
            ++Pos;
            continue;
        }
        size_t Length = 0;
        uint32_t CodePoint = 0;
        if (Lead >= 0xC2 && Lead <= 0xDF) {
            Length = 2;
            CodePoint = Lead & 0x1F;
        } else if (Lead >= 0xE0 && Lead <= 0xEF) {
            Length = 3;
            CodePoint = Lead & 0x0F;
        } else if (Lead >= 0xF0 && Lead <= 0xF4) {
            Length = 4;
            CodePoint = Lead & 0x07;
        } else {
            return false;
        }
        if (Size - Pos < Length) {
            return false;
        }
        for (size_t I = 1; I < Length; ++I) {
            if ((Bytes[Pos + I] & 0xC0) != 0x80) {
                return false;
            }
            CodePoint = (CodePoint << 6) | (Bytes[Pos + I] & 0x3F);
        }
        constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (CodePoint < Smallest[Length] || CodePoint > 0x10FFFF ||
            (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)) {
            return false;
        }
        Pos += Length;
    }
    return true;
}

// Whether the name is flagged UTF-8 (bit 11) without being it.
inline bool FlagsUtf8Wrongly(uint16_t Flags, std::string_view Name) {
    return (Flags & ZipLayout::FlagUtf8) != 0 && !IsUtf8(Name);
}

}  // namespace ZipName
