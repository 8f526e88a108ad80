/*
 * Collects stream text in a string and writes it to a descriptor once 64 KiB have gathered, or
 * sooner on a flush or on destruction. No put area is set, so characters arrive through overflow
 * and xsputn. The first write error sticks and turns later text away.
 */
#include "TextStream.h"

#include <unistd.h>

#include <cerrno>

#include "ProgressLine.h"

namespace {

// Enough to make the lines of a large archive cost few system calls.
constexpr size_t BufferLen = 64 * 1024;

}  // namespace

TTextStreamBuf::TTextStreamBuf(int Handle, TProgressLine* Line) : FHandle(Handle), FLine(Line) {
    FBuffer.reserve(BufferLen);
}

TTextStreamBuf::~TTextStreamBuf() {
    Drain();
}

TTextStreamBuf::int_type TTextStreamBuf::overflow(int_type Ch) {
    if (!traits_type::eq_int_type(Ch, traits_type::eof())) {
        const char Byte = traits_type::to_char_type(Ch);
        xsputn(&Byte, 1);
    }
    return traits_type::not_eof(Ch);
}

std::streamsize TTextStreamBuf::xsputn(const char* Text, std::streamsize Count) {
    if (FError == 0) {
        FBuffer.append(Text, static_cast<size_t>(Count));
        if (FBuffer.size() >= BufferLen) {
            Drain();
        }
    }
    // The full Count is returned even when the text was dropped, since a smaller number would put
    // the ostream in a failed state.
    return Count;
}

int TTextStreamBuf::sync() {
    Drain();
    return 0;
}

void TTextStreamBuf::Drain() {
    if (FLine != nullptr && !FBuffer.empty()) {
        FLine->Aside([this] { WriteAll(); }, FBuffer.back() == '\n');
    } else {
        WriteAll();
    }
    // After a failed write this also discards the unwritten rest.
    FBuffer.clear();
}

void TTextStreamBuf::WriteAll() {
    size_t Done = 0;
    while (FError == 0 && Done < FBuffer.size()) {
        const ssize_t Written = ::write(FHandle, FBuffer.data() + Done, FBuffer.size() - Done);
        if (Written > 0) {
            Done += static_cast<size_t>(Written);
        } else if (Written == 0) {
            FError = EIO;
        } else if (errno != EINTR) {
            FError = errno;
        }
    }
}
