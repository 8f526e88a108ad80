// The object layer the engine and its front ends stand on: a base object,
// components with owner-managed lifetime and byte streams.
//
// Contract:
// - Objects are non-copyable; a component is freed by its owner.
// - Every stream failure is an Exception (SysUtils.h) whose message names the
//   file and the reason, with two kept in their traditional wording: "Stream
//   read error" (a file that ended before the bytes asked for) and "Out of
//   memory while expanding memory stream".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/SysUtils.h"

class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// A component is freed by its owner when the owner itself is freed, unless it
// was freed before; freeing it earlier takes it off its owner's list.
class TComponent : public TObject {
  public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;

    TComponent* Owner() const { return FOwner; }

  private:
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;  // owned; freed in reverse order of creation
};

class TCustomMemoryStream;

// Where a run of a memory stream's bytes can be copied from without memory:
// Count bytes of the open file Handle from Offset on; Handle is -1 when they
// must come from memory.
struct TSourcePiece {
    int Handle = -1;
    int64_t Offset = 0;
    int64_t Count = 0;
};

// A byte stream with a position. Only what the engine and the file job use.
class TStream : public TObject {
  public:
    // Bytes from the stream's start to its current position.
    virtual int64_t Position() const = 0;
    // Bytes in the stream.
    virtual int64_t Size() const = 0;
    // Stores Count bytes at the current position and moves on past them.
    // Returns the number stored; a stream that cannot store them all raises.
    virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
    // Stores the Count bytes of Source that begin at Offset, as Write does.
    // A stream may take them from Source's file instead of its memory.
    virtual int64_t CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count);
    // Whether SetSize can cut the stream back: a regular file can, a pipe or
    // a device cannot.
    virtual bool CanSetSize() const { return false; }
    // Cuts the stream back to NewSize bytes (not more than it holds) and
    // moves the position there. Raises where the stream cannot.
    virtual void SetSize(int64_t NewSize);
};

// A stream whose whole content is one contiguous block in memory.
class TCustomMemoryStream : public TStream {
  public:
    const uint8_t* Memory() const { return FMemory; }
    int64_t Position() const override { return FPosition; }
    int64_t Size() const override { return FSize; }
    // An open file that holds the same bytes at the same offsets, for
    // copies that bypass memory; -1 when there is none.
    virtual int SourceHandle() const { return -1; }
    // The first piece of the Count bytes at Offset: one open file holds all
    // of them at the same offsets, unless the stream joins several files.
    virtual TSourcePiece SourceAt(int64_t Offset, int64_t Count) const {
        return {SourceHandle(), Offset, Count};
    }
    // Whether any byte of [Begin, End) stands in for bytes that could not be
    // read (a volume of a split archive that is missing or cut short).
    virtual bool Missing(int64_t /*Begin*/, int64_t /*End*/) const { return false; }
    // Where the byte that a ZIP record places at Offset on disk Disk lies in
    // this stream; nothing when that disk is not here. One file is one disk,
    // whatever number a record gives it.
    virtual std::optional<uint64_t> PlaceOnDisk(uint32_t /*Disk*/, uint64_t Offset) const {
        return Offset;
    }
    // The bytes [Offset, Offset + Count) are not needed for now: a stream
    // whose memory is a file's pages may let go of them, and reading them
    // again brings them back. Memory of the stream's own stays.
    virtual void ReleasePages(int64_t /*Offset*/, int64_t /*Count*/) const {}

  protected:
    void SetPointer(const uint8_t* Memory, int64_t Size) {
        FMemory = Memory;
        FSize = Size;
    }
    int64_t FPosition = 0;

  private:
    const uint8_t* FMemory = nullptr;
    int64_t FSize = 0;
};

class TFileStream;

// A growable memory stream that can be loaded from a file.
class TMemoryStream : public TCustomMemoryStream {
  public:
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Replaces the content with the whole of a file open for reading, from
    // its start. Raises "Out of memory while expanding memory stream" or
    // "Stream read error".
    void LoadFromStream(TFileStream& File);
    void Clear();

  private:
    void Resize(int64_t NewSize);
    std::vector<uint8_t> FData;
};

// A file opened for reading, or created (replacing any file of that name) for
// writing. Nothing locks it: other processes may open it meanwhile.
class TFileStream : public TStream {
  public:
    enum class TMode { OpenRead, Create };
    TFileStream(const std::string& FileName, TMode Mode);
    // Takes over an already open descriptor (a temporary file, say); FileName
    // is the name that messages give.
    TFileStream(int Handle, std::string FileName);
    ~TFileStream() override;

    int64_t Position() const override { return FPosition; }
    int64_t Size() const override;
    int64_t Write(const void* Buffer, int64_t Count) override;
    // Copies file to file inside the kernel when Source has a file and the
    // system allows it, else writes from Source's memory.
    int64_t CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count) override;
    bool CanSetSize() const override;
    void SetSize(int64_t NewSize) override;
    // Reads exactly Count bytes or raises "Stream read error".
    void ReadBuffer(void* Buffer, int64_t Count);
    // Closes the file and reports a failure of the close itself, which is
    // where some file systems tell of a write that could not be stored.
    void Close();

    int Handle() const { return FHandle; }
    const std::string& FileName() const { return FFileName; }

  private:
    int FHandle = -1;
    std::string FFileName;
    int64_t FPosition = 0;
    bool FCopyInKernel = true;  // cleared when the system cannot copy between these files
};
