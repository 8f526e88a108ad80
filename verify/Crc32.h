// CRC-32 as ZIP records it, with a hardware-assisted routine (ISA-L's
// folding CRC, or zlib's where ISA-L is not built).
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of Bytes appended to data whose CRC-32 was Crc (0 to start).
uint32_t Crc32Update(uint32_t Crc, const uint8_t* Bytes, size_t Count);
