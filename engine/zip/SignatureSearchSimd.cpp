#include "zip/SignatureSearchSimd.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "zip/ZipLayout.h"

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

// Bit I of a non-zero Mask marks a start P + I whose four bytes all match
// the signature, so the lowest bit set is the first match.
inline int64_t FirstInMask(int64_t P, uint64_t Mask) {
    return P + __builtin_ctzll(Mask);
}

// One bit per start in the 16 (or 32) bytes at At whose four bytes all match:
// four overlapping loads, so every bit set is a signature and none needs
// checking again.
struct TBytesSse2 {
    __m128i B0, B1, B2, B3;
};

inline uint32_t CandidatesSse2(const uint8_t* At, const TBytesSse2& Sig) {
    const auto Load = [At](int Offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(At + Offset));
    };
    const __m128i Match = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(Load(0), Sig.B0), _mm_cmpeq_epi8(Load(1), Sig.B1)),
        _mm_and_si128(_mm_cmpeq_epi8(Load(2), Sig.B2), _mm_cmpeq_epi8(Load(3), Sig.B3)));
    return static_cast<uint32_t>(_mm_movemask_epi8(Match));
}

struct TBytesAvx2 {
    __m256i B0, B1, B2, B3;
};

__attribute__((target("avx2"))) inline uint32_t CandidatesAvx2(const uint8_t* At,
                                                               const TBytesAvx2& Sig) {
    const auto Load = [At](int Offset) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(At + Offset));
    };
    const __m256i Match = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(Load(0), Sig.B0), _mm256_cmpeq_epi8(Load(1), Sig.B1)),
        _mm256_and_si256(_mm256_cmpeq_epi8(Load(2), Sig.B2), _mm256_cmpeq_epi8(Load(3), Sig.B3)));
    return static_cast<uint32_t>(_mm256_movemask_epi8(Match));
}

inline char SignatureByte(uint32_t Signature, int Index) {
    return static_cast<char>((Signature >> (8 * Index)) & 0xFF);
}

}  // namespace

int64_t FirstMatchSse2(const uint8_t* Buffer, int64_t Begin, int64_t End, uint32_t Signature) {
    const TBytesSse2 Sig{
        _mm_set1_epi8(SignatureByte(Signature, 0)), _mm_set1_epi8(SignatureByte(Signature, 1)),
        _mm_set1_epi8(SignatureByte(Signature, 2)), _mm_set1_epi8(SignatureByte(Signature, 3))};
    int64_t P = Begin;
    for (; P + 32 <= End; P += 32) {
        const uint64_t Mask =
            CandidatesSse2(Buffer + P, Sig) | uint64_t{CandidatesSse2(Buffer + P + 16, Sig)} << 16;
        if (Mask != 0) {
            return FirstInMask(P, Mask);
        }
    }
    return FirstMatchTail(Buffer, P, End, Signature);
}

__attribute__((target("avx2"))) int64_t FirstMatchAvx2(const uint8_t* Buffer, int64_t Begin,
                                                       int64_t End, uint32_t Signature) {
    const TBytesAvx2 Sig{_mm256_set1_epi8(SignatureByte(Signature, 0)),
                         _mm256_set1_epi8(SignatureByte(Signature, 1)),
                         _mm256_set1_epi8(SignatureByte(Signature, 2)),
                         _mm256_set1_epi8(SignatureByte(Signature, 3))};
    int64_t P = Begin;
    // Two vectors a step: most steps end in one test of a combined mask.
    for (; P + 64 <= End; P += 64) {
        const uint64_t Mask =
            CandidatesAvx2(Buffer + P, Sig) | uint64_t{CandidatesAvx2(Buffer + P + 32, Sig)} << 32;
        if (Mask != 0) {
            return FirstInMask(P, Mask);
        }
    }
    for (; P + 32 <= End; P += 32) {
        const uint64_t Mask = CandidatesAvx2(Buffer + P, Sig);
        if (Mask != 0) {
            return FirstInMask(P, Mask);
        }
    }
    return FirstMatchTail(Buffer, P, End, Signature);
}

}  // namespace SignatureSearch

#endif
