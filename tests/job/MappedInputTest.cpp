// The mapped input: the same bytes as a read, copies file to file that
// write exactly what a copy from memory writes, and an input that shrinks
// under a run ending it with a message instead of a crash.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/MappedFileStream.h"
#include "job/RepairJob.h"

using namespace ZipTest;
namespace fs = std::filesystem;

namespace {

// The page number is added to each byte so that equal offsets in neighbouring pages differ: byte 0
// is 0, and byte 4096 is 4096 * 131 + 1, which the mask cuts to 1. A page taken from the wrong
// place therefore shows. The values repeat after 256 pages of 4096 bytes.
std::string Pattern(size_t Size) {
    std::string Bytes(Size, '\0');
    for (size_t I = 0; I < Size; ++I) {
        Bytes[I] = static_cast<char>((I * 131 + I / 4096) & 0xFF);
    }
    return Bytes;
}

std::string Contents(const TCustomMemoryStream& Stream) {
    return std::string(reinterpret_cast<const char*>(Stream.Memory()),
                       static_cast<size_t>(Stream.Size()));
}

// Many entries of several pages each, some streamed with descriptors, so
// that a repair reads pages all through the file.
std::string LargeArchive() {
    std::vector<TEntry> Entries;
    for (int I = 0; I < 120; ++I) {
        TEntry Entry;
        Entry.Name = "file" + std::to_string(I) + ".bin";
        Entry.Data = Pattern(9000 + static_cast<size_t>(I));
        if (I % 3 == 0) {
            Entry.Descriptor = TDescriptor::WithSignature;
        }
        Entries.push_back(Entry);
    }
    return Archive(Entries, false);
}

}  // namespace

TEST(MappedFileStream, HoldsTheFileBytesMappedOrRead) {
    TTempDir Dir;
    // Empty, a single byte, a 4096-byte page with one byte either side of it, and a size of many
    // pages that ends inside one.
    for (const size_t Size :
         {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{100000}}) {
        for (const auto Mode :
             {TMappedFileStream::TMode::MapOrRead, TMappedFileStream::TMode::Read}) {
            SCOPED_TRACE("size " + std::to_string(Size));
            const std::string Path = Dir / "in.bin";
            TTempDir::WriteFile(Path, Pattern(Size));
            TMappedFileStream Stream(Path, Mode);
            EXPECT_EQ(Contents(Stream), Pattern(Size));
            // mmap refuses a length of zero, so an empty file is held unmapped in either mode.
            EXPECT_EQ(Stream.IsMapped(), Mode == TMappedFileStream::TMode::MapOrRead && Size > 0);
            EXPECT_EQ(Stream.SourceHandle() >= 0, Stream.IsMapped());
            EXPECT_TRUE(Stream.Intact());
            EXPECT_THROW(Stream.Write("x", 1), Exception);
        }
    }
}

TEST(MappedFileStream, AFileLargerThanMemoryIsNotReadIntoIt) {
    TTempDir Dir;
    const std::string Path = Dir / "huge.zip";
    const auto Memory = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
    {
        TFileStream Huge(Path, TFileStream::TMode::Create);
        ASSERT_EQ(::ftruncate(Huge.Handle(), Memory + 1), 0);  // sparse: costs no disk
    }
    try {
        TMappedFileStream Stream(Path, TMappedFileStream::TMode::Read);
        // FAIL returns from the test, so the mapping check below runs only once the refusal has
        // been seen.
        FAIL() << "no exception";
    } catch (const Exception& Error) {
        EXPECT_EQ(Error.Message(), "Cannot read file " + Path + ": it cannot be mapped, and its " +
                                       std::to_string(Memory + 1) + " bytes are more than the " +
                                       std::to_string(Memory) + " bytes of this machine's memory");
    }
    // Mapped, the same file is no burden on memory.
    TMappedFileStream Mapped(Path);
    EXPECT_TRUE(Mapped.IsMapped());
    EXPECT_EQ(Mapped.Size(), Memory + 1);
}

