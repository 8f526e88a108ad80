// Reading name bytes as UTF-8, as readers that trust flag bit 11 decode
// them: strict, so no overlong forms, no surrogates and nothing above
// U+10FFFF (Python's zipfile refuses the whole archive otherwise). The
// terminal's escaping and the JSON report read names the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zip/ZipLayout.h"

namespace ZipName {

// Length of the valid UTF-8 sequence that begins at Pos (1 for an ASCII
// byte), with its code point; 0 when the bytes there are not valid UTF-8.
inline size_t Utf8SequenceLength(std::string_view Bytes, size_t Pos, uint32_t& CodePoint) {
    const auto Lead = static_cast<uint8_t>(Bytes[Pos]);
    size_t Length = 0;
    if (Lead < 0x80) {
        CodePoint = Lead;
        return 1;
    } else if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2;
        CodePoint = Lead & 0x1F;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        CodePoint = Lead & 0x0F;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        CodePoint = Lead & 0x07;
    } else {
        return 0;
    }
    if (Bytes.size() - Pos < Length) {
        return 0;
    }
    for (size_t I = 1; I < Length; ++I) {
        const auto Next = static_cast<uint8_t>(Bytes[Pos + I]);
        if ((Next & 0xC0) != 0x80) {
            return 0;
        }
        CodePoint = (CodePoint << 6) | (Next & 0x3F);
    }
    constexpr uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool Valid = CodePoint >= Smallest[Length] && CodePoint <= 0x10FFFF &&
                       !(CodePoint >= 0xD800 && CodePoint <= 0xDFFF);
    return Valid ? Length : 0;
}

// Whether all of Name is valid UTF-8.
inline bool IsUtf8(std::string_view Name) {
    for (size_t Pos = 0; Pos < Name.size();) {
        uint32_t CodePoint = 0;
        const size_t Length = Utf8SequenceLength(Name, Pos, CodePoint);
        if (Length == 0) {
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
