// Vector kernels of the signature search (x86-64 only). Each returns the
// first offset P in [Begin, End) at which the 4 bytes equal Signature, or End
// when there is none; it reads no byte at or beyond End + 3.
#pragma once

#include <cstdint>

namespace SignatureSearch {

#if defined(__x86_64__)
int64_t FirstMatchSse2(const uint8_t* Buffer, int64_t Begin, int64_t End, uint32_t Signature);
int64_t FirstMatchAvx2(const uint8_t* Buffer, int64_t Begin, int64_t End, uint32_t Signature);
#endif

}  // namespace SignatureSearch
