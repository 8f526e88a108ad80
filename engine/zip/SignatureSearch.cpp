#include "zip/SignatureSearch.h"

#include <algorithm>

#include "zip/SignatureSearchSimd.h"
#include "zip/ZipLayout.h"

namespace SignatureSearch {

using ZipLayout::SignatureLen;

namespace {

// Boyer-Moore-Horspool: the byte under test is the window's last byte, and
// the full comparison happens only when it is the signature's last byte.
bool FindPlain(const uint8_t* Buffer, int64_t Size, const TSkipTable& Skip, uint32_t Signature,
               int64_t MinBytes, int64_t& Cursor) {
    while (Cursor < Size) {
        const int32_t Shift = Skip[Buffer[Cursor]];
        if (Shift != 0) {
            Cursor += Shift;
            continue;
        }
        Cursor -= SignatureLen - 1;
        if (ZipLayout::Get32(Buffer + Cursor) == Signature && Cursor + MinBytes <= Size) {
            return true;
        }
        Cursor += 2 * SignatureLen - 1;
    }
    return false;
}

#if defined(__x86_64__)
// Only signatures that begin at or before Size - MinBytes can be found, so the
// vector kernels look at those starts alone; a signature beyond them would
// end the plain search without a find as well.
bool FindVector(TPath Path, const uint8_t* Buffer, int64_t Size, uint32_t Signature,
                int64_t MinBytes, int64_t& Cursor) {
    const int64_t Begin = std::max<int64_t>(Cursor - (SignatureLen - 1), 0);
    const int64_t End = Size - std::max<int64_t>(MinBytes, SignatureLen) + 1;
    if (Begin >= End) {
        Cursor = std::max(Cursor, Size);
        return false;
    }
    // The scan's next header most often begins right where the last kept
    // entry ends, among the first starts: those are tried one by one before
    // the vector kernel is set up.
    const int64_t Near = std::min(End, Begin + SignatureLen);
    for (int64_t At = Begin; At < Near; ++At) {
        if (ZipLayout::Get32(Buffer + At) == Signature) {
            Cursor = At;
            return true;
        }
    }
    const int64_t Found = Path == TPath::Avx2 ? FirstMatchAvx2(Buffer, Near, End, Signature)
                                              : FirstMatchSse2(Buffer, Near, End, Signature);
    if (Found == End) {
        Cursor = Size;
        return false;
    }
    Cursor = Found;
    return true;
}
#endif

TPath ChooseBestPath() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? TPath::Avx2 : TPath::Sse2;
#else
    return TPath::Plain;
#endif
}

}  // namespace

void FillSkipTable(TSkipTable& Skip, uint32_t Signature) {
    Skip.fill(SignatureLen);
    for (int Pos = 0; Pos < SignatureLen; ++Pos) {
        Skip[(Signature >> (8 * Pos)) & 0xFF] = SignatureLen - 1 - Pos;
    }
}

bool IsAvailable(TPath Path) {
    switch (Path) {
        case TPath::Plain:
            return true;
        case TPath::Sse2:
#if defined(__x86_64__)
            return true;
#else
            return false;
#endif
        case TPath::Avx2:
            return BestPath() == TPath::Avx2;
    }
    return false;
}

TPath BestPath() {
    static const TPath Best = ChooseBestPath();
    return Best;
}

const char* PathName(TPath Path) {
    switch (Path) {
        case TPath::Plain:
            return "plain";
        case TPath::Sse2:
            return "sse2";
        case TPath::Avx2:
            return "avx2";
    }
    return "?";
}

bool FindWith(TPath Path, const uint8_t* Buffer, int64_t Size, const TSkipTable& Skip,
              uint32_t Signature, int64_t MinBytes, int64_t& Cursor) {
#if defined(__x86_64__)
    if (Path != TPath::Plain && Cursor < Size) {
        return FindVector(Path, Buffer, Size, Signature, MinBytes, Cursor);
    }
#endif
    return FindPlain(Buffer, Size, Skip, Signature, MinBytes, Cursor);
}

bool Find(const uint8_t* Buffer, int64_t Size, const TSkipTable& Skip, uint32_t Signature,
          int64_t MinBytes, int64_t& Cursor) {
    return FindWith(BestPath(), Buffer, Size, Skip, Signature, MinBytes, Cursor);
}

}  // namespace SignatureSearch
