/*
 * Maps a ZIP method number to the object that restarts its decoding, which the caller then owns.
 */
#include "StreamResync.h"

#include "zip/ZipLayout.h"

// Declared here, not in a header: a changed name or parameter list shows only at link time.
std::unique_ptr<TStreamResync> MakeDeflateTail();
std::unique_ptr<TStreamResync> MakeBzip2Blocks();
std::unique_ptr<TStreamResync> MakeZstdFrames();
std::unique_ptr<TStreamResync> MakeXzBlocks();

std::unique_ptr<TStreamResync> MakeStreamResync(uint16_t Method) {
    switch (Method) {
        case ZipMethod::Deflate:
            return MakeDeflateTail();
        case ZipMethod::Bzip2:
            return MakeBzip2Blocks();
        case ZipMethod::Zstd:
            return MakeZstdFrames();
        case ZipMethod::Xz:
            return MakeXzBlocks();
        default:
            return nullptr;
    }
}
