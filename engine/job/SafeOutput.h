// Where a run writes its repaired archive, so that an interrupted or failed
// run never costs an earlier file of the output's name, and a finished one
// survives a crash.
//
// Contract:
// - A regular file (or none yet) of the output's name is replaced whole: the
//   archive goes to a temporary file ".NAME.XXXXXX" beside the final target,
//   and Commit() flushes it to the disk, renames it over the target and
//   flushes the folder. Until then the target is untouched; the destructor
//   of an output that was not committed removes the temporary file.
// - The file replaced keeps who may read and change it: the new file takes
//   its mode (without the set-ID bits) and, when run as root, its owner and
//   group. A new file gets 0666 less the umask.
// - Through a symbolic link it is the link's target that is replaced, the
//   link stays. Links are followed only the way open() follows them, and a
//   link anywhere along the path that fs.protected_symlinks would refuse to
//   follow (in a sticky folder that others can write to, owned by neither
//   this user nor the folder's owner) is refused, whether or not the system
//   enforces that rule.
// - Anything else that already exists (/dev/null, a pipe), and standard
//   output, is written to directly: renaming over it would put a regular file
//   in place of the device.
// - Before every write and between the chunks of a long copy it calls
//   CheckPoint, which may raise to end the run (a cancel request); the copy
//   is split so that such a request is honoured promptly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "job/RepairStep.h"
#include "platform/Classes.h"

// Where a named output goes, resolved once: the file renamed over (or the
// name written directly) and the file that stands there now, if any.
struct TOutputTarget {
    std::string Path;
    bool Direct = false;
    bool Exists = false;
    uint64_t Device = 0;  // with Exists, the file's identity
    uint64_t Inode = 0;
    uint32_t Mode = 0;  // with Exists, its type and mode, and who owns it
    uint32_t Owner = 0;
    uint32_t Group = 0;
};
// Follows OutputPath's links as the contract above says, and decides between
// replacing and writing directly. Raises "Cannot create file OutputPath:
// reason" for a folder and for a link it may not follow. The report of a
// run goes the same way.
TOutputTarget ResolveOutput(const std::string& OutputPath);

// Told of each temporary file once it is made and once its name is gone
// (renamed over the target, or removed), so that the handler of a signal
// that ends the process at once can remove what would be left behind.
// Called on the run's thread; set before any run starts.
struct TTemporaryFileHook {
    void (*Made)(const char* Path) = nullptr;
    void (*Gone)(const char* Path) = nullptr;
};
void SetTemporaryFileHook(TTemporaryFileHook Hook);

class TSafeOutput : public TStream {
  public:
    // Called with Copying, Writing and Flushed.
    using TCheckPoint = std::function<void(TRepairStep)>;
    // Bytes copied per chunk of a long copy: large enough that the extra
    // system calls cost nothing measurable, small enough to stop promptly.
    static constexpr int64_t CopyChunk = int64_t{8} << 20;

    // Writes to the target that ResolveOutput(OutputPath) gave. Raises
    // "Cannot create file OutputPath: reason".
    TSafeOutput(const std::string& OutputPath, const TOutputTarget& Target, TCheckPoint CheckPoint);
    struct TStandardOutput {};
    TSafeOutput(TStandardOutput, TCheckPoint CheckPoint);
    ~TSafeOutput() override;

    int64_t Position() const override { return FStream->Position(); }
    int64_t Size() const override { return FStream->Size(); }
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count) override;
    // Only the temporary file can be cut back, not a target written directly.
    bool CanSetSize() const override;
    void SetSize(int64_t NewSize) override;

    // Makes the archive the output: flushed and renamed, or closed when it
    // is written directly. Raises, naming the output, when that fails.
    void Commit();

  private:
    std::string FOutputPath;  // the name the user gave, for messages
    std::string FTargetPath;  // the file renamed over
    std::string FTempPath;    // empty when written directly or committed
    TCheckPoint FCheckPoint;
    std::unique_ptr<TFileStream> FStream;
};
