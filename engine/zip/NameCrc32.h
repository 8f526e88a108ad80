// The CRC-32 of ZIP (reflected, polynomial 0xEDB88320) over a few bytes. A
// Unicode-path block holds the CRC-32 of its header's name, and only a
// block whose CRC-32 matches still belongs to that name. The engine needs
// nothing but the standard library, while the fast CRC-32 of ISA-L or zlib
// lives in verify/; names are short, so one table lookup per byte does.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace NameCrc32 {

inline constexpr std::array<uint32_t, 256> Table = [] {
    std::array<uint32_t, 256> Values{};
    for (uint32_t Byte = 0; Byte < 256; ++Byte) {
        uint32_t Crc = Byte;
        for (int Bit = 0; Bit < 8; ++Bit) {
            Crc = (Crc & 1) != 0 ? (Crc >> 1) ^ 0xEDB88320u : Crc >> 1;
        }
        Values[Byte] = Crc;
    }
    return Values;
}();

constexpr uint32_t Of(std::string_view Bytes) {
    uint32_t Crc = 0xFFFFFFFFu;
    for (const char Ch : Bytes) {
        Crc = Table[(Crc ^ static_cast<uint8_t>(Ch)) & 0xFF] ^ (Crc >> 8);
    }
    return ~Crc;
}

static_assert(Of("123456789") == 0xCBF43926u, "the standard check value");

}  // namespace NameCrc32
