// The input of a run as one contiguous, read-only block of memory.
//
// Contract:
// - A regular file is mapped (or read) by TMappedFileStream; Intact() and
//   CheckIntact() tell whether the mapping still holds the file's bytes.
// - Anything else (standard input, a pipe, a FIFO, a character device) has
//   no size to map: it is read to its end, into memory while it is small and
//   then into an unlinked temporary file in $TMPDIR (or /var/tmp) that is
//   mapped, so that an input larger than memory still works. Its bytes
//   cannot change afterwards.
// - A split archive's volumes are joined into one block (TJoinedStream).
// - Raises, naming the input, when it cannot be opened or read. While it
//   waits for bytes it calls CheckCancel, which may raise to end the run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "job/JoinedStream.h"
#include "job/MappedFileStream.h"
#include "platform/Classes.h"

class TInputFile {
  public:
    // Bytes held in memory before a piped input goes to a temporary file.
    static constexpr int64_t InMemoryLimit = int64_t{64} << 20;

    // Reads the standard input when StandardInput is set; Path is then the
    // name that messages give.
    TInputFile(const std::string& Path, bool StandardInput,
               const std::function<void()>& CheckCancel);
    // The volumes of a split archive, joined (JoinedStream.h).
    explicit TInputFile(const TVolumeSet& Set);
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    const TCustomMemoryStream& Stream() const;
    int64_t Size() const { return Stream().Size(); }
    bool Intact(bool CheckSize = true) const;
    void CheckIntact() const;

  private:
    void Spool(int Handle, const std::function<void()>& CheckCancel);

    std::string FPath;
    std::unique_ptr<TMappedFileStream> FMapped;
    std::unique_ptr<TJoinedStream> FJoined;
    TMemoryStream FMemory;
};

// Which file the input is, to tell it apart from the output.
struct TFileIdentity {
    uint64_t Device = 0;
    uint64_t Inode = 0;
};
// The identity of the file named Path, or of standard input. Raises "Cannot
// open file Path: reason" when Path cannot be examined or is a folder, as
// opening it would.
TFileIdentity IdentifyInput(const std::string& Path, bool StandardInput);
