// The joined input of a split archive: the volumes' bytes back to back,
// mapped in place where they start and end on page boundaries and read
// elsewhere, gaps of zeros for the volumes that are missing or cut, the
// disks' places, and copies across volume boundaries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TempDir.h"
#include "job/JoinedStream.h"
#include "job/VolumeSet.h"

namespace {

const int64_t Page = ::sysconf(_SC_PAGESIZE);

// Distinct bytes per volume, none of them zero, so that a byte out of place
// or a gap shows.
std::string VolumeBytes(size_t Index, int64_t Size) {
    std::string Bytes(static_cast<size_t>(Size), '\0');
    for (size_t I = 0; I < Bytes.size(); ++I) {
        Bytes[I] = static_cast<char>(1 + (I * 7 + Index * 31) % 251);
    }
    return Bytes;
}

struct TCase {
    const char* Name;
    std::vector<int64_t> Sizes;  // -1: missing
    int64_t VolumeSize;          // as the set gives it; 0: not known
    bool NumberedDisks;
    // Whether each volume is mapped in place.
    std::vector<bool> Mapped;
};

// The set, and what the joined range must hold: each present volume's
// bytes, each gap zeros, and the gaps' places.
struct TExpected {
    std::string Bytes;
    std::vector<int64_t> Starts;  // -1: missing
    std::vector<std::pair<int64_t, int64_t>> Gaps;
};

TExpected Expect(const TCase& Case) {
    TExpected Expected;
    size_t LastPresent = 0;
    for (size_t I = 0; I < Case.Sizes.size(); ++I) {
        if (Case.Sizes[I] >= 0) {
            LastPresent = I;
        }
    }
    for (size_t I = 0; I <= LastPresent; ++I) {
        const int64_t Size = Case.Sizes[I];
        const auto Start = static_cast<int64_t>(Expected.Bytes.size());
        Expected.Starts.push_back(Size >= 0 ? Start : -1);
        if (Size >= 0) {
            Expected.Bytes += VolumeBytes(I, Size);
        }
        if (I == LastPresent) {
            break;
        }
        const int64_t At = static_cast<int64_t>(Expected.Bytes.size());
        int64_t Gap = Size < 0 ? Case.VolumeSize : std::max<int64_t>(Case.VolumeSize - Size, 0);
        if (Size < 0 && Gap == 0) {
            Gap = Page - At % Page;
        }
        if (Gap > 0) {
            Expected.Gaps.emplace_back(At, At + Gap);
            Expected.Bytes.append(static_cast<size_t>(Gap), '\0');
        }
    }
    return Expected;
}

TVolumeSet MakeSet(const TTempDir& Dir, const TCase& Case) {
    TVolumeSet Set;
    Set.Name = Dir / "set.zip";
    Set.NumberedDisks = Case.NumberedDisks;
    Set.VolumeSize = Case.VolumeSize;
    for (size_t I = 0; I < Case.Sizes.size(); ++I) {
        const std::string Path = Dir / ("set.z" + std::to_string(10 + I));
        if (Case.Sizes[I] >= 0) {
            TTempDir::WriteFile(Path, VolumeBytes(I, Case.Sizes[I]));
        }
        Set.Volumes.push_back({Path, Case.Sizes[I] >= 0, std::max<int64_t>(Case.Sizes[I], 0)});
    }
    return Set;
}

const TCase Cases[] = {
    {"whole pages, mapped in place", {4 * Page, 4 * Page, 100}, 4 * Page, true, {true, true, true}},
    {"volumes of odd sizes, read", {1000, 5000, 3}, 0, false, {false, false, false}},
    {"whole pages after an odd volume, read",
     {Page, 1000, Page, 2 * Page},
     0,
     true,
     {true, false, false, false}},
    {"a middle volume missing",
     {2 * Page, -1, 2 * Page, 10},
     2 * Page,
     true,
     {true, false, true, true}},
    {"a volume cut short",
     {2 * Page, 3000, 2 * Page, 10},
     2 * Page,
     false,
     {true, false, true, true}},
    {"the first missing, size not known", {-1, 100}, 0, true, {false, true}},
    {"missing volumes at the end", {Page, Page, -1, -1}, Page, true, {true, true, false, false}},
    {"every volume missing", {-1, -1}, Page, true, {false, false}},
};

TEST(JoinedStream, HoldsTheVolumesBackToBackWithGapsOfZeros) {
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        const TVolumeSet Set = MakeSet(Dir, Case);
        const TExpected Expected = Expect(Case);
        const TJoinedStream Stream(Set);
        ASSERT_EQ(Stream.Size(), static_cast<int64_t>(Expected.Bytes.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Stream.Memory()),
                              static_cast<size_t>(Stream.Size())),
                  Expected.Bytes);
        for (size_t I = 0; I < Case.Sizes.size(); ++I) {
            EXPECT_EQ(Stream.VolumeMapped(I), Case.Mapped[I]) << "volume " << I;
            const int64_t Start = I < Expected.Starts.size() ? Expected.Starts[I] : -1;
            EXPECT_EQ(Stream.VolumeStart(I).value_or(-1), Start) << "volume " << I;
            EXPECT_EQ(Stream.PlaceOnDisk(static_cast<uint32_t>(I), 5),
                      !Case.NumberedDisks ? std::optional<uint64_t>(5)
                      : Start >= 0        ? std::optional<uint64_t>(Start + 5)
                                          : std::nullopt);
        }
        // Missing() is true exactly for the ranges that meet a gap, at each
        // of its edges too.
        for (const auto& [Begin, End] : Expected.Gaps) {
            EXPECT_TRUE(Stream.Missing(Begin, Begin + 1));
            EXPECT_TRUE(Stream.Missing(End - 1, End));
            EXPECT_TRUE(Stream.Missing(0, Stream.Size()));
            EXPECT_FALSE(Stream.Missing(Begin - 1, Begin));
            EXPECT_FALSE(Stream.Missing(End, End + 1));
        }
        if (Expected.Gaps.empty()) {
            EXPECT_FALSE(Stream.Missing(0, Stream.Size()));
        }
        EXPECT_TRUE(Stream.Intact());
        // Letting go of every page loses no byte: mapped volumes come back
        // from their files, and what was read into memory stays.
        Stream.ReleasePages(0, Stream.Size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Stream.Memory()),
                              static_cast<size_t>(Stream.Size())),
                  Expected.Bytes);
    }
}

