/*
 * Puts output in a queue that a second thread stores to the target, so that the caller need not
 * wait for each store. Small writes are gathered into runs, copies are queued as ranges of their
 * source, and the queue's order is the output's order. Copies may also be queued undecided and
 * later kept or withdrawn; a target that can be cut gets them ahead of the decision. FLock guards
 * the queue and its counters and is let go of while the target works. A failed store surfaces in
 * Finish, which must be called for the output to be complete.
 */
#include "salvage/WriteBehind.h"

#include <system_error>

// FPosition counts what the caller has handed over, FStoredEnd what the target has been given;
// both start at the target's present position. Storing undecided pieces ahead needs a target that
// can be cut back.
TWriteBehindStream::TWriteBehindStream(TStream& Target)
    : FTarget(Target),
      FPosition(Target.Position()),
      FStoredEnd(Target.Position()),
      FAhead(Target.CanSetSize()) {}

// Without Finish before it, this drops what is still gathered or queued and reports no failure.
// The thread must be joined here, since destroying a joinable std::thread ends the program.
TWriteBehindStream::~TWriteBehindStream() {
    Stop(false);
}

// Returning Count means the bytes were taken, not that they were stored.
int64_t TWriteBehindStream::Write(const void* Buffer, int64_t Count) {
    if (Count <= 0) {
        return 0;
    }
    if (FGathered.capacity() == 0) {
        {
            // The thread puts emptied buffers into FSpare, so taking one needs the lock; FGathered
            // itself is touched by the caller's side alone.
            const std::lock_guard<std::mutex> Guard(FLock);
            if (!FSpare.empty()) {
                FGathered = std::move(FSpare.back());
                FSpare.pop_back();
            }
        }
        FGathered.reserve(WriteRun);
    }
    const auto* Bytes = static_cast<const uint8_t*>(Buffer);
    FGathered.insert(FGathered.end(), Bytes, Bytes + Count);
    FPosition += Count;
    if (FGathered.size() >= WriteRun) {
        HandGathered();
    }
    return Count;
}

void TWriteBehindStream::HandGathered() {
    if (FGathered.empty()) {
        return;
    }
    TPiece Piece;
    Piece.Count = static_cast<int64_t>(FGathered.size());
    Piece.Bytes = std::move(FGathered);
    FGathered = {};
    Hand(std::move(Piece));
}

// Nothing is read from Source yet: the piece keeps a pointer, so Source must outlive the store.
int64_t TWriteBehindStream::CopyFrom(const TCustomMemoryStream& Source, int64_t Offset,
                                     int64_t Count) {
    if (Count <= 0) {
        return 0;
    }
    // Bytes gathered earlier must enter the queue first, or they would land behind this copy.
    HandGathered();
    TPiece Piece;
    Piece.Source = &Source;
    Piece.Offset = Offset;
    Piece.Count = Count;
    FPosition += Count;
    Hand(std::move(Piece));
    return Count;
}

void TWriteBehindStream::Hand(TPiece Piece) {
    std::unique_lock<std::mutex> Lock(FLock);
    StartThread();
    // Room is waited for only behind decided pieces, which the thread can
    // always store.
    if (!FInline) {
        // The limits are checked before the piece is added, so one piece may overshoot them. With
        // pieces undecided there is no waiting: the queue might not drain until Decide, which the
        // waiting caller could not reach.
        FChanged.wait(Lock, [this] {
            return FPending > 0 || FFailure ||
                   (FQueue.size() < MaxQueuedPieces && FQueuedBytes < MaxQueuedBytes);
        });
    }
    FQueuedBytes += Piece.Bytes.size();
    FQueue.push_back(std::move(Piece));
    Wake(Lock);
}

