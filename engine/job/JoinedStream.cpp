/*
 * Lays a split archive's volumes back to back in one reserved address range. The constructor opens
 * what it can, Lay() turns the sizes into FParts, and Place() maps the page-aligned volumes over
 * the range and reads the others; the stream's pointer is set only after that. Place() can still
 * turn a part from mapped to read, so from then on Part.Mapped means that FMapped holds that
 * volume. The queries rely on this and on FParts being sorted without holes.
 */
#include "job/JoinedStream.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

int64_t PageSize() {
    return static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

int64_t RoundUp(int64_t Value, int64_t Page) {
    return (Value + Page - 1) / Page * Page;
}

// Closes the volumes' descriptors that were not handed on.
struct TCloseAll {
    std::vector<int>& Handles;
    ~TCloseAll() {
        for (const int Handle : Handles) {
            if (Handle >= 0) {
                ::close(Handle);
            }
        }
    }
};

}  // namespace

TJoinedStream::TJoinedStream(const TVolumeSet& Set) : FNumberedDisks(Set.NumberedDisks) {
    std::vector<int> Handles(Set.Volumes.size(), -1);
    const TCloseAll Close{Handles};
    for (size_t I = 0; I < Set.Volumes.size(); ++I) {
        // A volume that cannot be opened is as good as missing.
        if (Set.Volumes[I].Present) {
            // Not blocking: a volume that became a FIFO is no regular file
            // and is left out below.
            Handles[I] = ::open(Set.Volumes[I].Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
    }
    Lay(Set, Handles);
    const int64_t Total = FParts.empty() ? 0 : FParts.back().End();
    if (Total == 0) {
        return;
    }
    // PROT_NONE only claims the addresses; Place() then puts its mappings over them, so that
    // nothing else can take a place in between.
    FReserved = static_cast<size_t>(RoundUp(Total, PageSize()));
    void* Range =
        ::mmap(nullptr, FReserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Range == MAP_FAILED) {
        throw CannotReadError(Set.Name, errno);
    }
    FBase = static_cast<uint8_t*>(Range);
    Place(Set, Handles);
    SetPointer(FBase, Total);
}

TJoinedStream::~TJoinedStream() {
    FMapped.clear();
    if (FBase != nullptr) {
        ::munmap(FBase, FReserved);
    }
}

// The parts back to back: each volume that opened, and a gap for each one
// missing or cut short before the last volume that opened.
void TJoinedStream::Lay(const TVolumeSet& Set, std::vector<int>& Handles) {
    const int64_t Page = PageSize();
    const size_t Count = Set.Volumes.size();
    FStarts.assign(Count, std::nullopt);
    FMapped.resize(Count);
    std::vector<int64_t> Sizes(Count, -1);  // -1: not open
    size_t LastOpen = 0;
    for (size_t I = 0; I < Count; ++I) {
        struct stat Info {};
        if (Handles[I] >= 0 && (::fstat(Handles[I], &Info) != 0 || !S_ISREG(Info.st_mode))) {
            ::close(Handles[I]);
            // With -1 the volume counts as missing below, and TCloseAll does not close the
            // descriptor a second time.
            Handles[I] = -1;
        }
        if (Handles[I] >= 0) {
            Sizes[I] = Info.st_size;
            LastOpen = I;
        }
    }
    if (std::all_of(Sizes.begin(), Sizes.end(), [](int64_t Size) { return Size < 0; })) {
        return;  // nothing to join: an empty input
    }
    int64_t Start = 0;
    for (size_t I = 0; I <= LastOpen; ++I) {
        // A missing volume lacks all of VolumeSize; a present one of 600 bytes in a set of
        // 1000-byte volumes gets its bytes and then a gap of 400.
        int64_t Lacking = Set.VolumeSize;  // 0: not known
        if (Sizes[I] >= 0) {
            FStarts[I] = Start;
            // An empty volume keeps a start but adds no part of its own, so that each part has a
            // length above 0 and a distinct start.
            if (Sizes[I] > 0) {
                FParts.push_back({Start, Sizes[I], static_cast<int>(I)});
                Start += Sizes[I];
            }
            Lacking = std::max<int64_t>(Set.VolumeSize - Sizes[I], 0);
            if (I == LastOpen || Lacking == 0) {
                continue;
            }
        }
        // At Start 5000 with pages of 4096 the gap is 3192 bytes and the next part begins at 8192;
        // at a boundary it is a whole page, never empty.
        const int64_t Gap = Lacking > 0 ? Lacking : Page - Start % Page;
        FParts.push_back({Start, Gap, -1});
        Start += Gap;
    }
    for (size_t I = 0; I < FParts.size(); ++I) {
        TPart& Part = FParts[I];
        // Two mappings cannot share a page, so only the last part may end inside one. Volumes of
        // 8192, 5000 and 3000 bytes with 4096-byte pages: the first is mapped, the second starts
        // at 8192 but ends at 13192, and the third starts there, so both are read.
        Part.Mapped = Part.Volume >= 0 && Part.Start % Page == 0 &&
                      (Part.End() % Page == 0 || I + 1 == FParts.size());
    }
}

// Maps each volume that can be, then reads the others, run by run.
void TJoinedStream::Place(const TVolumeSet& Set, std::vector<int>& Handles) {
    for (TPart& Part : FParts) {
        if (!Part.Mapped) {
            continue;
        }
        const auto Volume = static_cast<size_t>(Part.Volume);
        // The stream takes over the descriptor it is given, so it gets a duplicate: the original
        // is still there for ReadRun() when the mapping fails.
        const int Handle = ::fcntl(Handles[Volume], F_DUPFD_CLOEXEC, 0);
        if (Handle >= 0) {
            auto Mapped = std::make_unique<TMappedFileStream>(Handle, Set.Volumes[Volume].Path,
                                                              FBase + Part.Start);
            if (Mapped->IsMapped()) {
                FMapped[Volume] = std::move(Mapped);
                continue;
            }
        }
        Part.Mapped = false;
    }
    for (size_t First = 0; First < FParts.size();) {
        if (FParts[First].Mapped) {
            ++First;
            continue;
        }
        // Neighbours are read as one run because they may share a page: fresh pages laid for the
        // second would wipe the first one's bytes there.
        size_t Last = First;
        while (Last + 1 < FParts.size() && !FParts[Last + 1].Mapped) {
            ++Last;
        }
        ReadRun(Set, Handles, First, Last);
        First = Last + 1;
    }
}

// Parts First to Last, none of them mapped, into anonymous pages: the
// volumes' bytes are read into place, and the gaps stay zero.
void TJoinedStream::ReadRun(const TVolumeSet& Set, const std::vector<int>& Handles, size_t First,
                            size_t Last) {
    const int64_t Page = PageSize();
    // Rounding out to whole pages cannot reach a mapped part, which begins on a page boundary and
    // ends on one unless it is last. In the example in Lay(), the run is [8192, 16384).
    const int64_t Begin = FParts[First].Start / Page * Page;
    const int64_t End =
        std::min(static_cast<int64_t>(FReserved), RoundUp(FParts[Last].End(), Page));
    void* Pages = ::mmap(FBase + Begin, static_cast<size_t>(End - Begin), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (Pages == MAP_FAILED) {
        throw Exception("Out of memory while expanding memory stream");
    }
    for (size_t I = First; I <= Last; ++I) {
        const TPart& Part = FParts[I];
        if (Part.Volume < 0) {
            continue;
        }
        const std::string& Path = Set.Volumes[static_cast<size_t>(Part.Volume)].Path;
        const int Handle = Handles[static_cast<size_t>(Part.Volume)];
        int64_t Done = 0;
        while (Done < Part.Length) {
            const ssize_t Got = ::pread(Handle, FBase + Part.Start + Done,
                                        static_cast<size_t>(Part.Length - Done), Done);
            if (Got < 0 && errno == EINTR) {
                continue;
            }
            // An end before Length means the volume shrank after Lay() took its size; read calls
            // set no errno for that, so EIO stands for it.
            if (Got <= 0) {
                throw CannotReadError(Path, Got < 0 ? errno : EIO);
            }
            Done += Got;
        }
    }
    ::mprotect(FBase + Begin, static_cast<size_t>(End - Begin), PROT_READ);
}

const TJoinedStream::TPart* TJoinedStream::PartAt(int64_t Offset) const {
    const auto After =
        std::upper_bound(FParts.begin(), FParts.end(), Offset,
                         [](int64_t Value, const TPart& Part) { return Value < Part.Start; });
    if (After == FParts.begin() || Offset >= std::prev(After)->End()) {
        return nullptr;
    }
    return &*std::prev(After);
}

int64_t TJoinedStream::Write(const void*, int64_t) {
    throw Exception("Cannot write to a split archive's volumes: they are open for reading only");
}

TSourcePiece TJoinedStream::SourceAt(int64_t Offset, int64_t Count) const {
    const TPart* Part = PartAt(Offset);
    if (Part == nullptr) {
        return {-1, 0, Count};
    }
    // Only the first piece is answered, cut at the end of its part: 100 bytes at 8100, in a part
    // that ends at 8192, give 92, and the rest takes another call.
    const int64_t Piece = std::min(Count, Part->End() - Offset);
    if (!Part->Mapped) {
        return {-1, 0, Piece};
    }
    return {FMapped[static_cast<size_t>(Part->Volume)]->SourceHandle(), Offset - Part->Start,
            Piece};
}

bool TJoinedStream::Missing(int64_t Begin, int64_t End) const {
    auto At = std::upper_bound(FParts.begin(), FParts.end(), Begin,
                               [](int64_t Value, const TPart& Part) { return Value < Part.Start; });
    // Steps back to the part that Begin lies in; without this, a gap that begins before the range
    // would be overlooked.
    if (At != FParts.begin()) {
        --At;
    }
    for (; At != FParts.end() && At->Start < End; ++At) {
        if (At->Volume < 0 && At->End() > Begin) {
            return true;
        }
    }
    return false;
}

std::optional<uint64_t> TJoinedStream::PlaceOnDisk(uint32_t Disk, uint64_t Offset) const {
    if (!FNumberedDisks) {
        return Offset;
    }
    // A missing disk has no start even where a gap stands for it, so its offsets get no place.
    // With disk 1 starting at 8192, offset 30 on it is 8222.
    if (Disk >= FStarts.size() || !FStarts[Disk]) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(*FStarts[Disk]) + Offset;
}

std::optional<int64_t> TJoinedStream::VolumeStart(size_t Index) const {
    return Index < FStarts.size() ? FStarts[Index] : std::nullopt;
}

bool TJoinedStream::VolumeMapped(size_t Index) const {
    return Index < FMapped.size() && FMapped[Index] != nullptr;
}

bool TJoinedStream::Intact(bool CheckSize) const {
    return std::all_of(FMapped.begin(), FMapped.end(), [&](const auto& Mapped) {
        // A null entry is a volume that was read or is missing: no later change to its file
        // reaches the range.
        return Mapped == nullptr || Mapped->Intact(CheckSize);
    });
}

void TJoinedStream::CheckIntact() const {
    for (const auto& Mapped : FMapped) {
        if (Mapped != nullptr) {
            Mapped->CheckIntact();
        }
    }
}

void TJoinedStream::TouchPages(int64_t Offset, int64_t Count) const {
    ForMappedParts(Offset, Count, [](const TMappedFileStream& Volume, int64_t At, int64_t Length) {
        Volume.TouchPages(At, Length);
    });
}

// Only the mapped volumes' pages go: they come back from their files, while
// the volumes read into memory hold the only copy of their bytes.
void TJoinedStream::ReleasePages(int64_t Offset, int64_t Count) const {
    ForMappedParts(Offset, Count, [](const TMappedFileStream& Volume, int64_t At, int64_t Length) {
        Volume.ReleasePages(At, Length);
    });
}

void TJoinedStream::ForMappedParts(
    int64_t Offset, int64_t Count,
    const std::function<void(const TMappedFileStream&, int64_t, int64_t)>& Action) const {
    for (const TPart& Part : FParts) {
        // For a part at 8192 of 4096 bytes, the range [8000, 9000) is cut to [8192, 9000), and
        // Action gets offset 0 in the volume and length 808.
        const int64_t Begin = std::max(Offset, Part.Start);
        const int64_t End = std::min(Offset + Count, Part.End());
        if (Part.Mapped && Begin < End) {
            Action(*FMapped[static_cast<size_t>(Part.Volume)], Begin - Part.Start, End - Begin);
        }
    }
}
