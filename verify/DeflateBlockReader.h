// Reads deflate blocks one at a time from any bit position, with a window
// whose bytes may be unknown: before the first block read, the 32 KiB window
// is lost, so a back-reference into it copies unknown bytes (zeros, marked
// unknown), and so does one into bytes that were copied so. Decoded bytes go
// to a sink in runs of known and unknown bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "DeflateBits.h"
#include "DeflateCodes.h"
#include "DeflateResync.h"

namespace DeflateResync {

enum class TBlockEnd {
    EndOfBlock,  // the block was read whole
    Damaged,     // an invalid header, code, length or distance
    DataEnd,     // the data ended inside the block
    Limit,       // the limit of bytes was reached
    Budget,      // the decode budget refused
};

class TBlockReader {
  public:
    // Sink may be null: the bytes are then only counted.
    TBlockReader(std::span<const uint8_t> Data, TDecodeBudget& Budget,
                 const std::function<void()>& CheckPoint, const TSink* Sink);

    // Starts again at StartBit with the window lost and nothing decoded.
    void Reset(uint64_t StartBit, uint64_t Limit);

    // Reads the block at Position(). On EndOfBlock, Block describes it and
    // Position() is where the next block begins; on Damaged and DataEnd,
    // Position() is where the element that did not read begins. Bytes of a
    // block not read whole that were decoded stay decoded.
    TBlockEnd ReadBlock(TBlock& Block);

    uint64_t Position() const { return FBits.Position(); }
    uint64_t Bytes() const { return FTotal; }
    // Hands the bytes decoded so far to the sink, counting the unknown ones.
    void Flush();
    // Flushes first.
    uint64_t UnknownBytes();
    uint64_t KnownBytes() { return FTotal - UnknownBytes(); }

  private:
    TBlockEnd ReadStored();
    TBlockEnd ReadCoded(const DeflateCodes::THuffman& LitLen, const DeflateCodes::THuffman& Dist,
                        uint64_t& Codes);
    // How many of Want bytes may be written now, spending budget as needed.
    uint64_t Room(uint64_t Want);
    TBlockEnd RoomEnd() const { return FBudgetOut ? TBlockEnd::Budget : TBlockEnd::Limit; }
    // Keeps the last window of bytes at the buffer's front, after a flush.
    void MakeSpace();

    TDeflateBits FBits;
    TDecodeBudget& FBudget;
    const std::function<void()>& FCheckPoint;
    const TSink* FSink;
    std::vector<uint8_t> FOut;
    std::vector<uint8_t> FKnown;  // 1 where FOut's byte is known
    size_t FPos = 0;              // where the next byte goes in FOut
    size_t FFlushed = 0;          // FOut before this was handed to the sink
    uint64_t FTotal = 0;
    uint64_t FUnknown = 0;
    uint64_t FLimit = 0;
    uint64_t FReserved = 0;  // bytes spent from the budget so far
    bool FBudgetOut = false;
    // The window before FOut's first decoded byte holds decoded bytes, not
    // the zeros of a lost window (a search resets the reader often).
    bool FWindowUsed = true;
    DeflateCodes::THuffman FLitLen;
    DeflateCodes::THuffman FDist;
};

}  // namespace DeflateResync
