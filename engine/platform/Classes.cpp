/*
 * Ties component lifetimes to their owners and moves bytes through memory and file streams on
 * POSIX descriptors. A memory stream keeps its bytes in a vector and republishes the block's
 * address and length whenever it is resized, since growth can move the block. A file stream keeps
 * its own count of the position beside the kernel's offset, so writing, reading, copying and
 * cutting back advance both together. Copies go through the kernel while that works and otherwise
 * fall back to Write from the source's memory.
 */
#include "platform/Classes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

// ---------------------------------------------------------------- TComponent

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner != nullptr) {
        FOwner->FComponents.push_back(this);
    }
}

TComponent::~TComponent() {
    // Each child's destructor erases the child from this list, so the loop ends, and no iterator
    // is held across the delete. With children A and then B, B is freed first.
    while (!FComponents.empty()) {
        delete FComponents.back();  // its destructor takes it off the list
    }
    if (FOwner != nullptr) {
        auto& Siblings = FOwner->FComponents;
        Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), this), Siblings.end());
    }
}

// ------------------------------------------------------------------- TStream

int64_t TStream::CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count) {
    return Write(Source.Memory() + Offset, Count);
}

void TStream::SetSize(int64_t) {
    throw Exception("Stream cannot be cut back");
}

// ------------------------------------------------------------- TMemoryStream

void TMemoryStream::Resize(int64_t NewSize) {
    ExpandMemory([&] { FData.resize(static_cast<size_t>(NewSize)); });
    SetPointer(FData.data(), NewSize);
}

// Overwrites from the current position and grows only when the end passes the size. With size 10,
// position 10 and Count 5, the stream becomes 15 bytes long.
int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) {
        return 0;
    }
    const int64_t End = FPosition + Count;
    if (End > Size()) {
        // At least doubling the capacity keeps many small writes from copying the block each time:
        // a full 100-byte block that needs 110 reserves 200.
        if (End > static_cast<int64_t>(FData.capacity())) {
            ExpandMemory([&] {
                FData.reserve(std::max<size_t>(static_cast<size_t>(End), FData.capacity() * 2));
            });
        }
        // Must come before the copy: it makes the new bytes part of the vector and publishes the
        // block that reserve may have moved.
        Resize(End);
    }
    std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition = End;
    return Count;
}

void TMemoryStream::Clear() {
    FData.clear();
    // Clearing a vector keeps its capacity; this asks for the memory back as well.
    FData.shrink_to_fit();
    SetPointer(nullptr, 0);
    FPosition = 0;
}

void TMemoryStream::LoadFromStream(TFileStream& File) {
    const int64_t FileSize = File.Size();
    // Dropping the old content first avoids holding or copying it while room for the file is made.
    Clear();
    Resize(FileSize);
    File.ReadBuffer(FData.data(), FileSize);
    FPosition = 0;
}

// --------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::string& FileName, TMode Mode) : FFileName(FileName) {
    if (Mode == TMode::OpenRead) {
        FHandle = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat Info {};
        // Opening a directory read-only succeeds, so it has to be recognised here rather than at
        // the first read.
        if (FHandle >= 0 && ::fstat(FHandle, &Info) == 0 && S_ISDIR(Info.st_mode)) {
            ::close(FHandle);
            FHandle = -1;
            // Set after close, which may itself change errno.
            errno = EISDIR;
        }
        if (FHandle < 0) {
            throw CannotOpenError(FileName, errno);
        }
    } else {
        FHandle = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (FHandle < 0) {
            throw CannotCreateError(FileName, errno);
        }
    }
}

TFileStream::TFileStream(int Handle, std::string FileName)
    : FHandle(Handle), FFileName(std::move(FileName)) {}

TFileStream::~TFileStream() {
    if (FHandle >= 0) {
        ::close(FHandle);
    }
}

void TFileStream::Close() {
    if (FHandle < 0) {
        return;
    }
    const int Result = ::close(FHandle);
    // Cleared before the result is checked, so that neither the destructor nor a second Close
    // closes the descriptor number again, even when this call raises.
    FHandle = -1;
    if (Result != 0) {
        throw CannotWriteError(FFileName, errno);
    }
}

