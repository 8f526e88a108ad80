// The rules an entry's name must pass, for a name read from a local header
// and for one taken from the input's central directory alike, and for the
// name a Unicode-path block gives in place of either.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "salvage/VerdictReason.h"
#include "zip/ExtraField.h"
#include "zip/NameCrc32.h"
#include "zip/Utf8Name.h"
#include "zip/ZipLayout.h"

namespace NameRules {

// Names up to this length are taken as they stand. A longer one may be a
// damaged length field, so it needs a witness: the entry ends where a record
// or the input ends, or a central header holds the same name, or (with a
// checker) the data proves sound.
inline constexpr int ConfirmNamesLongerThan = 80;

// Control bytes in a name become control sequences on a terminal and in the
// files readers make. Tested eight bytes at a time (a byte below 0x20 is one
// whose subtraction of 0x20 borrows from a byte whose top bit was clear),
// then one by one.
inline bool HoldsControlByte(const uint8_t* Name, size_t Length) {
    constexpr uint64_t Ones = 0x0101010101010101ull;
    size_t I = 0;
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

// Whether a long name that nothing confirmed still reads as one, so that its
// entry's data may confirm it (the partial salvage): no control byte, UTF-8
// when flag bit 11 says so, and no record's signature inside it. A length
// that ran past the real name into data or the next headers takes in bytes
// that fail one of these.
inline bool ReadsAsName(const uint8_t* Name, size_t Length, uint16_t Flags) {
    using namespace ZipLayout;
    if (HoldsControlByte(Name, Length)) {
        return false;
    }
    const std::string_view Text(reinterpret_cast<const char*>(Name), Length);
    if (ZipName::FlagsUtf8Wrongly(Flags, Text)) {
        return false;
    }
    for (size_t I = 0; I + SignatureLen <= Length; ++I) {
        const uint32_t Signature = Get32(Name + I);
        if (IsRecordSignature(Signature) || Signature == Zip64EndLocatorSignature) {
            return false;
        }
    }
    return true;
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
    if (HoldsControlByte(Buffer + Offset, Length)) {
        return Long ? TVerdictReason::NameTooLong : TVerdictReason::NameControlByte;
    }
    return TVerdictReason::Sound;
}

// The name that a Unicode-path block (0x7075) gives the header whose name is
// HeaderName, which readers then take in its place: only from a block of
// version 1 that holds HeaderName's CRC-32 (a block left from a name since
// changed no longer belongs to it), and only a name that passes the rules
// of a header's own and is UTF-8, as the block's name must be. Nothing
// otherwise.
inline std::optional<std::string_view> UnicodePathName(const TExtraBlock& Block,
                                                       std::string_view HeaderName) {
    using namespace ZipLayout;
    if (Block.Id != UnicodePathExtraId || Block.Length <= UnicodePathNameOffset ||
        Block.Data[UnicodePathVersionOffset] != UnicodePathVersion ||
        Get32(Block.Data + UnicodePathNameCrcOffset) != NameCrc32::Of(HeaderName)) {
        return std::nullopt;
    }
    const uint8_t* Name = Block.Data + UnicodePathNameOffset;
    const size_t Length = Block.Length - UnicodePathNameOffset;
    const std::string_view Text(reinterpret_cast<const char*>(Name), Length);
    if (HoldsControlByte(Name, Length) || !ZipName::IsUtf8(Text)) {
        return std::nullopt;
    }
    return Text;
}

}  // namespace NameRules
