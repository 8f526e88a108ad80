#include "job/SafeOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "job/JoinedStream.h"
#include "job/LinkWalk.h"
#include "job/MappedFileStream.h"

namespace {

// The kernel, which applies its own protection, has to agree that the name
// leads to the file found.
void CheckKernelAgrees(const std::string& OutputPath, bool Exists, const struct stat& Found) {
    const int Followed = ::open(OutputPath.c_str(), O_PATH | O_CLOEXEC);
    if (Followed < 0 && (errno != ENOENT || Exists)) {
        throw CannotCreateError(OutputPath, errno);
    }
    if (Followed >= 0) {
        struct stat Opened {};
        const bool Same = ::fstat(Followed, &Opened) == 0 && Exists &&
                          Opened.st_dev == Found.st_dev && Opened.st_ino == Found.st_ino;
        ::close(Followed);
        if (!Same) {
            throw Exception(
                CannotCreateMessage(OutputPath, "its symbolic link changed while it was read"),
                OutputPath);
        }
    }
}

// Where a file not there yet is created: in the folder that OutputPath's
// links lead to, under OutputPath's own name, so that a last link that leads
// nowhere is replaced itself, as before, and nothing is created at a place
// that only the link names.
std::string NewFilePath(const std::string& OutputPath) {
    const std::string Name = ExtractFileName(OutputPath);
    if (Name.empty() || Name == "." || Name == "..") {
        return OutputPath;
    }
    bool ThroughLink = false;
    const std::string Folder = FollowEveryLink(ExtractFileDir(OutputPath), OutputPath, ThroughLink);
    return ThroughLink ? Folder + "/" + Name : OutputPath;
}

}  // namespace

TOutputTarget ResolveOutput(const std::string& OutputPath) {
    bool ThroughLink = false;
    const std::string Path = FollowEveryLink(OutputPath, OutputPath, ThroughLink);
    struct stat Found {};
    const bool Exists = ::stat(Path.c_str(), &Found) == 0;
    if (ThroughLink) {
        CheckKernelAgrees(OutputPath, Exists, Found);
    }
    TOutputTarget Target;
    if (Exists) {
        if (S_ISDIR(Found.st_mode)) {
            throw CannotCreateError(OutputPath, EISDIR);
        }
        Target.Exists = true;
        Target.Device = Found.st_dev;
        Target.Inode = Found.st_ino;
        Target.Mode = Found.st_mode;
        Target.Owner = Found.st_uid;
        Target.Group = Found.st_gid;
    }
    Target.Direct = Exists && !S_ISREG(Found.st_mode);
    Target.Path = !Exists ? NewFilePath(OutputPath) : Target.Direct ? OutputPath : Path;
    return Target;
}

namespace {

int OpenDirect(const std::string& OutputPath) {
    const int Handle = ::open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Handle < 0) {
        throw CannotCreateError(OutputPath, errno);
    }
    return Handle;
}

// The process's file mode mask, read once before main: umask() can only be
// read by setting it, and doing that during a run would race with the files
// that other threads' runs (several archives at once) create.
const mode_t ProcessUmask = [] {
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    return Mask;
}();

// A file in the target's folder, so that the final rename stays on one file
// system. It stands in for the file it replaces: who may read or change that
// file must not change, so it takes its mode and, for root, who can do so,
// its owner and group. The set-ID bits stay behind: new content under them
// would be a new program that runs with another's rights. A new file gets
// the mode that creating the output directly would give it. Where the file
// system refuses an owner or a mode, the file keeps mkostemp's 0600, which
// is never wider.
int CreateTemporary(const std::string& OutputPath, const TOutputTarget& Target,
                    std::string& TempPath) {
    std::string Template =
        ExtractFileDir(Target.Path) + "/." + ExtractFileName(Target.Path) + ".XXXXXX";
    const int Handle = ::mkostemp(Template.data(), O_CLOEXEC);
    if (Handle < 0) {
        throw CannotCreateError(OutputPath, errno);
    }
    TempPath = Template;
    if (!Target.Exists) {
        ::fchmod(Handle, 0666 & ~ProcessUmask);
        return Handle;
    }
    if (::geteuid() == 0 && ::fchown(Handle, Target.Owner, Target.Group) != 0) {
        return Handle;
    }
    ::fchmod(Handle, Target.Mode & 0777);
    return Handle;
}

