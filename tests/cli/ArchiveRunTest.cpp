// The command line's runs of several archives: text in the order the
// archives were given whatever order they finish in, and a cancelled run.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ArchiveRun.h"
#include "OrderedOutput.h"
#include "TempDir.h"
#include "ZipBuilder.h"

namespace {

TEST(OrderedOutput, PrintsEachArchiveWholeAndInOrder) {
    // Finishing orders of three archives, each writing before any finishes.
    const std::vector<std::vector<size_t>> Orders = {
        {0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}};
    for (const auto& Order : Orders) {
        SCOPED_TRACE(testing::PrintToString(Order));
        std::ostringstream Text;
        TOrderedOutput Out(3, Text);
        for (const size_t Archive : {2, 0, 1}) {
            Out.Out(Archive, std::to_string(Archive) + "a ");
        }
        for (const size_t Archive : {1, 2, 0}) {
            Out.Out(Archive, std::to_string(Archive) + "b ");
        }
        // The head prints at once; the rest wait for their turn.
        EXPECT_EQ(Text.str(), "0a 0b ");
        for (const size_t Archive : Order) {
            Out.Finish(Archive);
        }
        EXPECT_EQ(Text.str(), "0a 0b 1a 1b 2a 2b ");
    }
}

TEST(ArchiveRun, ACancelledRunFailsQuietlyAndWritesNothing) {
    TTempDir Dir;
    const std::string Input = Dir / "a.zip";
    std::ofstream(Input, std::ios::binary) << ZipTest::Archive({ZipTest::TEntry{}});
    const std::atomic<bool> Cancel{true};
    TRepairOptions Options;
    Options.Cancel = &Cancel;
    Options.Quiet = true;
    TWorkerPool Pool(2);
    std::vector<TArchiveRecord> Records;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RepairArchives({Input, Input}, Options, {}, Pool, Records));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::ifstream(Dir / "a_fixed.zip").good());
}

}  // namespace
