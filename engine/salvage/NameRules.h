// The rules an entry's name must pass, for a name read from a local header
// and for one taken from the input's central directory alike.
#pragma once

#include <cstdint>
#include <cstring>

#include "salvage/VerdictReason.h"

namespace NameRules {

// Names up to this length are taken as they stand. A longer one may be a
// damaged length field, so it needs a witness: the entry ends where a record
// or the input ends, or a central header holds the same name, or (with a
// checker) the data proves sound.
inline constexpr int ConfirmNamesLongerThan = 80;

// Whether one of the Length bytes at Name is below 0x20: eight at a time (a
// byte below 0x20 is one whose subtraction of 0x20 borrows from a byte whose
// top bit was clear), then one by one.
inline bool HasControlByte(const uint8_t* Name, uint16_t Length) {
    constexpr uint64_t Ones = 0x0101010101010101ull;
    int I = 0;
    for (; I + 8 <= Length; I += 8) {
        uint64_t Word = 0;
        std::memcpy(&Word, Name + I, sizeof Word);
        if (((Word - 0x20 * Ones) & ~Word & 0x80 * Ones) != 0) {
            return true;
        }
    }
    for (; I < Length; ++I) {
        if (Name[I] < 0x20) {
            return true;
        }
    }
    return false;
}

// The name of Length bytes at Offset in the input of Size bytes at Buffer:
// 1 to 65535 bytes, all inside the input, none below 0x20. Its bytes are
// read only once they are known to lie in the input. A long name that fails
// is taken for a damaged length (name-too-long).
inline TVerdictReason CheckName(const uint8_t* Buffer, int64_t Size, uint64_t Offset,
                                uint16_t Length) {
    const bool Long = Length > ConfirmNamesLongerThan;
    if (Length == 0) {
        return TVerdictReason::NameEmpty;
    }
    if (Offset > static_cast<uint64_t>(Size) || Length > static_cast<uint64_t>(Size) - Offset) {
        // A long name that runs past the input has nothing to confirm it.
        return Long ? TVerdictReason::NameTooLong : TVerdictReason::NameTruncated;
    }
    const uint8_t* Name = Buffer + Offset;
    if (HasControlByte(Name, Length)) {
        return Long ? TVerdictReason::NameTooLong : TVerdictReason::NameControlByte;
    }
    return TVerdictReason::Sound;
}

}  // namespace NameRules
