// The vector searches must find exactly what the plain Boyer-Moore-Horspool
// search finds, from every starting cursor, on random and adversarial bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zip/SignatureSearch.h"
#include "zip/ZipLayout.h"

using namespace SignatureSearch;

namespace {

struct TTarget {
    const char* Name;
    uint32_t Signature;
    // Bytes that must remain from the signature's first byte to the end of the buffer for a find
    // to count, so the last place that counts is Size - MinBytes.
    int64_t MinBytes;
};

const TTarget Targets[] = {
    {"local header", ZipLayout::LocalHeaderSignature, LocalHeaderMinBytes},
    {"data descriptor", ZipLayout::DataDescriptorSignature, DescriptorMinBytes},
};

// Empty where the machine offers neither path; ExpectSameFind then runs the plain search and has
// nothing to compare it with.
std::vector<TPath> VectorPaths() {
    std::vector<TPath> Paths;
    for (const TPath Path : {TPath::Sse2, TPath::Avx2}) {
        if (IsAvailable(Path)) {
            Paths.push_back(Path);
        }
    }
    return Paths;
}

// Compares every available vector path with the plain one from one cursor.
void ExpectSameFind(const std::vector<uint8_t>& Bytes, const TTarget& Target, int64_t From) {
    TSkipTable Skip;
    FillSkipTable(Skip, Target.Signature);
    const auto Size = static_cast<int64_t>(Bytes.size());
    // FindWith takes the starting cursor in this variable and leaves the find's position in it, so
    // each path gets a fresh copy of From.
    int64_t Expected = From;
    const bool ExpectedFound = FindWith(TPath::Plain, Bytes.data(), Size, Skip, Target.Signature,
                                        Target.MinBytes, Expected);
    for (const TPath Path : VectorPaths()) {
        int64_t Cursor = From;
        const bool Found =
            FindWith(Path, Bytes.data(), Size, Skip, Target.Signature, Target.MinBytes, Cursor);
        ASSERT_EQ(Found, ExpectedFound) << PathName(Path) << " " << Target.Name << " from " << From
                                        << " in " << Size << " bytes";
        if (Found) {
            ASSERT_EQ(Cursor, Expected) << PathName(Path) << " " << Target.Name << " from " << From;
        } else {
            // After a failed search the paths need not agree on the cursor; it only has to lie at
            // or past the end.
            ASSERT_GE(Cursor, Size) << PathName(Path) << " " << Target.Name << " from " << From;
        }
    }
}

void ExpectSameFromEveryCursor(const std::vector<uint8_t>& Bytes) {
    for (const TTarget& Target : Targets) {
        // Cursor 3 is the first with four bytes at or before it. The range runs past the end on
        // purpose: an empty buffer is still searched from 3 to 8, and must yield no find and no
        // difference.
        for (int64_t From = 3; From <= static_cast<int64_t>(Bytes.size()) + 8; ++From) {
            ExpectSameFind(Bytes, Target, From);
            // A failed ASSERT returns only from ExpectSameFind, so the loops have to stop
            // themselves, or one difference would be reported for every later cursor.
            if (testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

// Bytes drawn from Alphabet, so that partial signatures abound.
std::vector<uint8_t> RandomBytes(std::mt19937& Random, size_t Size, const std::string& Alphabet) {
    std::vector<uint8_t> Bytes(Size);
    // With an empty alphabet the upper bound wraps to the largest size_t. That is still a valid
    // range, and Pick is not drawn from in that case.
    std::uniform_int_distribution<size_t> Pick(0, Alphabet.size() - 1);
    std::uniform_int_distribution<int> Any(0, 255);
    for (auto& Byte : Bytes) {
        Byte = Alphabet.empty() ? static_cast<uint8_t>(Any(Random))
                                : static_cast<uint8_t>(Alphabet[Pick(Random)]);
    }
    return Bytes;
}

// Writes the signature low byte first and drops the bytes that fall outside the buffer: at -3 only
// its highest byte lands, at index 0, and at Size - 1 only its lowest.
void Plant(std::vector<uint8_t>& Bytes, int64_t At, uint32_t Signature) {
    for (int I = 0; I < 4; ++I) {
        if (At + I >= 0 && At + I < static_cast<int64_t>(Bytes.size())) {
            Bytes[static_cast<size_t>(At + I)] = static_cast<uint8_t>(Signature >> (8 * I));
        }
    }
}

const std::string SignatureBytes("\x50\x4B\x03\x04\x07\x08", 6);

}  // namespace

TEST(SignatureSearch, SameFindsOnRandomBuffersFromEveryCursor) {
    std::mt19937 Random(1234);
    const std::string Alphabets[] = {"", SignatureBytes, std::string("PK\x04\x08", 4), "PK"};
    for (const auto& Alphabet : Alphabets) {
        // Takes every size up to 16, then widens the step: 16, 18, 20 and so on to 32, then 35.
        // Small buffers are covered densely without making the larger ones too slow.
        for (size_t Size = 0; Size <= 200; Size += 1 + Size / 16) {
            for (int Round = 0; Round < 4; ++Round) {
                SCOPED_TRACE("size " + std::to_string(Size) + ", alphabet of " +
                             std::to_string(Alphabet.size()));
                ExpectSameFromEveryCursor(RandomBytes(Random, Size, Alphabet));
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }
}

TEST(SignatureSearch, SameFindsForSignaturesAtEveryPlaceOfASmallBuffer) {
    // One signature at each offset, including those cut off by the buffer's
    // end and those just inside and just outside each margin, over bytes
    // that are 'P', 'K' or zero.
    std::mt19937 Random(99);
    for (const TTarget& Target : Targets) {
        for (const size_t Size : {size_t{4}, size_t{17}, size_t{31}, size_t{32}, size_t{47},
                                  size_t{64}, size_t{100}, size_t{131}}) {
            // At least one signature byte lands in the buffer at each offset: a size of 4 gives
            // the seven offsets from -3 to 3.
            for (int64_t At = -3; At < static_cast<int64_t>(Size); ++At) {
                SCOPED_TRACE(std::string(Target.Name) + " at " + std::to_string(At) + " of " +
                             std::to_string(Size));
                // The explicit length keeps the zero in the alphabet; without it the string would
                // end after "PK".
                auto Bytes = RandomBytes(Random, Size, std::string("PK\0", 3));
                Plant(Bytes, At, Target.Signature);
                ExpectSameFromEveryCursor(Bytes);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
    }
}

TEST(SignatureSearch, SameWalkOverLargeBuffers) {
    // A walk as the scan does it: each search starts 4 bytes after the last
    // find, over buffers with many planted signatures, near-misses and runs
    // of signature bytes around the vector widths.
    std::mt19937 Random(7);
    const std::string Alphabets[] = {"", SignatureBytes, "PK"};
    for (const auto& Alphabet : Alphabets) {
        for (const TTarget& Target : Targets) {
            auto Bytes = RandomBytes(Random, 1 << 20, Alphabet);
            std::uniform_int_distribution<int64_t> Where(0, (1 << 20) - 1);
            for (int I = 0; I < 2000; ++I) {
                Plant(Bytes, Where(Random), Target.Signature);
                // The XOR flips bits 16 to 23, which Plant writes at offset 2, so the other three
                // bytes still match and a search that skips the third would stop here.
                Plant(Bytes, Where(Random), Target.Signature ^ 0x00FF0000);  // third byte wrong
            }
            const int64_t Size = static_cast<int64_t>(Bytes.size());
            // Planted after the random ones, so that none of them can overwrite it.
            Plant(Bytes, Size - Target.MinBytes, Target.Signature);  // last that counts
            int Finds = 0;
            int64_t From = 3;
            while (true) {
                // Compares the paths from this cursor before the plain search below moves From to
                // the next find.
                ExpectSameFind(Bytes, Target, From);
                ASSERT_FALSE(HasFatalFailure());
                TSkipTable Skip;
                FillSkipTable(Skip, Target.Signature);
                if (!FindWith(TPath::Plain, Bytes.data(), Size, Skip, Target.Signature,
                              Target.MinBytes, From)) {
                    break;
                }
                ++Finds;
                From += 4;
            }
            // Guards against a walk that passes because all paths find next to nothing. The bound
            // is half of the 2000 random plants, as some may be overwritten or land too near the
            // end.
            EXPECT_GE(Finds, 1000) << Target.Name;
        }
    }
}

TEST(SignatureSearch, MarginFailureEndsTheSearch) {
    // A signature too close to the end hides an earlier-starting search's
    // later finds: there are none, and the search fails.
    for (const TTarget& Target : Targets) {
        // The plain path is tested too, since the expected results here are fixed and not taken
        // from it.
        for (const TPath Path : {TPath::Plain, TPath::Sse2, TPath::Avx2}) {
            if (!IsAvailable(Path)) {
                continue;
            }
            std::vector<uint8_t> Bytes(200, 0);
            const int64_t Size = static_cast<int64_t>(Bytes.size());
            // One byte too late: only MinBytes - 1 bytes remain from here to the end.
            Plant(Bytes, Size - Target.MinBytes + 1, Target.Signature);
            TSkipTable Skip;
            FillSkipTable(Skip, Target.Signature);
            int64_t Cursor = 3;
            EXPECT_FALSE(
                FindWith(Path, Bytes.data(), Size, Skip, Target.Signature, Target.MinBytes, Cursor))
                << PathName(Path);
            // One byte earlier, exactly MinBytes remain. This overwrites the first three bytes of
            // the signature planted before, so just one is left to find.
            Plant(Bytes, Size - Target.MinBytes, Target.Signature);
            // The failed search may have moved the cursor, so it is set back.
            Cursor = 3;
            EXPECT_TRUE(
                FindWith(Path, Bytes.data(), Size, Skip, Target.Signature, Target.MinBytes, Cursor))
                << PathName(Path);
            EXPECT_EQ(Cursor, Size - Target.MinBytes) << PathName(Path);
        }
    }
}
