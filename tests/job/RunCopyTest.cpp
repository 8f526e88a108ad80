// Local parts are copied in runs of neighbouring entries; the output must be
// what copying them one by one gives: each part whole and in order, each
// central directory offset where its part landed, across gaps and overlaps.
#include <gtest/gtest.h>

#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

struct TRunCase {
    const char* Name;
    std::string Input;
    std::vector<std::string> KeptParts;  // the local parts expected, in order
    friend void PrintTo(const TRunCase& Case, std::ostream* Out) { *Out << Case.Name; }
};

std::vector<TRunCase> Cases() {
    const TEntry A{.Name = "a.txt", .Data = "first entry"};
    const TEntry B{.Name = "b.txt", .Data = "second", .Descriptor = TDescriptor::WithSignature};
    const TEntry C{.Name = "c.txt", .Data = "third entry's data"};
    // A's data ends in the first three bytes of a local header signature, so
    // the next header begins 3 bytes before A's end and both parts share
    // them in the input.
    const TEntry Overlapping{.Name = "o.txt", .Data = std::string("data PK\x03", 8)};
    const TEntry Corrupt{.Name = "bad.txt", .Data = "x", .NameLength = 0};
    const std::string Overlap = LocalPart(Overlapping) + LocalPart(B).substr(3);
    return {
        {"BackToBack", Archive({A, B, C}, false), {LocalPart(A), LocalPart(B), LocalPart(C)}},
        {"GapOfJunk",
         LocalPart(A) + "junk between" + LocalPart(B) + LocalPart(C),
         {LocalPart(A), LocalPart(B), LocalPart(C)}},
        {"CorruptInBetween",
         LocalPart(A) + LocalPart(Corrupt) + LocalPart(C),
         {LocalPart(A), LocalPart(C)}},
        {"SharedBytes",
         Overlap + LocalPart(C),
         {LocalPart(Overlapping), LocalPart(B), LocalPart(C)}},
        {"PrefixAndCentralDirectory",
         Archive({A, B}, true, "MZ stub"),
         {LocalPart(A), LocalPart(B)}},
    };
}

}  // namespace

class RebuildRuns : public testing::TestWithParam<TRunCase> {};

TEST_P(RebuildRuns, WritesEachPartWholeAtTheOffsetItsHeaderGives) {
    const TRunCase& Case = GetParam();
    const auto Result = Repair(Case.Input);
    std::string Expected;
    std::vector<uint32_t> Offsets;
    for (const auto& Part : Case.KeptParts) {
        Offsets.push_back(static_cast<uint32_t>(Expected.size()));
        Expected += Part;
    }
    ASSERT_GE(Result.Output.size(), Expected.size());
    EXPECT_EQ(Result.Output.substr(0, Expected.size()), Expected);
    size_t Header = Expected.size();
    for (const uint32_t Offset : Offsets) {
        ASSERT_EQ(Read32(Result.Output, Header), 0x02014b50u);
        EXPECT_EQ(Read32(Result.Output, Header + 42), Offset);
        Header += 46 + Read16(Result.Output, Header + 28);
    }
    EXPECT_EQ(Read32(Result.Output, Header), 0x06054b50u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RebuildRuns, testing::ValuesIn(Cases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });
