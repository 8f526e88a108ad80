#include "job/SafeOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "job/MappedFileStream.h"

namespace {

// The rule of fs.protected_symlinks: in a sticky folder that others can
// write to (/tmp), a link is followed only for its owner or when it belongs
// to the folder's owner. Otherwise another user could point a name that a run of
// root is about to write at any file of root's.
void CheckLinkMayBeFollowed(const std::string& OutputPath, const std::string& LinkPath,
                            const struct stat& Link) {
    struct stat Folder {};
    if (::stat(ExtractFileDir(LinkPath).c_str(), &Folder) != 0) {
        return;  // the open that follows reports it
    }
    const bool Shared = (Folder.st_mode & S_ISVTX) != 0 && (Folder.st_mode & S_IWOTH) != 0;
    if (Shared && Link.st_uid != ::geteuid() && Link.st_uid != Folder.st_uid) {
        throw Exception(CannotCreateMessage(
            OutputPath,
            "it is a symbolic link in a sticky folder that others can write to, "
            "owned by neither you nor the folder's owner"));
    }
}

// Follows the chain of links that OutputPath may name, one link at a time,
// each checked as above. Returns the path it leads to; ThroughLink tells
// whether it passed a link.
std::string FollowLinks(const std::string& OutputPath, bool& ThroughLink) {
    std::string Path = OutputPath;
    ThroughLink = false;
    for (int Hops = 0;; ++Hops) {
        struct stat Link {};
        if (::lstat(Path.c_str(), &Link) != 0 || !S_ISLNK(Link.st_mode)) {
            return Path;
        }
        if (Hops == 40) {  // the kernel's own limit on the links of one lookup
            throw Exception(CannotCreateMessage(OutputPath, SystemReason(ELOOP)));
        }
        CheckLinkMayBeFollowed(OutputPath, Path, Link);
        std::string Target(static_cast<size_t>(Link.st_size > 0 ? Link.st_size : 4096) + 1, '\0');
        const ssize_t Length = ::readlink(Path.c_str(), Target.data(), Target.size());
        if (Length < 0 || static_cast<size_t>(Length) >= Target.size()) {
            throw Exception(
                CannotCreateMessage(OutputPath, SystemReason(Length < 0 ? errno : ENAMETOOLONG)));
        }
        Target.resize(static_cast<size_t>(Length));
        Path = Target.starts_with('/') ? Target : ExtractFileDir(Path) + "/" + Target;
        ThroughLink = true;
    }
}

// The kernel, which applies its own protection, has to agree that the name
// leads to the file found.
void CheckKernelAgrees(const std::string& OutputPath, bool Exists, const struct stat& Found) {
    const int Followed = ::open(OutputPath.c_str(), O_PATH | O_CLOEXEC);
    if (Followed < 0 && (errno != ENOENT || Exists)) {
        throw Exception(CannotCreateMessage(OutputPath, SystemReason(errno)));
    }
    if (Followed >= 0) {
        struct stat Opened {};
        const bool Same = ::fstat(Followed, &Opened) == 0 && Exists &&
                          Opened.st_dev == Found.st_dev && Opened.st_ino == Found.st_ino;
        ::close(Followed);
        if (!Same) {
            throw Exception(
                CannotCreateMessage(OutputPath, "its symbolic link changed while it was read"));
        }
    }
}

}  // namespace

TOutputTarget ResolveOutput(const std::string& OutputPath) {
    bool ThroughLink = false;
    const std::string Path = FollowLinks(OutputPath, ThroughLink);
    struct stat Found {};
    const bool Exists = ::stat(Path.c_str(), &Found) == 0;
    if (ThroughLink) {
        CheckKernelAgrees(OutputPath, Exists, Found);
    }
    TOutputTarget Target;
    if (Exists) {
        if (S_ISDIR(Found.st_mode)) {
            throw Exception(CannotCreateMessage(OutputPath, SystemReason(EISDIR)));
        }
        Target.Exists = true;
        Target.Device = Found.st_dev;
        Target.Inode = Found.st_ino;
    }
    Target.Direct = Exists && !S_ISREG(Found.st_mode);
    // A link that leads nowhere is replaced itself, as before: nothing is
    // created at a place that only the link names.
    Target.Path = Exists && !Target.Direct ? Path : OutputPath;
    return Target;
}

namespace {

int OpenDirect(const std::string& OutputPath) {
    const int Handle = ::open(OutputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (Handle < 0) {
        throw Exception(CannotCreateMessage(OutputPath, SystemReason(errno)));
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
// system, with the mode that creating the output directly would give it.
int CreateTemporary(const std::string& OutputPath, const std::string& TargetPath,
                    std::string& TempPath) {
    std::string Template =
        ExtractFileDir(TargetPath) + "/." + ExtractFileName(TargetPath) + ".XXXXXX";
    const int Handle = ::mkostemp(Template.data(), O_CLOEXEC);
    if (Handle < 0) {
        throw Exception(CannotCreateMessage(OutputPath, SystemReason(errno)));
    }
    TempPath = Template;
    ::fchmod(Handle, 0666 & ~ProcessUmask);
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
        throw Exception("Cannot write to file " + OutputPath + ": " + SystemReason(Reason));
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
    const int Handle = Target.Direct ? OpenDirect(OutputPath)
                                     : CreateTemporary(OutputPath, FTargetPath, FTempPath);
    TellTemporary(TemporaryFileHook.Made, FTempPath);
    FStream = std::make_unique<TFileStream>(Handle, OutputPath);
}

TSafeOutput::TSafeOutput(TStandardOutput, TCheckPoint CheckPoint)
    : FOutputPath("standard output"), FCheckPoint(std::move(CheckPoint)) {
    const int Handle = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (Handle < 0) {
        throw Exception(CannotCreateMessage(FOutputPath, SystemReason(errno)));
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

void TSafeOutput::Commit() {
    if (FTempPath.empty()) {
        FStream->Close();
        return;
    }
    if (::fsync(FStream->Handle()) != 0) {
        throw Exception("Cannot write to file " + FOutputPath + ": " + SystemReason(errno));
    }
    FStream->Close();
    FCheckPoint(TRepairStep::Flushed);
    if (::rename(FTempPath.c_str(), FTargetPath.c_str()) != 0) {
        throw Exception(CannotCreateMessage(FOutputPath, SystemReason(errno)));
    }
    TellTemporary(TemporaryFileHook.Gone, FTempPath);
    FTempPath.clear();
    FlushFolder(FOutputPath, ExtractFileDir(FTargetPath));
}