TEST(MappedFileStream, MissingFileCannotBeOpened) {
    TTempDir Dir;
    try {
        TMappedFileStream Stream(Dir / "missing.zip");
        FAIL() << "no exception";
    } catch (const Exception& Error) {
        // rfind with a start of 0 can match only at the front, so this asks for a prefix and
        // leaves the rest of the message open. The slash binds tighter than the plus, so the path
        // is joined first.
        EXPECT_EQ(Error.Message().rfind("Cannot open file " + Dir / "missing.zip", 0), 0u)
            << Error.Message();
    }
}

TEST(MappedFileStream, TruncatedFileReadsAsZerosAndIsNoLongerIntact) {
    TTempDir Dir;
    const std::string Path = Dir / "in.bin";
    TTempDir::WriteFile(Path, Pattern(64 * 1024));
    TMappedFileStream Stream(Path);
    ASSERT_TRUE(Stream.IsMapped());
    EXPECT_EQ(Stream.Memory()[100], static_cast<uint8_t>(Pattern(64 * 1024)[100]));
    // The file keeps its first 4096 bytes while the mapping still spans 64 KiB; with pages of 4096
    // bytes, touching a later one raises SIGBUS.
    ASSERT_EQ(::truncate(Path.c_str(), 4096), 0);
    // Without the handler this read kills the process with SIGBUS.
    EXPECT_EQ(Stream.Memory()[40000], 0);
    // The pattern holds 201 at offset 40000 and 140 in the last byte, so these zeros cannot be the
    // file's old contents.
    EXPECT_EQ(Stream.Memory()[64 * 1024 - 1], 0);
    // With false the size on disk is left out, so this sees the loss through the faults taken
    // above.
    EXPECT_FALSE(Stream.Intact(false));
    try {
        Stream.CheckIntact();
        FAIL() << "no exception";
    } catch (const Exception& Error) {
        EXPECT_NE(Error.Message().find("Cannot read file " + Path + ": it was truncated"),
                  std::string::npos)
            << Error.Message();
    }
}

TEST(MappedFileStream, ShrinkingFileWithoutAFaultIsNoLongerIntact) {
    TTempDir Dir;
    const std::string Path = Dir / "in.bin";
    TTempDir::WriteFile(Path, Pattern(10000));
    TMappedFileStream Stream(Path);
    // Byte 9999 shares its page with bytes still in the file, so reading there raises no SIGBUS;
    // only the size, which Intact() also looks at by default, gives the cut away.
    ASSERT_EQ(::truncate(Path.c_str(), 9999), 0);
    EXPECT_TRUE(Stream.Intact(false));  // no byte has been lost yet
    EXPECT_FALSE(Stream.Intact());
    EXPECT_THROW(Stream.CheckIntact(), Exception);
}

// The handler passes faults it does not own on: to the default action, which
// kills with SIGBUS, or to a handler installed before it (a sanitizer's).
TEST(MappedFileStreamDeathTest, FaultOutsideTheMappingStillEndsTheProcess) {
    TTempDir Dir;
    const std::string Mine = Dir / "mine.bin";
    const std::string Other = Dir / "other.bin";
    TTempDir::WriteFile(Mine, Pattern(64 * 1024));
    TTempDir::WriteFile(Other, Pattern(64 * 1024));
    // The statement runs in a child process, so the SIGBUS ends that and not the test program.
    // Other is mapped with a plain mmap beside a live stream on Mine, so the fault lies outside
    // the range the stream owns.
    EXPECT_DEATH(
        {
            TMappedFileStream Stream(Mine);
            const int Handle = ::open(Other.c_str(), O_RDONLY);
            auto* Bytes = static_cast<volatile uint8_t*>(
                ::mmap(nullptr, 64 * 1024, PROT_READ, MAP_PRIVATE, Handle, 0));
            if (::truncate(Other.c_str(), 0) == 0) {
                // The volatile pointer keeps the compiler from dropping this load; offset 50000 is
                // past the end of the now empty file.
                const uint8_t Lost = Bytes[50000];  // dies here
                std::fprintf(stderr, "read %d\n", Lost);
            }
            _exit(0);  // surviving the read fails the test
        },
        "");
}