uint64_t TWriteBehindStream::CopyTentatively(const TCustomMemoryStream& Source,
                                             const std::vector<TRange>& Ranges) {
    HandGathered();
    std::unique_lock<std::mutex> Lock(FLock);
    StartThread();
    // A piece's number is FFirstNumber plus its index, and stays the same as the front is popped.
    // With FFirstNumber 7 and 3 pieces queued, the first range gets 10 and the next 11, as the
    // lock is held throughout.
    const uint64_t First = FFirstNumber + FQueue.size();
    for (const TRange& Range : Ranges) {
        TPiece Piece;
        Piece.Source = &Source;
        Piece.Offset = Range.Offset;
        Piece.Count = Range.Count;
        Piece.State = TState::Pending;
        FPosition += Range.Count;
        FQueue.push_back(std::move(Piece));
        ++FPending;
    }
    Wake(Lock);
    return First;
}

void TWriteBehindStream::Decide(uint64_t First, const std::vector<char>& Kept) {
    std::unique_lock<std::mutex> Lock(FLock);
    for (size_t I = 0; I < Kept.size(); ++I) {
        // Pieces dropped after a failure are gone already.
        if (First + I < FFirstNumber) {
            continue;
        }
        // Back from number to index: for First 10, I 1 and FFirstNumber 8 the index is 3.
        const auto Index = static_cast<size_t>(First + I - FFirstNumber);
        if (Index >= FQueue.size() || FQueue[Index].State != TState::Pending) {
            continue;
        }
        TPiece& Piece = FQueue[Index];
        --FPending;
        if (Kept[I] != 0) {
            Piece.State = TState::Kept;
            continue;
        }
        Piece.State = TState::Withdrawn;
        FPosition -= Piece.Count;
        // StoredAt is set before the store begins, so a piece being stored right now counts too.
        // The earliest such piece is enough, as the cut takes away all that follows it.
        if (Piece.StoredAt >= 0 && (FCut == None || Index < FCut)) {
            FCut = Index;
        }
    }
    Wake(Lock);
}

void TWriteBehindStream::StartThread() {
    if (FInline || FThread.joinable()) {
        return;
    }
    // Without a thread to spare, the pieces are stored as they come.
    try {
        FThread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        FInline = true;
        FAhead = false;
    }
}

void TWriteBehindStream::Wake(std::unique_lock<std::mutex>& Lock) {
    if (FInline) {
        while (Step(Lock)) {
        }
    } else if (FIdle) {
        // A busy thread needs no signal: it takes the lock again and looks at the queue before it
        // waits. FIdle changes under the lock, so no wake-up is lost.
        FChanged.notify_all();
    }
}

bool TWriteBehindStream::Storable(const TPiece& Piece) const {
    return Piece.State == TState::Kept || (Piece.State == TState::Pending && FAhead);
}

void TWriteBehindStream::Run() {
    std::unique_lock<std::mutex> Lock(FLock);
    for (;;) {
        if (FAbandon) {
            return;
        }
        if (Step(Lock)) {
            continue;
        }
        if (FDone) {
            return;
        }
        FIdle = true;
        FChanged.wait(Lock);
        FIdle = false;
    }
}

bool TWriteBehindStream::Step(std::unique_lock<std::mutex>& Lock) {
    // After a failure everything queued is dropped, now and at later calls. Clearing FPending and
    // the byte count and notifying frees a caller that waits in Hand.
    if (FFailure) {
        FFirstNumber += FQueue.size();
        FQueue.clear();
        FNext = 0;
        FCut = None;
        FPending = 0;
        FQueuedBytes = 0;
        FChanged.notify_all();
        return false;
    }
    // The cut comes before PopStored, because FCut is an index and popping would shift it.
    if (FCut != None) {
        CutBack(Lock);
        return true;
    }
    PopStored();
    while (FNext < FQueue.size() && FQueue[FNext].State == TState::Withdrawn) {
        ++FNext;
    }
    if (FNext < FQueue.size() && Storable(FQueue[FNext])) {
        StoreNext(Lock);
        return true;
    }
    return false;
}