// Makes a rename in Folder durable. File systems that cannot flush a folder
// say EINVAL; there is nothing more to do on them.
void FlushFolder(const std::string& OutputPath, const std::string& Folder) {
    const int Handle = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Handle < 0) {
        return;  // the rename is done; a folder we may not read cannot be flushed by us
    }
    const int Result = ::fsync(Handle);
    const int Reason = errno;
    ::close(Handle);
    if (Result != 0 && Reason != EINVAL && Reason != EROFS) {
        throw CannotWriteError(OutputPath, Reason);
    }
}

TTemporaryFileHook TemporaryFileHook;

void TellTemporary(void (*Tell)(const char*), const std::string& Path) {
    if (Tell != nullptr && !Path.empty()) {
        Tell(Path.c_str());
    }
}

}  // namespace

void SetTemporaryFileHook(TTemporaryFileHook Hook) {
    TemporaryFileHook = Hook;
}

TSafeOutput::TSafeOutput(const std::string& OutputPath, const TOutputTarget& Target,
                         TCheckPoint CheckPoint)
    : FOutputPath(OutputPath), FCheckPoint(std::move(CheckPoint)) {
    FTargetPath = Target.Path;
    const int Handle =
        Target.Direct ? OpenDirect(OutputPath) : CreateTemporary(OutputPath, Target, FTempPath);
    TellTemporary(TemporaryFileHook.Made, FTempPath);
    FStream = std::make_unique<TFileStream>(Handle, OutputPath);
}

TSafeOutput::TSafeOutput(TStandardOutput, TCheckPoint CheckPoint)
    : FOutputPath("standard output"), FCheckPoint(std::move(CheckPoint)) {
    const int Handle = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (Handle < 0) {
        throw CannotCreateError(FOutputPath, errno);
    }
    FStream = std::make_unique<TFileStream>(Handle, FOutputPath);
}

TSafeOutput::~TSafeOutput() {
    if (!FTempPath.empty()) {
        FStream.reset();
        ::unlink(FTempPath.c_str());
        TellTemporary(TemporaryFileHook.Gone, FTempPath);
    }
}

int64_t TSafeOutput::Write(const void* Buffer, int64_t Count) {
    FCheckPoint(TRepairStep::Writing);
    return FStream->Write(Buffer, Count);
}

int64_t TSafeOutput::CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count) {
    int64_t Done = 0;
    while (Done < Count) {
        FCheckPoint(TRepairStep::Copying);
        const int64_t Chunk = std::min(CopyChunk, Count - Done);
        const int64_t ChunkStart = FStream->Position();
        try {
            Done += FStream->CopyFrom(Source, Offset + Done, Chunk);
        } catch (const Exception&) {
            // A write from mapped pages that cannot be read fails with EFAULT
            // and a copy in the kernel with EIO, both as the output's fault.
            // Reading the pages here lets the mapping record the loss, so that
            // the message names the input instead.
            if (const auto* Mapped = dynamic_cast<const TMappedFileStream*>(&Source)) {
                Mapped->TouchPages(Offset + Done, Chunk);
            } else if (const auto* Joined = dynamic_cast<const TJoinedStream*>(&Source)) {
                Joined->TouchPages(Offset + Done, Chunk);
            }
            throw;
        }
        // Starts writing the chunk to the disk now, so that the flush in
        // Commit() has little left to wait for. Only a hint: errors show there.
        if (!FTempPath.empty()) {
            ::sync_file_range(FStream->Handle(), ChunkStart, FStream->Position() - ChunkStart,
                              SYNC_FILE_RANGE_WRITE);
        }
    }
    return Done;
}

bool TSafeOutput::CanSetSize() const {
    return !FTempPath.empty() && FStream->CanSetSize();
}

void TSafeOutput::SetSize(int64_t NewSize) {
    if (!CanSetSize()) {
        TStream::SetSize(NewSize);
    }
    FStream->SetSize(NewSize);
}

void TSafeOutput::Commit() {
    if (FTempPath.empty()) {
        FStream->Close();
        return;
    }
    if (::fsync(FStream->Handle()) != 0) {
        throw CannotWriteError(FOutputPath, errno);
    }
    FStream->Close();
    FCheckPoint(TRepairStep::Flushed);
    if (::rename(FTempPath.c_str(), FTargetPath.c_str()) != 0) {
        throw CannotCreateError(FOutputPath, errno);
    }
    TellTemporary(TemporaryFileHook.Gone, FTempPath);
    FTempPath.clear();
    FlushFolder(FOutputPath, ExtractFileDir(FTargetPath));
}
