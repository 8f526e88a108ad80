// The output's name and the run's text lines, the same in both front ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/OutputName.h"
#include "job/Transcript.h"

// Compares the output name and the log lines with literal strings, so a change of a single tab,
// blank line or word in them fails. The functions are called directly with names and counts, and
// no file is touched.
TEST(FixedFileName, ReplacesTheLastExtensionOfTheFileName) {
    // The cut is made at the last dot after the last '/': "archive.tar.gz" loses only ".gz", and
    // the dot in "some.dir/archive" does not count. A leading dot does count, so ".hidden" leaves
    // nothing before "_fixed.zip".
    const std::pair<const char*, const char*> Cases[] = {
        {"old.zip", "old_fixed.zip"},
        {"setup.exe", "setup_fixed.zip"},
        {"archive.tar.gz", "archive.tar_fixed.zip"},
        {"archive", "archive_fixed.zip"},
        {"some.dir/archive", "some.dir/archive_fixed.zip"},
        {"name.", "name_fixed.zip"},
        {"x_fixed.zip", "x_fixed_fixed.zip"},
        {"/home/me/back:up.zip", "/home/me/back:up_fixed.zip"},  // ':' is a plain character
        {"dir\\name", "dir\\name_fixed.zip"},                    // so is '\'
        {".hidden", "_fixed.zip"},
    };
    for (const auto& [Input, Output] : Cases) {
        EXPECT_EQ(FixedFileName(Input), Output) << Input;
    }
}

TEST(LogLines, MatchTheWindowsLog) {
    EXPECT_EQ(OpeningLines("a.zip", "a_fixed.zip"),
              (std::vector<std::string>{"Broken File: a.zip", "Fixed File: a_fixed.zip", ""}));
    // A dry run writes no file, and names none.
    EXPECT_EQ(OpeningLines("a.zip", std::nullopt),
              (std::vector<std::string>{"Broken File: a.zip", ""}));
    EXPECT_EQ(EntryLine("dir/f.txt", true), "dir/f.txt\t seems to be OK");
    EXPECT_EQ(EntryLine("f", false), "f\t is corrupted");
    // An entry without a name gets a placeholder, so that its line does not begin with a bare tab.
    EXPECT_EQ(EntryLine("", false), "??filename??\t is corrupted");
    EXPECT_EQ(GivenBackLine("cut.log", {.Bytes = 1000}, "a_fixed_partial.zip"),
              "cut.log\t given back: 1000 bytes in a_fixed_partial.zip");
    EXPECT_EQ(GivenBackLine("bomb", {.Bytes = 1032, .Bounded = true}, "a_fixed_partial.zip"),
              "bomb\t given back: 1032 bytes in a_fixed_partial.zip (expands-too-far: the "
              "recorded size is more than the method can decode from the compressed size)");
    EXPECT_EQ(ClosingLines(3, 12), (std::array<std::string, 2>{"", "3 out of 12 files were OK"}));
}

// Counts past 32 bits, as an input of more than 2^31 headers gives them.
TEST(LogLines, CountsPast32Bits) {
    // Held in 32 bits, 2^31 + 1000 would turn negative, 2^32 + 1 would become 1 and 2^33 would
    // become 0. The shifts start from int64_t because a plain int could not hold their results.
    const std::vector<std::pair<std::pair<int64_t, int64_t>, std::string>> Cases = {
        {{0, (int64_t{1} << 31) + 1000}, "0 out of 2147484648 files were OK"},
        {{(int64_t{1} << 32) + 1, (int64_t{1} << 33)},
         "4294967297 out of 8589934592 files were OK"},
    };
    for (const auto& [Counts, Line] : Cases) {
        EXPECT_EQ(SummaryLine(Counts.first, Counts.second), Line);
        // Element 0 is the blank line ahead of the summary.
        EXPECT_EQ(ClosingLines(Counts.first, Counts.second)[1], Line);
    }
}
