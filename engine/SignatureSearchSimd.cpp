/*
 * Finds the first place in a buffer where a four-byte signature starts, testing many starts at
 * once with SSE2 or AVX2. Both searches compare the first and last signature bytes across a block,
 * then confirm the surviving starts in ascending order with a full 32-bit read. Blocks and the
 * scalar tail also run in ascending order, so the lowest match is returned, as an offset from
 * Buffer, or End if there is none. End bounds the starts, not the bytes: three bytes past it must
 * be readable.
 */
#include "SignatureSearchSimd.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "ZipLayout.h"

namespace SignatureSearch {

namespace {

// The last candidates, fewer than one vector's worth, are checked one by one.
int64_t FirstMatchTail(const uint8_t* Buffer, int64_t P, int64_t End, uint32_t Signature) {
    for (; P < End; ++P) {
        if (ZipLayout::Get32(Buffer + P) == Signature) {
            return P;
        }
    }
    return End;
}

// Bit I of Mask marks a start P + I whose first and last byte match; the
// middle two bytes are checked here, in order, so the first match wins.
inline int64_t FirstVerified(const uint8_t* Buffer, int64_t P, uint64_t Mask, uint32_t Signature) {
    while (Mask != 0) {
        const int64_t Start = P + __builtin_ctzll(Mask);
        if (ZipLayout::Get32(Buffer + Start) == Signature) {
            return Start;
        }
        // Clears the lowest set bit, so 0b1010 becomes 0b1000 and the next pass tries start P + 3.
        Mask &= Mask - 1;
    }
    return -1;
}

inline uint32_t CandidatesSse2(const uint8_t* At, __m128i First, __m128i Last) {
    const __m128i Head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At));
    // Loading three bytes further on lines up each start's fourth byte with its first, so one AND
    // pairs the two tests.
    const __m128i Tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + 3));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(Head, First), _mm_cmpeq_epi8(Tail, Last))));
}

__attribute__((target("avx2"))) inline uint32_t CandidatesAvx2(const uint8_t* At, __m256i First,
                                                               __m256i Last) {
    const __m256i Head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At));
    const __m256i Tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At + 3));
    // The cast keeps bit 31 from being sign-extended into the upper half when a caller widens the
    // mask to 64 bits.
    return static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(Head, First), _mm256_cmpeq_epi8(Tail, Last))));
}

}  // namespace

int64_t FirstMatchSse2(const uint8_t* Buffer, int64_t Begin, int64_t End, uint32_t Signature) {
    // The low byte comes first in memory: for 0x04034B50, First repeats 0x50 and Last repeats
    // 0x04.
    const __m128i First = _mm_set1_epi8(static_cast<char>(Signature & 0xFF));
    const __m128i Last = _mm_set1_epi8(static_cast<char>(Signature >> 24));
    int64_t P = Begin;
    for (; P + 32 <= End; P += 32) {
        const uint64_t Mask = CandidatesSse2(Buffer + P, First, Last) |
                              uint64_t{CandidatesSse2(Buffer + P + 16, First, Last)} << 16;
        if (Mask != 0) {
            const int64_t Found = FirstVerified(Buffer, P, Mask, Signature);
            if (Found >= 0) {
                return Found;
            }
        }
    }
    return FirstMatchTail(Buffer, P, End, Signature);
}

// The target attribute allows AVX2 instructions in this function alone, so the caller must know
// that the processor has them.
__attribute__((target("avx2"))) int64_t FirstMatchAvx2(const uint8_t* Buffer, int64_t Begin,
                                                       int64_t End, uint32_t Signature) {
    const __m256i First = _mm256_set1_epi8(static_cast<char>(Signature & 0xFF));
    const __m256i Last = _mm256_set1_epi8(static_cast<char>(Signature >> 24));
    int64_t P = Begin;
    // Two vectors a step: most steps end in one test of a combined mask.
    for (; P + 64 <= End; P += 64) {
        // The second mask is widened before the shift, because shifting a 32-bit value by 32 is
        // undefined.
        const uint64_t Mask = CandidatesAvx2(Buffer + P, First, Last) |
                              uint64_t{CandidatesAvx2(Buffer + P + 32, First, Last)} << 32;
        if (Mask != 0) {
            const int64_t Found = FirstVerified(Buffer, P, Mask, Signature);
            if (Found >= 0) {
                return Found;
            }
        }
    }
    // One more vector step leaves at most 31 starts for the tail: 100 starts split into 64, 32 and
    // 4.
    for (; P + 32 <= End; P += 32) {
        const uint64_t Mask = CandidatesAvx2(Buffer + P, First, Last);
        if (Mask != 0) {
            const int64_t Found = FirstVerified(Buffer, P, Mask, Signature);
            if (Found >= 0) {
                return Found;
            }
        }
    }
    return FirstMatchTail(Buffer, P, End, Signature);
}

}  // namespace SignatureSearch

#endif
