// Method 8 decoded by zlib where ISA-L is not built.
#include "Decoders.h"

std::unique_ptr<TDecoder> Decoders::MakeDeflate() {
    return MakeDeflateZlib();
}

const char Decoders::DeflateName[] = "deflate (zlib)";
