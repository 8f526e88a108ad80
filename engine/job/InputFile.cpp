#include "job/InputFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace {

// How long a wait for a FIFO's writer goes without a look at the cancel
// flag: short enough that closing the window feels immediate.
constexpr int PollMilliseconds = 100;

// Closes a descriptor unless it was handed on.
class THandle {
  public:
    explicit THandle(int Handle) : FHandle(Handle) {}
    ~THandle() {
        if (FHandle >= 0) {
            ::close(FHandle);
        }
    }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    int Get() const { return FHandle; }
    int Release() { return std::exchange(FHandle, -1); }

  private:
    int FHandle;
};

// A folder cannot be repaired; the message is the one opening it would give.
void RefuseFolder(int StatResult, const struct stat& Info, const std::string& Path) {
    if (StatResult != 0) {
        throw CannotOpenError(Path, errno);
    }
    if (S_ISDIR(Info.st_mode)) {
        throw CannotOpenError(Path, EISDIR);
    }
}

// Stores all of Count bytes in the spool file. Its failure is one of reading
// the input, told with the file that could not hold it and the system's reason.
void WriteSpool(int Spool, const uint8_t* Bytes, int64_t Count, const std::string& InputPath,
                const std::string& Folder) {
    while (Count > 0) {
        const ssize_t Stored = ::write(Spool, Bytes, static_cast<size_t>(Count));
        if (Stored < 0 && errno == EINTR) {
            continue;
        }
        if (Stored <= 0) {
            const int Reason = Stored < 0 ? errno : ENOSPC;
            throw Exception("Cannot read file " + InputPath + ": cannot write to the file in " +
                                Folder + " that holds it: " + SystemReason(Reason),
                            InputPath, Reason);
        }
        Bytes += Stored;
        Count -= Stored;
    }
}

// Opening a FIFO for reading waits for a writer, in a call that only a
// signal can end, which a window's thread never gets. The FIFO is opened
// without waiting instead, and the wait is a poll that looks at the cancel
// flag in between; then the descriptor blocks again, so that reads wait for
// data and a signal still ends them (EINTR). Linux reports no hang-up on a
// FIFO that has had no writer since it was opened.
void AwaitWriter(int Handle, const std::string& Path, const std::function<void()>& CheckCancel) {
    struct stat Info {};
    if (::fstat(Handle, &Info) == 0 && S_ISFIFO(Info.st_mode)) {
        for (;;) {
            CheckCancel();
            pollfd Wait{Handle, POLLIN, 0};
            const int Ready = ::poll(&Wait, 1, PollMilliseconds);
            if (Ready > 0) {
                break;
            }
            if (Ready < 0 && errno != EINTR) {
                throw CannotOpenError(Path, errno);
            }
        }
    }
    const int Flags = ::fcntl(Handle, F_GETFL);
    if (Flags < 0 || ::fcntl(Handle, F_SETFL, Flags & ~O_NONBLOCK) != 0) {
        throw CannotOpenError(Path, errno);
    }
}

}  // namespace

TFileIdentity IdentifyInput(const std::string& Path, bool StandardInput) {
    struct stat Info {};
    if (StandardInput) {
        ::fstat(STDIN_FILENO, &Info);  // `arcmend - -o x.zip < x.zip` is still refused
    } else {
        RefuseFolder(::stat(Path.c_str(), &Info), Info, Path);
    }
    return {static_cast<uint64_t>(Info.st_dev), static_cast<uint64_t>(Info.st_ino)};
}

TInputFile::TInputFile(const std::string& Path, bool StandardInput,
                       const std::function<void()>& CheckCancel)
    : FPath(Path) {
    int Opened = -1;
    for (;;) {
        Opened = StandardInput ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                               : ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (Opened >= 0) {
            break;
        }
        if (errno != EINTR) {
            throw CannotOpenError(Path, errno);
        }
        CheckCancel();
    }
    THandle Handle(Opened);
    if (!StandardInput) {
        AwaitWriter(Handle.Get(), Path, CheckCancel);
    }
    CheckCancel();
    struct stat Info {};
    RefuseFolder(::fstat(Handle.Get(), &Info), Info, Path);
    if (S_ISREG(Info.st_mode)) {
        FMapped = std::make_unique<TMappedFileStream>(Handle.Release(), Path);
        return;
    }
    Spool(Handle.Get(), CheckCancel);
}

TInputFile::TInputFile(const TVolumeSet& Set)
    : FPath(Set.Name), FJoined(std::make_unique<TJoinedStream>(Set)) {}

void TInputFile::Spool(int Handle, const std::function<void()>& CheckCancel) {
    std::vector<uint8_t> Buffer(size_t{1} << 20);
    std::optional<THandle> File;
    const std::string Folder = TemporaryFolder();
    for (;;) {
        CheckCancel();
        const ssize_t Got = ::read(Handle, Buffer.data(), Buffer.size());
        if (Got < 0 && errno == EINTR) {
            continue;
        }
        if (Got < 0) {
            throw CannotReadError(FPath, errno);
        }
        if (Got == 0) {
            break;
        }
        if (!File && FMemory.Size() + Got > InMemoryLimit) {
            File.emplace(CreateUnlinkedFile(Folder, "arcmend-input"));
            if (File->Get() < 0) {
                const int Reason = errno;
                throw Exception("Cannot read file " + FPath + ": cannot create a file in " +
                                    Folder + " to hold it: " + SystemReason(Reason),
                                FPath, Reason);
            }
            WriteSpool(File->Get(), FMemory.Memory(), FMemory.Size(), FPath, Folder);
            FMemory.Clear();
        }
        if (File) {
            WriteSpool(File->Get(), Buffer.data(), Got, FPath, Folder);
        } else {
            FMemory.Write(Buffer.data(), Got);
        }
    }
    if (File) {
        ::lseek(File->Get(), 0, SEEK_SET);  // a read instead of the mapping starts there
        FMapped = std::make_unique<TMappedFileStream>(File->Release(), FPath);
    }
}

const TCustomMemoryStream& TInputFile::Stream() const {
    if (FJoined) {
        return *FJoined;
    }
    if (FMapped) {
        return *FMapped;
    }
    return FMemory;
}

bool TInputFile::Intact(bool CheckSize) const {
    if (FJoined) {
        return FJoined->Intact(CheckSize);
    }
    return !FMapped || FMapped->Intact(CheckSize);
}

void TInputFile::CheckIntact() const {
    if (FJoined) {
        FJoined->CheckIntact();
    }
    if (FMapped) {
        FMapped->CheckIntact();
    }
}
