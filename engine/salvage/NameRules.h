// The rules an entry's name must pass, for a name read from a local header
// and for one taken from the input's central directory alike.
#pragma once

#include <cstdint>

#include "salvage/VerdictReason.h"

namespace NameRules {

// Names up to this length are taken as they stand. A longer one may be a
// damaged length field, so it needs a witness: the entry ends where a record
// or the input ends, or a central header holds the same name, or (with a
// checker) the data proves sound.
inline constexpr int ConfirmNamesLongerThan = 80;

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
    for (int I = 0; I < Length; ++I) {
        if (Name[I] < 0x20) {
            return Long ? TVerdictReason::NameTooLong : TVerdictReason::NameControlByte;
        }
    }
    return TVerdictReason::Sound;
}

}  // namespace NameRules
