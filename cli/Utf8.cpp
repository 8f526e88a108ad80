/*
 * Decodes one UTF-8 sequence at a time: the lead byte fixes the length and the first bits, each
 * continuation byte adds six more, and the finished value is checked for range. IsUtf8 steps
 * through a text by the lengths returned.
 */
#include "Utf8.h"

size_t Utf8SequenceLength(const std::string& Bytes, size_t Pos, uint32_t& CodePoint) {
    const auto Lead = static_cast<unsigned char>(Bytes[Pos]);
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
    if (Pos + Length > Bytes.size()) {
        return 0;
    }
    for (size_t I = 1; I < Length; ++I) {
        const auto Next = static_cast<unsigned char>(Bytes[Pos + I]);
        if ((Next & 0xC0) != 0x80) {
            return 0;
        }
        // E2 82 AC grows from 0x02 to 0x82 to 0x20AC.
        CodePoint = (CodePoint << 6) | (Next & 0x3F);
    }
    const uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, below the 0x800 that three bytes must reach, so it is refused as
    // overlong; F4 90 80 80 gives 0x110000, too high.
    const bool Valid = CodePoint >= Smallest[Length] && CodePoint <= 0x10FFFF &&
                       !(CodePoint >= 0xD800 && CodePoint <= 0xDFFF);
    return Valid ? Length : 0;
}

bool IsUtf8(const std::string& Text) {
    for (size_t Pos = 0; Pos < Text.size();) {
        uint32_t CodePoint = 0;
        const size_t Length = Utf8SequenceLength(Text, Pos, CodePoint);
        if (Length == 0) {
            return false;
        }
        Pos += Length;
    }
    return true;
}