// Copies of ranges that start and end at every boundary, and a byte either
// side of it, write what the joined bytes hold, file to file or from memory.
TEST(JoinedStream, CopiesAcrossVolumeBoundaries) {
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        const TVolumeSet Set = MakeSet(Dir, Case);
        const TExpected Expected = Expect(Case);
        const TJoinedStream Stream(Set);
        std::vector<int64_t> Edges{0, Stream.Size()};
        for (const int64_t Start : Expected.Starts) {
            if (Start >= 0) {
                Edges.push_back(Start);
            }
        }
        for (const auto& [Begin, End] : Expected.Gaps) {
            Edges.push_back(Begin);
            Edges.push_back(End);
        }
        std::vector<int64_t> Points;
        for (const int64_t Edge : Edges) {
            for (const int64_t Near : {Edge - 1, Edge, Edge + 1}) {
                if (Near >= 0 && Near <= Stream.Size()) {
                    Points.push_back(Near);
                }
            }
        }
        const std::string Out = Dir / "out";
        std::string Written;
        {
            TFileStream Output(Out, TFileStream::TMode::Create);
            for (const int64_t From : Points) {
                for (const int64_t To : Points) {
                    if (From < To) {
                        Output.CopyFrom(Stream, From, To - From);
                        Written += Expected.Bytes.substr(static_cast<size_t>(From),
                                                         static_cast<size_t>(To - From));
                    }
                }
            }
        }
        EXPECT_EQ(TTempDir::ReadFile(Out), Written);
    }
}

TEST(JoinedStream, PiecesEndAtVolumeBoundaries) {
    TTempDir Dir;
    const TVolumeSet Set = MakeSet(Dir, Cases[0]);
    const TJoinedStream Stream(Set);
    const TSourcePiece First = Stream.SourceAt(Page, 6 * Page);
    EXPECT_GE(First.Handle, 0);
    EXPECT_EQ(First.Offset, Page);
    EXPECT_EQ(First.Count, 3 * Page);
    const TSourcePiece Second = Stream.SourceAt(4 * Page + 1, 6 * Page);
    EXPECT_GE(Second.Handle, 0);
    EXPECT_NE(Second.Handle, First.Handle);
    EXPECT_EQ(Second.Offset, 1);
    EXPECT_EQ(Second.Count, 4 * Page - 1);
}

}  // namespace
