#include "TerminalText.h"

#include <cstdio>

namespace {

// Length of the valid, printable UTF-8 sequence at Pos, or 0.
size_t PrintableSequenceLength(const std::string& Bytes, size_t Pos) {
    const auto Lead = static_cast<unsigned char>(Bytes[Pos]);
    if (Lead >= 0x20 && Lead < 0x7F) {
        return 1;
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
        CodePoint = (CodePoint << 6) | (Next & 0x3F);
    }
    const uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool Valid = CodePoint >= Smallest[Length] && CodePoint <= 0x10FFFF &&
                       !(CodePoint >= 0xD800 && CodePoint <= 0xDFFF);
    // C1 control characters steer terminals as much as C0 ones do.
    const bool Control = CodePoint >= 0x80 && CodePoint < 0xA0;
    return Valid && !Control ? Length : 0;
}

}  // namespace

std::string EscapeForTerminal(const std::string& Bytes) {
    std::string Shown;
    for (size_t Pos = 0; Pos < Bytes.size();) {
        const size_t Length = PrintableSequenceLength(Bytes, Pos);
        if (Length > 0 && Bytes[Pos] != '\\') {
            Shown.append(Bytes, Pos, Length);
            Pos += Length;
        } else {
            char Escaped[5];
            std::snprintf(Escaped, sizeof Escaped, "\\x%02X",
                          static_cast<unsigned char>(Bytes[Pos]));
            Shown += Escaped;
            ++Pos;
        }
    }
    return Shown;
}