TEST(FileStreamCopyFrom, WritesTheSameBytesFromAFileOrFromMemory) {
    TTempDir Dir;
    const std::string Source = Pattern(300000);
    TTempDir::WriteFile(Dir / "in.bin", Source);
    for (const auto Mode : {TMappedFileStream::TMode::MapOrRead, TMappedFileStream::TMode::Read}) {
        TMappedFileStream Input(Dir / "in.bin", Mode);
        const std::string OutPath = Dir / "out.bin";
        {
            TFileStream Output(OutPath, TFileStream::TMode::Create);
            Output.Write("head", 4);
            EXPECT_EQ(Output.CopyFrom(Input, 5, 100000), 100000);
            // The copy must move the output's position on as a write does, or the next Write would
            // land on copied bytes: 4 + 100000 = 100004, then 3 + 10 more make 100017.
            EXPECT_EQ(Output.Position(), 100004);
            Output.Write("mid", 3);
            EXPECT_EQ(Output.CopyFrom(Input, 299990, 10), 10);
            EXPECT_EQ(Output.Position(), 100017);
        }
        EXPECT_EQ(TTempDir::ReadFile(OutPath),
                  "head" + Source.substr(5, 100000) + "mid" + Source.substr(299990));
    }
}

TEST(FileStreamCopyFrom, FallsBackToWritingIntoAPipe) {
    TTempDir Dir;
    const std::string Source = Pattern(5000);
    TTempDir::WriteFile(Dir / "in.bin", Source);
    TMappedFileStream Input(Dir / "in.bin");
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    {
        TFileStream Output(Pipe[1], "pipe");
        // Nothing reads the pipe until both copies are done, so their bytes must fit in its buffer
        // or the copy would block for good; 4000 + 10 stays below even one 4096-byte page.
        EXPECT_EQ(Output.CopyFrom(Input, 10, 4000), 4000);
        EXPECT_EQ(Output.CopyFrom(Input, 0, 10), 10);
    }
    std::string Got(4010, '\0');
    size_t Done = 0;
    // A read from a pipe may return fewer bytes than asked for, so the loop goes on until 4010
    // have come; a result of 0 or -1 ends the test instead of looping for ever.
    while (Done < Got.size()) {
        const ssize_t N = ::read(Pipe[0], Got.data() + Done, Got.size() - Done);
        ASSERT_GT(N, 0);
        Done += static_cast<size_t>(N);
    }
    ::close(Pipe[0]);
    EXPECT_EQ(Got, Source.substr(10, 4000) + Source.substr(0, 10));
}

TEST(RepairFileMapped, WritesExactlyWhatTheInMemoryRepairWrites) {
    TTempDir Dir;
    const std::string Cases[] = {
        LargeArchive(),
        Archive({TEntry{}, {.Name = "b", .Descriptor = TDescriptor::WithSignature}}, true,
                "MZ prefix"),
        std::string("no entry here"),
    };
    for (const auto& Input : Cases) {
        TTempDir::WriteFile(Dir / "in.zip", Input);
        std::vector<std::pair<std::string, bool>> Reports;
        RepairFile(
            Dir / "in.zip", Dir / "out.zip",
            [&](TObject*, const std::string& Name, bool Ok) { Reports.emplace_back(Name, Ok); });
        // The in-memory repair of the same bytes is the yardstick, for the order and verdicts of
        // the reports as well as for the output.
        const auto Expected = Repair(Input);
        EXPECT_EQ(Reports, Expected.Reports);
        EXPECT_EQ(TTempDir::ReadFile(Dir / "out.zip"), Expected.Output);
    }
}

struct TShrinkCase {
    const char* Name;
    bool AtLastReport;  // else at the first
    int64_t NewSize;    // from the end when negative
};

class RepairFileShrinking : public testing::TestWithParam<TShrinkCase> {};

