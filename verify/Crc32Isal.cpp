/*
 * Extends a running CRC-32 through ISA-L, chunk by chunk, each result seeding the next; no bytes
 * leave Crc unchanged.
 */
#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

#include "Crc32.h"

uint32_t Crc32Update(uint32_t Crc, const uint8_t* Bytes, size_t Count) {
    while (Count > 0) {
        const auto Chunk = static_cast<uint64_t>(std::min<size_t>(Count, UINT32_MAX));
        Crc = crc32_gzip_refl(Crc, Bytes, Chunk);
        Bytes += Chunk;
        Count -= Chunk;
    }
    return Crc;
}
