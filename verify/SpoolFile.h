// An unlinked temporary file that holds one entry's compressed output at a
// time, so that memory stays bounded whatever an entry's size: it is written
// once, read back once into the archive, and emptied for the next entry.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/Classes.h"

class TSpoolFile {
  public:
    // In $TMPDIR, or /var/tmp. Raises when it cannot be made.
    TSpoolFile();
    ~TSpoolFile();
    TSpoolFile(const TSpoolFile&) = delete;
    TSpoolFile& operator=(const TSpoolFile&) = delete;

    void Append(std::span<const uint8_t> Bytes);
    uint64_t Size() const { return FSize; }
    // Writes the whole content to Output through Scratch, calling CheckPoint
    // between the pieces.
    void CopyTo(TStream& Output, std::span<uint8_t> Scratch,
                const std::function<void()>& CheckPoint) const;
    void Clear();

  private:
    [[noreturn]] void Fail(int ErrorNumber) const;

    std::string FFolder;
    int FHandle = -1;
    uint64_t FSize = 0;
};
