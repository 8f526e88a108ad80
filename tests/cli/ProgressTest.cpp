// The progress line's words, and what a batch's runs hand over to it.
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "BatchProgress.h"
#include "ProgressText.h"
#include "TempDir.h"

namespace {

constexpr int64_t MiB = int64_t{1} << 20;

// Rates are bytes done over seconds, and the time left is rounded up. In the "MiB/s" case 300 MiB
// in 10 s is 30 MiB/s, and the other 700 MiB take 23.3 s, shown as 0:24. With a decoded figure
// that one is used: 170 bytes in 2 s is 85 B/s, and the 830 left take 9.8 s, shown as 0:10.
TEST(ProgressText, SaysWhatTheBatchHasDoneInOneLine) {
    // Half a second is too short for a rate, so the cases that leave Seconds alone show neither
    // speed nor time left. Decoded is not set, which leaves out its share.
    const TProgressFigures Base{
        .Name = "big.zip", .Total = 1000, .Scanned = 420, .Kept = 12, .Dropped = 3, .Seconds = 0.5};
    // Changes a copy, so that no case sees another's changes.
    const auto With = [&Base](auto Change) {
        TProgressFigures Figures = Base;
        Change(Figures);
        return Figures;
    };
    struct TCase {
        const char* What;
        TProgressFigures Figures;
        size_t Columns;
        std::string Line;
    };
    // The text stays one column short of the width: 10 columns give 9 characters. In the wide case
    // 45 columns leave 44: 3 for the dots, 4 for two wide characters, 4 for ".zip" and 33 for the
    // rest. When the name no longer fits it is dropped whole, and after that the figures are cut.
    const TCase Cases[] = {
        {"within the first second", Base, 80, "big.zip: 42% scanned, 12 kept, 3 dropped"},
        {"with the rate and the time left", With([](auto& F) { F.Seconds = 2; }), 80,
         "big.zip: 42% scanned, 12 kept, 3 dropped, 210 B/s, 0:03 left"},
        {"--verify: the decoding sets the pace",
         With([](auto& F) { F.Decoded = 170, F.Seconds = 2; }), 80,
         "big.zip: 42% scanned, 17% decoded, 12 kept, 3 dropped, 85 B/s, 0:10 left"},
        {"a batch", With([](auto& F) { F.Archives = 10, F.Done = 3; }), 80,
         "[3/10 done] big.zip: 42% scanned, 12 kept, 3 dropped"},
        {"KiB/s and hours",
         With([](auto& F) { F.Total = 3600 * MiB, F.Scanned = 1200 * MiB, F.Seconds = 3600; }), 80,
         "big.zip: 33% scanned, 12 kept, 3 dropped, 341 KiB/s, 2:00:00 left"},
        {"MiB/s",
         With([](auto& F) { F.Total = 1000 * MiB, F.Scanned = 300 * MiB, F.Seconds = 10; }), 80,
         "big.zip: 30% scanned, 12 kept, 3 dropped, 30 MiB/s, 0:24 left"},
        {"GiB/s, and no time left once all is done",
         With([](auto& F) { F.Total = F.Scanned = 15 * 1024 * MiB, F.Seconds = 2; }), 80,
         "big.zip: 100% scanned, 12 kept, 3 dropped, 7.5 GiB/s"},
        {"a size not known yet",
         With([](auto& F) { F.Name = "standard input", F.Total = F.Scanned = 0; }), 80,
         "standard input: 12 kept, 3 dropped"},
        {"a name that would steer the terminal", With([](auto& F) { F.Name = "\x1B[2J\xFF.zip"; }),
         80, "\\x1B[2J\\xFF.zip: 42% scanned, 12 kept, 3 dropped"},
        {"a long name keeps its end",
         With([](auto& F) { F.Name = "folder/" + std::string(40, 'n') + ".zip"; }), 50,
         "...nnnnnnnnn.zip: 42% scanned, 12 kept, 3 dropped"},
        {"wide characters take two columns",
         With([](auto& F) { F.Name = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5.zip"; }), 45,
         "...\xE8\xAA\x9E\xE6\x97\xA5.zip: 42% scanned, 12 kept, 3 dropped"},
        {"a terminal too narrow for the name", Base, 40, "42% scanned, 12 kept, 3 dropped"},
        {"a terminal too narrow for the figures", Base, 10, "42% scann"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        EXPECT_EQ(ProgressText(Case.Figures, Case.Columns), Case.Line);
    }
}

// Sets just the fields that tell where an entry's data ends: the offset, the 30 bytes of a local
// header's fixed part, the name and the compressed size.
TFileInfo Entry(uint64_t Offset, uint16_t NameLength, uint64_t CompressedSize) {
    TFileInfo Info;
    Info.LocalHeaderOffset = Offset;
    Info.NameLength = NameLength;
    Info.CompressedSize = CompressedSize;
    return Info;
}

// Two archives as files and standard input. A run's counts reach the batch
// by its end at the latest, what it hands the checker at once; an ended run
// counts whole as scanned and as decoded.
TEST(BatchProgress, TakesWhatTheRunsHandOver) {
    TTempDir Dir;
    const std::vector<std::string> Archives = {Dir / "a.zip", Dir / "b.zip", "-"};
    TTempDir::WriteFile(Archives[0], std::string(1000, 'a'));
    TTempDir::WriteFile(Archives[1], std::string(3000, 'b'));
    // Stands for the checker's count of decoded bytes. The batch is given its address, so it is
    // declared first and outlives the batch.
    std::atomic<int64_t> Checked{0};
    TBatchProgress Batch(Archives, &Checked);
    TProgressFigures Figures = Batch.Figures();
    EXPECT_EQ(Figures.Name, Archives[0]);
    EXPECT_EQ(Figures.Archives, 3u);
    // The two files' sizes, 1000 + 3000. Standard input has no size yet and adds nothing.
    EXPECT_EQ(Figures.Total, 4000);
    EXPECT_EQ(Figures.Decoded, 0);
    {
        // The run ends when this block does, and its destructor hands over what is still held
        // back.
        TRunProgress Run(Batch, 1);
        EXPECT_EQ(Batch.Figures().Name, Archives[1]);
        // Data up to 2500: 30 + 10 + 460 and 1000 + 30 + 10 + 1460.
        Run.Checking({Entry(0, 10, 460), Entry(1000, 10, 1460)}, 3000);
        Checked += 460;
        Run.Found(true);
        Run.Found(false);
        Figures = Batch.Figures();
        EXPECT_EQ(Figures.Scanned, 2500);
        EXPECT_EQ(Figures.Decoded, 460);
        EXPECT_EQ(Figures.Kept + Figures.Dropped, 0);  // handed over later
        Checked += 1460;
    }
    Figures = Batch.Figures();
    EXPECT_EQ(Figures.Done, 1u);
    EXPECT_EQ(Figures.Scanned, 3000);
    // The checker counted 460 + 1460 = 1920 bytes, as headers and names are not decoded. Counting
    // the ended run as its whole 3000 lets the share reach 100%.
    EXPECT_EQ(Figures.Decoded, 3000);
    EXPECT_EQ(Figures.Kept, 1);
    EXPECT_EQ(Figures.Dropped, 1);
    {
        TRunProgress Run(Batch, 2);
        EXPECT_EQ(Batch.Figures().Name, "standard input");
        // The size of standard input is learnt from these calls. The second one repeats it with a
        // lower position, and the total must still grow by 500 once, to 4500 and not 5000.
        Run.Scanned(200, 500);
        Run.Scanned(100, 500);
        EXPECT_EQ(Batch.Figures().Total, 4500);
        // The 500 bytes are too few to be handed over at once and wait for the run's end; the 20
        // MiB of the last test show up straight after ScanDone.
        Run.ScanDone();
        EXPECT_EQ(Batch.Figures().Scanned, 3000);  // handed over later
    }
    Figures = Batch.Figures();
    EXPECT_EQ(Figures.Scanned, 3500);
    // Checked has not moved since the second archive, so the added 500 come from the run's end
    // alone.
    EXPECT_EQ(Figures.Decoded, 3500);
    // No run was made for the first archive, so two of the three are done.
    EXPECT_EQ(Figures.Done, 2u);
}

// Without a checker there is no decoded share; many entries or megabytes
// are handed over before the run ends.
TEST(BatchProgress, ALongRunHandsOverAsItGoes) {
    TTempDir Dir;
    const std::vector<std::string> Archives = {Dir / "big.zip"};
    TTempDir::WriteFile(Archives[0], std::string(20 * MiB, 'a'));
    TBatchProgress Batch(Archives, nullptr);
    TRunProgress Run(Batch, 0);
    Run.Scanned(9 * MiB, 20 * MiB);
    // Run is still alive here, so this figure can't come from its destructor.
    EXPECT_EQ(Batch.Figures().Scanned, 9 * MiB);
    // The exact counts below need nothing to be left waiting after the last call. If the number of
    // entries handed over at a time changes, 2048 may have to change with it.
    for (int I = 0; I < 2048; ++I) {
        Run.Found(I % 2 == 0);
    }
    const TProgressFigures Figures = Batch.Figures();
    EXPECT_EQ(Figures.Kept, 1024);
    EXPECT_EQ(Figures.Dropped, 1024);
    // Unset, not zero: with a checker that has decoded nothing yet the figure is 0, as the first
    // batch test expects.
    EXPECT_FALSE(Figures.Decoded);
}

// The checker followed still tells its verdicts as they come, for the copy
// behind the check; the scan's end may be told from the thread that writes
// the output, and counts the rest of the input at once.
TEST(BatchProgress, FollowsACheckInOrderAndAScanEndToldFromAnotherThread) {
    // A checker that decodes nothing. It counts the calls of CheckInOrder, so the test can tell
    // whether the wrapper passes the call on as it is or falls back to Check, which would tell no
    // verdicts on the way.
    class TInOrder : public TEntryChecker {
      public:
        std::vector<TEntryVerdict> Check(const uint8_t*, int64_t, const TEntryList& Entries,
                                         TDecodeBudget&) override {
            return std::vector<TEntryVerdict>(Entries.size());
        }
        std::vector<TEntryVerdict> CheckInOrder(const TCustomMemoryStream&,
                                                const TEntryList& Entries, TDecodeBudget&,
                                                const TOnChecked& OnChecked) override {
            ++InOrder;
            std::vector<TEntryVerdict> Verdicts(Entries.size());
            OnChecked(0, Verdicts);
            return Verdicts;
        }
        int InOrder = 0;
    };
    TTempDir Dir;
    const std::vector<std::string> Archives = {Dir / "big.zip"};
    TTempDir::WriteFile(Archives[0], std::string(20 * MiB, 'a'));
    std::atomic<int64_t> Checked{0};
    TBatchProgress Batch(Archives, &Checked);
    TRunProgress Run(Batch, 0);
    TInOrder Inner;
    TFollowedChecker Followed(Inner, Run);
    TMemoryStream Input;
    const std::string Bytes(20 * MiB, 'a');
    Input.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    TDecodeBudget Budget(TDecodeBudget::ForInput(20 * MiB));
    size_t Told = 0;
    Followed.CheckInOrder(
        Input, {Entry(0, 10, 1000)}, Budget,
        [&](size_t, std::span<const TEntryVerdict> Verdicts) { Told += Verdicts.size(); });
    // One call reached the inner checker, and its one verdict came through to the caller's own
    // callback.
    EXPECT_EQ(Inner.InOrder, 1);
    EXPECT_EQ(Told, 1u);
    // The join makes the figures below be read after ScanDone has returned; a thread destroyed
    // without it would end the program.
    std::thread([&Run] { Run.ScanDone(); }).join();
    // The entry's data ends at 30 + 10 + 1000 = 1040, so the rest of the 20 MiB must come from
    // ScanDone. Run has not ended yet.
    EXPECT_EQ(Batch.Figures().Scanned, 20 * MiB);
}

}  // namespace