TEST_P(RepairFileShrinking, EndsTheRunWithAMessageAndKeepsTheOldOutput) {
    const TShrinkCase& Case = GetParam();
    TTempDir Dir;
    const std::string InputPath = Dir / "in.zip";
    const std::string OutputPath = Dir / "in_fixed.zip";
    const std::string Input = LargeArchive();
    TTempDir::WriteFile(InputPath, Input);
    // A negative size counts back from the end: -1 leaves Input.size() - 1 bytes.
    const int64_t NewSize =
        Case.NewSize >= 0 ? Case.NewSize : static_cast<int64_t>(Input.size()) + Case.NewSize;
    TTempDir::WriteFile(OutputPath, "an earlier repair");
    int Calls = 0;
    try {
        RepairFile(InputPath, OutputPath, [&](TObject*, const std::string&, bool) {
            ++Calls;
            // Cutting the file inside the callback makes it shrink while the repair is under way.
            // The 120 is the number of entries LargeArchive() builds, one report for each, so the
            // two must change together.
            if (Calls == (Case.AtLastReport ? 120 : 1)) {
                ASSERT_EQ(::truncate(InputPath.c_str(), NewSize), 0);
            }
        });
        FAIL() << "no exception";
    } catch (const Exception& Error) {
        EXPECT_EQ(Error.Message(), "Cannot read file " + InputPath +
                                       ": it was truncated or could not be read while it was "
                                       "being repaired");
    }
    EXPECT_EQ(TTempDir::ReadFile(OutputPath), "an earlier repair");
    EXPECT_EQ(Dir.Names().size(), 2u);  // no temporary file left behind
}

// The entries' data alone adds up to 120 * 9000 + 7140 = 1087140 bytes, so 500000 cuts near the
// middle. The one-byte cut may lose no whole page, and then the size alone gives it away, not a
// fault.
INSTANTIATE_TEST_SUITE_P(Cases, RepairFileShrinking,
                         testing::Values(TShrinkCase{"FirstToEmpty", false, 0},
                                         TShrinkCase{"FirstToHalf", false, 500000},
                                         TShrinkCase{"LastToEmpty", true, 0},
                                         TShrinkCase{"LastToOneByteLess", true, -1}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

namespace {

// The process's resident pages, as /proc/self/statm gives them.
int64_t ResidentBytes() {
    long Pages = 0;
    long Resident = 0;
    FILE* Statm = std::fopen("/proc/self/statm", "r");
    if (Statm == nullptr || std::fscanf(Statm, "%ld %ld", &Pages, &Resident) != 2) {
        // ADD_FAILURE marks the test as failed and carries on, since FAIL can only be used in a
        // function that returns void.
        ADD_FAILURE() << "no /proc/self/statm";
    }
    if (Statm != nullptr) {
        std::fclose(Statm);
    }
    return static_cast<int64_t>(Resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

// Pages let go of leave the resident set, and reading them again gives the
// file's bytes; an input read into memory keeps its bytes whatever is let go.
TEST(MappedFileStream, ReleasedPagesLeaveMemoryAndReadBackTheSame) {
    TTempDir Dir;
    const std::string Path = Dir / "in.bin";
    const std::string Bytes = Pattern(size_t{16} << 20);
    TTempDir::WriteFile(Path, Bytes);
    for (const auto Mode : {TMappedFileStream::TMode::MapOrRead, TMappedFileStream::TMode::Read}) {
        TMappedFileStream Stream(Path, Mode);
        ASSERT_EQ(Stream.IsMapped(), Mode == TMappedFileStream::TMode::MapOrRead);
        // Comparing all the bytes brings every page in, so the count taken next includes the whole
        // 16 MiB.
        ASSERT_EQ(Contents(Stream), Bytes);
        const int64_t Touched = ResidentBytes();
        Stream.ReleasePages(0, Stream.Size());
        // A stream that was read has no file behind its memory to reload from, so only the mapped
        // one is expected to shrink.
        if (Stream.IsMapped()) {
            // At least 12 of the 16 MiB must go; the other 4 leave room for unrelated changes in
            // the process's memory.
            EXPECT_LT(ResidentBytes(), Touched - (int64_t{12} << 20));
        }
        EXPECT_EQ(Contents(Stream), Bytes);
    }
}
