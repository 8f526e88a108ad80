// The volumes of a split archive as one contiguous, read-only block of
// memory, in their order, so that the scan and the copy cross volume
// boundaries as if the set were one file.
//
// Contract:
// - The whole range is reserved at once; a volume that starts at a page
//   boundary of it and is a whole number of pages long (or is the last
//   part) is mapped there in place, without a copy. Any other volume is
//   read into anonymous pages at its place: memory then holds that volume.
// - A volume that is missing, cannot be opened, or is shorter than the
//   set's volume size (cut) is a gap of zero bytes: as long as the bytes it
//   lacks when the set's volume size is known, else up to the next page
//   boundary. Missing() tells whether a range meets a gap; a gap after the
//   last volume read is left out.
// - SourceAt() sends a copy to each mapped volume's file, piece by piece;
//   PlaceOnDisk() gives each numbered disk's place (its volume's start),
//   or for a set split by bytes the offset itself.
// - A mapped volume that shrinks or cannot be read is handled as in
//   TMappedFileStream: Intact() then says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "job/MappedFileStream.h"
#include "job/VolumeSet.h"
#include "platform/Classes.h"

class TJoinedStream : public TCustomMemoryStream {
  public:
    // Raises, naming the volume, when a volume that opened cannot be read.
    explicit TJoinedStream(const TVolumeSet& Set);
    ~TJoinedStream() override;
    TJoinedStream(const TJoinedStream&) = delete;
    TJoinedStream& operator=(const TJoinedStream&) = delete;

    int64_t Write(const void* Buffer, int64_t Count) override;
    TSourcePiece SourceAt(int64_t Offset, int64_t Count) const override;
    bool Missing(int64_t Begin, int64_t End) const override;
    std::optional<uint64_t> PlaceOnDisk(uint32_t Disk, uint64_t Offset) const override;

    // Where volume Index begins in the joined range; nothing when it is
    // missing or could not be opened.
    std::optional<int64_t> VolumeStart(size_t Index) const;
    // Whether volume Index is mapped in place rather than read.
    bool VolumeMapped(size_t Index) const;

    bool Intact(bool CheckSize = true) const;
    void CheckIntact() const;
    // Reads a byte of every mapped page of the range, as TMappedFileStream
    // does, so that a page that cannot be read is recorded now.
    void TouchPages(int64_t Offset, int64_t Count) const;
    void ReleasePages(int64_t Offset, int64_t Count) const override;

  private:
    // One stretch of the joined range: a volume's bytes, or zeros.
    struct TPart {
        int64_t Start = 0;
        int64_t Length = 0;
        int Volume = -1;  // -1: a gap
        bool Mapped = false;
        int64_t End() const { return Start + Length; }
    };
    void Lay(const TVolumeSet& Set, std::vector<int>& Handles);
    void Place(const TVolumeSet& Set, std::vector<int>& Handles);
    void ReadRun(const TVolumeSet& Set, const std::vector<int>& Handles, size_t First, size_t Last);
    const TPart* PartAt(int64_t Offset) const;
    // Action on each mapped volume's share of [Offset, Offset + Count), at
    // offsets in the volume.
    void ForMappedParts(
        int64_t Offset, int64_t Count,
        const std::function<void(const TMappedFileStream&, int64_t, int64_t)>& Action) const;

    bool FNumberedDisks = false;
    uint8_t* FBase = nullptr;  // the reserved range
    size_t FReserved = 0;
    std::vector<TPart> FParts;  // in order, back to back
    std::vector<std::optional<int64_t>> FStarts;
    // Per volume, the mapped one when it is mapped; destroyed before the
    // range is given back.
    std::vector<std::unique_ptr<TMappedFileStream>> FMapped;
};
