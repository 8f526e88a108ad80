/*
 * Extends a running CRC-32 through zlib, in chunks of at most UINT_MAX bytes because its length
 * parameter is a uInt.
 */
#include <zlib.h>

#include <algorithm>
#include <climits>

#include "Crc32.h"

uint32_t Crc32Update(uint32_t Crc, const uint8_t* Bytes, size_t Count) {
    while (Count > 0) {
        const auto Chunk = static_cast<uInt>(std::min<size_t>(Count, UINT_MAX));
        Crc = static_cast<uint32_t>(crc32(Crc, Bytes, Chunk));
        Bytes += Chunk;
        Count -= Chunk;
    }
    return Crc;
}
