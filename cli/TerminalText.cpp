#include "TerminalText.h"

#include <cstdio>

#include "Utf8.h"

namespace {

// Length of the valid, printable UTF-8 sequence at Pos, or 0.
size_t PrintableSequenceLength(const std::string& Bytes, size_t Pos) {
    uint32_t CodePoint = 0;
    const size_t Length = Utf8SequenceLength(Bytes, Pos, CodePoint);
    // C0 and DEL, and the C1 control characters, which steer terminals as
    // much as C0 ones do.
    const bool Control =
        CodePoint < 0x20 || CodePoint == 0x7F || (CodePoint >= 0x80 && CodePoint < 0xA0);
    return Length > 0 && !Control ? Length : 0;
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
