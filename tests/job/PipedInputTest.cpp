// The file job fed through a FIFO: a pipe has no size to map, so it is read
// to its end, in memory or, past InMemoryLimit, through an unlinked file that
// leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "TempDir.h"
#include "ZipBuilder.h"
#include "job/InputFile.h"
#include "job/RepairJob.h"

using namespace ZipTest;

namespace {

// Sets TMPDIR for one test, so that a spooled input's file would show there.
class TScopedTmpDir {
  public:
    explicit TScopedTmpDir(const std::string& Folder) {
        if (const char* Old = std::getenv("TMPDIR")) {
            FOld = Old;
        }
        ::setenv("TMPDIR", Folder.c_str(), 1);
    }
    ~TScopedTmpDir() {
        if (FOld) {
            ::setenv("TMPDIR", FOld->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TScopedTmpDir(const TScopedTmpDir&) = delete;
    TScopedTmpDir& operator=(const TScopedTmpDir&) = delete;

  private:
    std::optional<std::string> FOld;
};

}  // namespace

TEST(RepairFilePiped, AFifoGivesTheSameArchiveAsTheFile) {
    const TEntry Large{
        .Name = "large.bin",
        .Data = std::string(static_cast<size_t>(TInputFile::InMemoryLimit + 4096), 'L')};
    const std::string Cases[] = {
        Archive({TEntry{}, TEntry{}}, false, "prefix"),
        Archive({Large, TEntry{}}, false),
        std::string(),
    };
    for (const auto& Input : Cases) {
        SCOPED_TRACE(Input.size());
        TTempDir Dir;
        TScopedTmpDir Spool(Dir.Path().string());
        const std::string Fifo = Dir / "in.fifo";
        ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
        std::thread Writer([&] { TTempDir::WriteFile(Fifo, Input); });
        std::vector<std::pair<std::string, bool>> Reports;
        RepairFile(Fifo, Dir / "out.zip", [&](TObject*, const std::string& Name, bool Ok) {
            Reports.emplace_back(Name, Ok);
        });
        Writer.join();
        const auto Expected = Repair(Input);
        EXPECT_EQ(Reports, Expected.Reports);
        EXPECT_TRUE(TTempDir::ReadFile(Dir / "out.zip") == Expected.Output);
        EXPECT_EQ(Dir.Names(), (std::vector<std::string>{"in.fifo", "out.zip"}));
    }
}