int64_t TFileStream::Size() const {
    struct stat Info {};
    if (::fstat(FHandle, &Info) != 0) {
        throw CannotReadError(FFileName, errno);
    }
    return Info.st_size;
}

bool TFileStream::CanSetSize() const {
    struct stat Info {};
    return FHandle >= 0 && ::fstat(FHandle, &Info) == 0 && S_ISREG(Info.st_mode);
}

void TFileStream::SetSize(int64_t NewSize) {
    // ftruncate leaves the file offset where it was. After cutting 1000 bytes to 600, a write
    // without the seek would land at 1000 and leave a 400-byte gap of zeros.
    if (::ftruncate(FHandle, NewSize) != 0 || ::lseek(FHandle, NewSize, SEEK_SET) != NewSize) {
        throw CannotWriteError(FFileName, errno);
    }
    FPosition = NewSize;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
    const auto* Bytes = static_cast<const uint8_t*>(Buffer);
    int64_t Done = 0;
    // write() may store less than asked (a signal, a pipe); go on until all is
    // stored, and raise when the system stores nothing (a full disk, say).
    while (Done < Count) {
        const ssize_t Stored = ::write(FHandle, Bytes + Done, static_cast<size_t>(Count - Done));
        if (Stored < 0 && errno == EINTR) {
            continue;
        }
        if (Stored <= 0) {
            // A write that stores nothing without failing sets no errno, so a full disk is
            // reported.
            const int Reason = Stored < 0 ? errno : ENOSPC;
            throw CannotWriteError(FFileName, Reason);
        }
        Done += Stored;
        // Advanced per partial write, so the position still counts what was stored if a later
        // round raises.
        FPosition += Stored;
    }
    return Done;
}

int64_t TFileStream::CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count) {
    int64_t Done = 0;
    // Piece by piece, each from the file that holds it (a joined input has
    // one per volume); a piece without a file is written from memory.
    while (Done < Count) {
        // Asked again each round for what is left, because a piece may end before the range does.
        const TSourcePiece Piece = FCopyInKernel ? Source.SourceAt(Offset + Done, Count - Done)
                                                 : TSourcePiece{-1, 0, Count - Done};
        // At least one byte keeps the loop moving, and no more than the remainder keeps it inside
        // the range.
        const int64_t PieceCount = std::clamp<int64_t>(Piece.Count, 1, Count - Done);
        if (Piece.Handle < 0) {
            Done += Write(Source.Memory() + Offset + Done, PieceCount);
            continue;
        }
        // Passing the offset by pointer leaves the source descriptor's own file offset untouched.
        loff_t From = Piece.Offset;
        // The output's own file offset is used and moved, so it stays equal
        // to FPosition.
        const ssize_t Copied = ::copy_file_range(Piece.Handle, &From, FHandle, nullptr,
                                                 static_cast<size_t>(PieceCount), 0);
        if (Copied < 0 && errno == EINTR) {
            continue;
        }
        if (Copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                           errno == EOPNOTSUPP || errno == EBADF || errno == EPERM)) {
            // Not between these two files (other file systems, a pipe, a
            // kernel without it): the rest goes through memory.
            FCopyInKernel = false;
            // Done has not moved, so the same bytes are retried from memory, and later copies on
            // this stream skip the kernel attempt.
            continue;
        }
        if (Copied < 0) {
            throw CannotWriteError(FFileName, errno);
        }
        if (Copied == 0) {
            throw Exception("Stream read error");  // the source file ended before its bytes did
        }
        Done += Copied;
        FPosition += Copied;
    }
    return Done;
}

void TFileStream::ReadBuffer(void* Buffer, int64_t Count) {
    auto* Bytes = static_cast<uint8_t*>(Buffer);
    int64_t Done = 0;
    while (Done < Count) {
        const ssize_t Got = ::read(FHandle, Bytes + Done, static_cast<size_t>(Count - Done));
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended early; it raises just as a failed read does.
        if (Got <= 0) {
            throw Exception("Stream read error");
        }
        Done += Got;
        FPosition += Got;
    }
}
