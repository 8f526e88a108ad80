// Reading archive name bytes as UTF-8, for the terminal and the report: the
// engine's one reading (zip/Utf8Name.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/Utf8Name.h"

// Length of the valid UTF-8 sequence that begins at Pos (1 for an ASCII
// byte), with its code point; 0 when the bytes there are not valid UTF-8.
// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
inline size_t Utf8SequenceLength(const std::string& Bytes, size_t Pos, uint32_t& CodePoint) {
    return ZipName::Utf8SequenceLength(Bytes, Pos, CodePoint);
}

// Whether all of Text is valid UTF-8.
inline bool IsUtf8(const std::string& Text) {
    return ZipName::IsUtf8(Text);
}
