// Input pages lost under a run (the file cut short after it was mapped): a
// write or copy from them fails in the kernel (EFAULT) without a SIGBUS, and
// the mapping records the loss, so that the run's message names the input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "TempDir.h"
#include "job/MappedFileStream.h"
#include "job/RepairJob.h"
#include "job/SafeOutput.h"

TEST(MappedFileStream, TouchingLostPagesMarksTheStream) {
    TTempDir Dir;
    const std::string Path = Dir / "in.bin";
    TTempDir::WriteFile(Path, std::string(1 << 20, 'x'));
    TMappedFileStream Stream(Path);
    ASSERT_TRUE(Stream.IsMapped());
    Stream.TouchPages(0, Stream.Size());
    EXPECT_TRUE(Stream.Intact(false));
    ASSERT_EQ(::truncate(Path.c_str(), 4096), 0);
    Stream.TouchPages(0, Stream.Size());
    EXPECT_FALSE(Stream.Intact(false));  // the fault itself, not the smaller size
}

// A failed copy (EFAULT for a write from memory into a pipe, a short copy
// file to file) looks as if the output were at fault. The copy then reads the
// pages itself, so that the mapping records the loss.
TEST(SafeOutputCopy, AFailedCopyFromLostPagesIsRecordedAsTheInputsFault) {
    for (const bool ToPipe : {true, false}) {
        SCOPED_TRACE(ToPipe ? "into a pipe" : "into a file");
        TTempDir Dir;
        const std::string InputPath = Dir / "in.bin";
        TTempDir::WriteFile(InputPath, std::string(1 << 20, 'x'));
        TMappedFileStream Input(InputPath);
        ASSERT_TRUE(Input.IsMapped());
        const std::string OutputPath = Dir / "out";
        std::thread Reader;
        if (ToPipe) {
            ASSERT_EQ(::mkfifo(OutputPath.c_str(), 0600), 0);
            Reader = std::thread([&] { TTempDir::ReadFile(OutputPath); });
        }
        {
            TSafeOutput Output(OutputPath, ResolveOutput(OutputPath), [](TRepairStep) {});
            ASSERT_EQ(::truncate(InputPath.c_str(), 0), 0);
            EXPECT_THROW(Output.CopyFrom(Input, 0, Input.Size()), Exception);
        }
        if (Reader.joinable()) {
            Reader.join();
        }
        EXPECT_FALSE(Input.Intact(false));  // the fault itself, not the smaller size
    }
}
