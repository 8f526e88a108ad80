// A whole regular file as one contiguous, read-only block of memory: mapped
// when the system allows it, read into memory otherwise (a system that
// refuses the mapping). The size read is the one fstat() gives, so a pipe or
// FIFO reads as empty here; a run reads those through TInputFile, which
// spools them first.
//
// A mapped file that shrinks while it is in use, or whose pages cannot be
// read (an I/O error), would kill the process with SIGBUS on the next read
// of the lost bytes. While a stream is mapped, a SIGBUS handler turns such a
// fault into zero bytes from there to the mapping's end and marks the stream;
// Intact() then tells the owner, which ends the run with an Exception at a
// safe point instead of trusting what it read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Classes.h"

class TMappedFileStream : public TCustomMemoryStream {
  public:
    enum class TMode { MapOrRead, Read };
    // Raises "Cannot open file %s", "Out of memory while expanding memory
    // stream" or "Stream read error", as TFileStream and
    // TMemoryStream::LoadFromStream do, and refuses to read a file larger than the machine's
    // memory.
    explicit TMappedFileStream(const std::string& FileName, TMode Mode = TMode::MapOrRead);
    // The same for a file already open for reading, which the stream takes
    // over; FileName is the name that messages give.
    TMappedFileStream(int Handle, const std::string& FileName);
    // Maps the file open as Handle at Place, a page boundary inside address
    // space the caller has reserved, and never reads it: IsMapped() says
    // whether the mapping was made. When it goes, the pages at Place are
    // left reserved (inaccessible), not handed back.
    TMappedFileStream(int Handle, const std::string& FileName, uint8_t* Place);
    ~TMappedFileStream() override;

    // The content cannot be changed.
    int64_t Write(const void* Buffer, int64_t Count) override;
    // The file itself while it is mapped: the bytes that a copy takes from it
    // are those that the mapping shows.
    int SourceHandle() const override;
    // While mapped, the whole pages inside the range leave the process's
    // resident set; the file's pages stay in the page cache, so a later read
    // of them costs a minor fault and sees the file's bytes.
    void ReleasePages(int64_t Offset, int64_t Count) const override;

    bool IsMapped() const { return FMapping != nullptr; }
    const std::string& FileName() const { return FFile.FileName(); }

    // False when reading the mapped file failed or it is now shorter than
    // when it was mapped. Cheap enough to call per entry with CheckSize off.
    bool Intact(bool CheckSize = true) const;
    // Raises, naming the file, unless Intact().
    void CheckIntact() const;
    // Reads one byte of every page of the range, so that a page that cannot
    // be read is found and recorded now; Intact() then says so.
    void TouchPages(int64_t Offset, int64_t Count) const;

    // Makes [Place, Place + Length) reserved address space again.
    static void Reserve(void* Place, size_t Length);

  private:
    void Load(TMode Mode);

    TFileStream FFile;
    void* FMapping = nullptr;
    size_t FMappingLength = 0;
    bool FInPlace = false;
    int FFaultSlot = -1;
    TMemoryStream FData;  // the content when it was read, not mapped
};
