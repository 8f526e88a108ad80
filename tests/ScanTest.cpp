/*
 * Repairs an archive of one default entry and expects one true report.
 */
#include <gtest/gtest.h>

#include "ZipBuilder.h"

using namespace ZipTest;

TEST(ScanEntries, SmokeKeepsOneEntry) {
    const auto Result = Repair(Archive({TEntry{}}));
    ASSERT_EQ(Result.Reports.size(), 1u);
    EXPECT_TRUE(Result.Reports[0].second);
}