// The next piece, with those after it that lie back to back in the same
// source, in one store.
void TWriteBehindStream::StoreNext(std::unique_lock<std::mutex>& Lock) {
    TPiece& First = FQueue[FNext];
    First.StoredAt = FStoredEnd;
    int64_t Count = First.Count;
    size_t End = FNext + 1;
    if (First.Source != nullptr) {
        // Back to back means in the source: 50 bytes at 100 and 30 at 150 become one copy of 80,
        // the second piece stored 50 past the first. The length is tested before a piece is added,
        // so a run may pass CopyRun.
        for (; End < FQueue.size() && Count < CopyRun; ++End) {
            TPiece& Piece = FQueue[End];
            if (Piece.Source != First.Source || Piece.Offset != First.Offset + Count ||
                !Storable(Piece)) {
                break;
            }
            Piece.StoredAt = FStoredEnd + Count;
            Count += Piece.Count;
        }
    }
    FNext = End;
    FStoredEnd += Count;
    // Only this thread takes pieces off the queue, so First stays while the
    // lock is let go.
    std::exception_ptr Failure;
    Lock.unlock();
    try {
        const int64_t Stored = First.Source != nullptr
                                   ? FTarget.CopyFrom(*First.Source, First.Offset, Count)
                                   : FTarget.Write(First.Bytes.data(), Count);
        // A stream that stores less than it was given would leave a broken
        // archive behind a successful run.
        if (Stored != Count) {
            throw Exception("Stream write error");
        }
    } catch (...) {
        Failure = std::current_exception();
    }
    Lock.lock();
    if (Failure) {
        FFailure = Failure;
    }
}

// A withdrawn piece was stored: the target goes back to where it began, and
// what came after it is stored again, nothing more ahead.
void TWriteBehindStream::CutBack(std::unique_lock<std::mutex>& Lock) {
    const int64_t At = FQueue[FCut].StoredAt;
    // With StoredAt back at -1, the withdrawn piece can be skipped and the others are stored anew
    // from FNext.
    for (size_t I = FCut; I < FNext; ++I) {
        FQueue[I].StoredAt = -1;
    }
    FNext = FCut;
    FCut = None;
    FStoredEnd = At;
    FAhead = false;
    std::exception_ptr Failure;
    Lock.unlock();
    try {
        FTarget.SetSize(At);
    } catch (...) {
        Failure = std::current_exception();
    }
    Lock.lock();
    if (Failure) {
        FFailure = Failure;
    }
}

// Pieces stored and kept, and pieces withdrawn before they were stored, leave
// the queue from its front.
void TWriteBehindStream::PopStored() {
    bool Popped = false;
    // An undecided piece at the front stops this even if stored, since it may still have to be cut
    // off.
    while (!FQueue.empty()) {
        TPiece& Front = FQueue.front();
        const bool Stored = Front.State == TState::Kept && Front.StoredAt >= 0;
        const bool Skipped = Front.State == TState::Withdrawn && Front.StoredAt < 0;
        if (!Stored && !Skipped) {
            break;
        }
        FQueuedBytes -= Front.Bytes.size();
        if (Front.Bytes.capacity() >= WriteRun && FSpare.size() < 2) {
            FSpare.push_back(std::move(Front.Bytes));
            FSpare.back().clear();
        }
        FQueue.pop_front();
        ++FFirstNumber;
        FNext = FNext > 0 ? FNext - 1 : 0;
        Popped = true;
    }
    if (Popped) {
        FChanged.notify_all();
    }
}

void TWriteBehindStream::Stop(bool Drain) {
    {
        std::unique_lock<std::mutex> Lock(FLock);
        if (Drain) {
            // Draining takes pieces still undecided as kept; otherwise they could hold up the
            // queue's end.
            for (TPiece& Piece : FQueue) {
                if (Piece.State == TState::Pending) {
                    Piece.State = TState::Kept;
                }
            }
            FPending = 0;
        }
        FDone = true;
        FAbandon = !Drain;
        if (FInline && Drain) {
            while (Step(Lock)) {
            }
        }
        FChanged.notify_all();
    }
    if (FThread.joinable()) {
        FThread.join();
    }
}

void TWriteBehindStream::Finish() {
    HandGathered();
    Stop(true);
    // The thread has been joined, so FFailure is read without the lock.
    if (FFailure) {
        std::rethrow_exception(FFailure);
    }
}
