// The file job stopped between its steps: a cancel request at any step ends
// the run as a failure does, and an unset flag lets every step run.
#include <gtest/gtest.h>

#include <atomic>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/RepairJob.h"
#include "job/SafeOutput.h"

using namespace ZipTest;

namespace {

const TOnFileFoundEvent NoHandler;

// Entry data of three copy chunks and a bit, so that a copy has points
// between its chunks; a small entry after it; no central directory.
const std::string& ChunkedArchive() {
    static const std::string Bytes =
        Archive({{.Name = "big.bin",
                  .Data = std::string(static_cast<size_t>(3 * TSafeOutput::CopyChunk + 1000), 'z')},
                 TEntry{}},
                false);
    return Bytes;
}

struct TStopCase {
    const char* Name;
    TRepairStep Step;
    int Occurrence;  // the step's first occurrence is 1
};

class RepairFileStopped : public testing::TestWithParam<TStopCase> {};

}  // namespace

// No temporary file is left, and the earlier output stays byte for byte.
TEST_P(RepairFileStopped, LeavesNoTemporaryFileAndTheEarlierOutput) {
    const TStopCase& Case = GetParam();
    TTempDir Dir;
    TTempDir::WriteFile(Dir / "in.zip", ChunkedArchive());
    TTempDir::WriteFile(Dir / "out.zip", "an earlier repair");
    std::atomic<bool> Cancel{false};
    int Seen = 0;
    TRepairOptions Options;
    Options.Cancel = &Cancel;
    Options.OnStep = [&](TRepairStep Step) {
        if (Step == Case.Step && ++Seen == Case.Occurrence) {
            Cancel = true;
        }
    };
    EXPECT_THROW(RepairFile(Dir / "in.zip", Dir / "out.zip", NoHandler, Options), ERepairCancelled);
    EXPECT_EQ(Seen, Case.Occurrence);
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), "an earlier repair");
    EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.zip", "out.zip"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, RepairFileStopped,
                         testing::Values(TStopCase{"InputRead", TRepairStep::InputRead, 1},
                                         TStopCase{"FirstChunk", TRepairStep::Copying, 1},
                                         TStopCase{"BetweenChunks", TRepairStep::Copying, 3},
                                         TStopCase{"CentralDirectory", TRepairStep::Writing, 1},
                                         TStopCase{"FlushedNotRenamed", TRepairStep::Flushed, 1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(RepairFileStopped, AnUnsetFlagLetsEveryStepRunInOrder) {
    TTempDir Dir;
    const std::string Input = ChunkedArchive();
    TTempDir::WriteFile(Dir / "in.zip", Input);
    std::atomic<bool> Cancel{false};
    std::vector<TRepairStep> Steps;
    TRepairOptions Options;
    Options.Cancel = &Cancel;
    Options.OnStep = [&](TRepairStep Step) {
        if (Steps.empty() || Steps.back() != Step) {
            Steps.push_back(Step);
        }
    };
    RepairFile(Dir / "in.zip", Dir / "out.zip", NoHandler, Options);
    EXPECT_EQ(Steps, (std::vector<TRepairStep>{TRepairStep::InputRead, TRepairStep::Copying,
                                               TRepairStep::Writing, TRepairStep::Flushed}));
    EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), Repair(Input).Output);
}
