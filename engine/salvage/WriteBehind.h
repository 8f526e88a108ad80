// The repaired archive written behind the run: a stream that stores what it
// is given on a thread of its own, in the order given, so that the kernel
// copies the kept local parts while the scan and the check go on.
//
// Contract:
// - Position() counts the bytes handed over and not withdrawn, from the
//   target's position when the stream was made. Until Finish() returns, only
//   the thread uses the target. Pieces are handed over by one caller at a
//   time.
// - Write copies the bytes, gathered into pieces of WriteRun bytes; a writer
//   that gets MaxQueuedBytes (or MaxQueuedPieces) ahead waits. CopyFrom
//   keeps only the range: its source must outlive the stream.
// - A tentative piece (CopyTentatively) is the local part of an entry whose
//   check is not done; Decide later keeps or withdraws it. The pieces after
//   one that waits for its decision wait too, unless the target can be cut
//   back (CanSetSize): they are then stored ahead, and a withdrawn piece that
//   was stored cuts the target back to where it began, and what followed it
//   is stored again. After such a cut nothing more is stored ahead, so that a
//   run with many withdrawn pieces copies nothing twice more.
// - A failure of the target (its exception, or a store of fewer bytes than
//   given, as "Stream write error") drops every piece after it; Finish raises
//   it. The thread starts with the first piece (where none can be started,
//   each piece is stored as it comes, and tentative ones as kept). A stream
//   destroyed before Finish stores nothing after the piece under way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Classes.h"

class TWriteBehindStream : public TStream {
  public:
    static constexpr size_t MaxQueuedBytes = size_t{8} << 20;
    static constexpr size_t MaxQueuedPieces = 4096;
    // Pieces back to back in the source are stored in copies of up to this.
    static constexpr int64_t CopyRun = int64_t{8} << 20;
    // Bytes written are stored this many at a time: few wakes of the thread
    // and few system calls for a directory written in small blocks.
    static constexpr size_t WriteRun = size_t{1} << 20;

    explicit TWriteBehindStream(TStream& Target);
    ~TWriteBehindStream() override;

    int64_t Position() const override { return FPosition; }
    int64_t Size() const override { return FPosition; }
    int64_t Write(const void* Buffer, int64_t Count) override;
    int64_t CopyFrom(const TCustomMemoryStream& Source, int64_t Offset, int64_t Count) override;

    struct TRange {
        int64_t Offset = 0;
        int64_t Count = 0;
    };
    // Hands over ranges of Source as tentative pieces, in order. Returns the
    // number of the first; the others follow it.
    uint64_t CopyTentatively(const TCustomMemoryStream& Source, const std::vector<TRange>& Ranges);
    // Keeps (Kept[I] != 0) or withdraws the tentative pieces from First on.
    void Decide(uint64_t First, const std::vector<char>& Kept);

    // Waits until every piece is stored; raises the target's failure. Pieces
    // not decided by then count as kept.
    void Finish();

  private:
    enum class TState : uint8_t { Kept, Pending, Withdrawn };
    // Bytes to write, or a range of Source to copy; where it went in the
    // target once stored.
    struct TPiece {
        const TCustomMemoryStream* Source = nullptr;
        int64_t Offset = 0;
        int64_t Count = 0;
        std::vector<uint8_t> Bytes;
        TState State = TState::Kept;
        int64_t StoredAt = -1;
    };
    static constexpr size_t None = SIZE_MAX;

    void Hand(TPiece Piece);
    // Hands over the bytes gathered so far.
    void HandGathered();
    void StartThread();
    // Lets the thread (or, without one, the caller) go on.
    void Wake(std::unique_lock<std::mutex>& Lock);
    bool Storable(const TPiece& Piece) const;
    void Run();
    // One step of the thread's work; false when there is none to do now.
    bool Step(std::unique_lock<std::mutex>& Lock);
    void StoreNext(std::unique_lock<std::mutex>& Lock);
    void CutBack(std::unique_lock<std::mutex>& Lock);
    void PopStored();
    void Stop(bool Drain);

    TStream& FTarget;
    int64_t FPosition;
    std::vector<uint8_t> FGathered;  // bytes written, not handed over yet
    std::mutex FLock;
    std::condition_variable FChanged;
    // The pieces not yet stored for good, from number FFirstNumber on;
    // FNext is the index of the next to store.
    std::deque<TPiece> FQueue;
    uint64_t FFirstNumber = 0;
    size_t FNext = 0;
    size_t FCut = None;  // the first withdrawn piece that was stored
    size_t FPending = 0;
    size_t FQueuedBytes = 0;
    // Buffers of bytes stored, for the next gathering.
    std::vector<std::vector<uint8_t>> FSpare;
    int64_t FStoredEnd;     // the target's end, as the thread stored it
    bool FAhead = false;    // pieces after one that waits may be stored
    bool FDone = false;     // no piece comes after those queued
    bool FAbandon = false;  // those queued are not stored
    bool FIdle = false;     // the thread waits
    bool FInline = false;   // no thread could be started: pieces are stored at once
    std::exception_ptr FFailure;
    std::thread FThread;
};
