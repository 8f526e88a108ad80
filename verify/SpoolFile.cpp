/*
 * Writes and reads at explicit offsets, so the descriptor's own position plays no part. FSize
 * alone says where the next append lands and where a copy stops. Append moves it forward, CopyTo
 * leaves it, Clear zeroes it.
 */
#include "SpoolFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/SysUtils.h"

// The file disappears with its descriptor, also when the process is killed.
TSpoolFile::TSpoolFile() : FFolder(TemporaryFolder()) {
    FHandle = CreateUnlinkedFile(FFolder, "arcmend-partial");
    if (FHandle < 0) {
        Fail(errno);
    }
}

TSpoolFile::~TSpoolFile() {
    ::close(FHandle);
}

void TSpoolFile::Fail(int ErrorNumber) const {
    throw Exception(
        CannotCreateMessage("a temporary file in " + FFolder, SystemReason(ErrorNumber)));
}

void TSpoolFile::Append(std::span<const uint8_t> Bytes) {
    while (!Bytes.empty()) {
        const ssize_t Written =
            ::pwrite(FHandle, Bytes.data(), Bytes.size(), static_cast<off_t>(FSize));
        // A short write is no error: with 60 of 100 bytes written, the loop goes on with 40 at the
        // new FSize. A zero result sets no errno, so ENOSPC is reported.
        if (Written <= 0) {
            if (Written < 0 && errno == EINTR) {
                continue;
            }
            Fail(Written < 0 ? errno : ENOSPC);
        }
        FSize += static_cast<uint64_t>(Written);
        Bytes = Bytes.subspan(static_cast<size_t>(Written));
    }
}

void TSpoolFile::CopyTo(TStream& Output, std::span<uint8_t> Scratch,
                        const std::function<void()>& CheckPoint) const {
    for (uint64_t Done = 0; Done < FSize;) {
        CheckPoint();
        const size_t Want = static_cast<size_t>(std::min<uint64_t>(Scratch.size(), FSize - Done));
        const ssize_t Read = ::pread(FHandle, Scratch.data(), Want, static_cast<off_t>(Done));
        // Zero means the file ends before FSize, or Scratch is empty; errno is not set then, so
        // EIO is reported.
        if (Read <= 0) {
            if (Read < 0 && errno == EINTR) {
                continue;
            }
            Fail(Read < 0 ? errno : EIO);
        }
        if (Output.Write(Scratch.data(), Read) != Read) {
            throw Exception("Stream write error");
        }
        Done += static_cast<uint64_t>(Read);
    }
}

void TSpoolFile::Clear() {
    // Truncated first, so that FSize keeps its value when this throws.
    if (::ftruncate(FHandle, 0) != 0) {
        Fail(errno);
    }
    FSize = 0;
}
