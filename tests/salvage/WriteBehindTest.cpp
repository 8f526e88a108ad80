// The output written behind the run: pieces stored in order, tentative ones
// kept or withdrawn (cut back out where they were stored ahead), and a
// target's failure raised at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "TempDir.h"
#include "platform/Classes.h"
#include "salvage/WriteBehind.h"

namespace {

// 64 KiB of bytes that tell their offsets apart.
const TMemoryStream& Source() {
    static TMemoryStream Stream;
    if (Stream.Size() == 0) {
        std::string Bytes;
        for (int I = 0; Bytes.size() < 65536; ++I) {
            Bytes += std::to_string(I) + ',';
        }
        Bytes.resize(65536);
        Stream.Write(Bytes.data(), static_cast<int64_t>(Bytes.size()));
    }
    return Stream;
}

std::string SourceBytes(int64_t Offset, int64_t Count) {
    return {reinterpret_cast<const char*>(Source().Memory()) + Offset, static_cast<size_t>(Count)};
}

int64_t FileSize(const std::string& Path) {
    struct stat Info {};
    return ::stat(Path.c_str(), &Info) == 0 ? Info.st_size : -1;
}

// Waits until the file holds Size bytes (the thread stored that much ahead).
void WaitForSize(const std::string& Path, int64_t Size) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FileSize(Path) < Size && std::chrono::steady_clock::now() < Deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(FileSize(Path), Size);
}

struct TDecisions {
    const char* What;
    std::vector<char> Kept;  // one per tentative piece
};

// Back to back, then apart, then back to back again.
const std::vector<TWriteBehindStream::TRange> Ranges = {{0, 1000},    {1000, 3000}, {4000, 500},
                                                        {9000, 7000}, {16000, 20},  {16020, 40000}};

const std::vector<TDecisions> Patterns = {
    {"all kept", {1, 1, 1, 1, 1, 1}},
    {"the first withdrawn", {0, 1, 1, 1, 1, 1}},
    {"one in a run withdrawn", {1, 1, 0, 1, 1, 1}},
    {"the last withdrawn", {1, 1, 1, 1, 1, 0}},
    {"every other withdrawn", {0, 1, 0, 1, 0, 1}},
    {"all withdrawn", {0, 0, 0, 0, 0, 0}},
};

std::string Expected(const std::vector<char>& Kept) {
    std::string Bytes = "head";
    for (size_t I = 0; I < Ranges.size(); ++I) {
        if (Kept[I] != 0) {
            Bytes += SourceBytes(Ranges[I].Offset, Ranges[I].Count);
        }
    }
    return Bytes + "tail";
}

}  // namespace

// A target that can be cut back gets the tentative pieces stored ahead of
// their decisions and the withdrawn ones cut out again; one that cannot
// waits for each decision. Both end with the same bytes.
TEST(WriteBehind, KeepsTheKeptPiecesInOrderWhetherStoredAheadOrNot) {
    for (const bool Ahead : {true, false}) {
        for (const TDecisions& Case : Patterns) {
            SCOPED_TRACE(std::string(Case.What) + (Ahead ? ", stored ahead" : ", in order"));
            TTempDir Dir;
            TFileStream File(Dir / "out.zip", TFileStream::TMode::Create);
            TMemoryStream Memory;
            TStream& Target = Ahead ? static_cast<TStream&>(File) : Memory;
            ASSERT_EQ(Target.CanSetSize(), Ahead);
            {
                TWriteBehindStream Output(Target);
                Output.Write("head", 4);
                const uint64_t First = Output.CopyTentatively(Source(), Ranges);
                if (Ahead) {
                    int64_t All = 4;
                    for (const auto& Range : Ranges) {
                        All += Range.Count;
                    }
                    WaitForSize(Dir / "out.zip", All);
                }
                // Decided in two calls, as the checks end.
                Output.Decide(First, {Case.Kept.begin(), Case.Kept.begin() + 2});
                Output.Decide(First + 2, {Case.Kept.begin() + 2, Case.Kept.end()});
                Output.Write("tail", 4);
                EXPECT_EQ(Output.Position(), static_cast<int64_t>(Expected(Case.Kept).size()));
                Output.Finish();
            }
            const std::string Stored =
                Ahead ? TTempDir::ReadFile(Dir / "out.zip")
                      : std::string(reinterpret_cast<const char*>(Memory.Memory()),
                                    static_cast<size_t>(Memory.Size()));
            EXPECT_EQ(Stored, Expected(Case.Kept));
        }
    }
}

TEST(WriteBehind, FinishRaisesWhatTheTargetFailedWith) {
    // Fails its second store, or stores one byte less than it is given.
    class TFailing : public TStream {
      public:
        explicit TFailing(bool Short) : FShort(Short) {}
        int64_t Position() const override { return FSize; }
        int64_t Size() const override { return FSize; }
        int64_t Write(const void*, int64_t Count) override {
            if (++FWrites == 2) {
                if (!FShort) {
                    throw Exception("Cannot write to file out.zip: No space left on device");
                }
                return Count - 1;
            }
            FSize += Count;
            return Count;
        }
        int FWrites = 0;

      private:
        bool FShort;
        int64_t FSize = 0;
    };
    const std::pair<bool, std::string> Cases[] = {
        {false, "Cannot write to file out.zip: No space left on device"},
        {true, "Stream write error"},
    };
    for (const auto& [Short, Message] : Cases) {
        TFailing Target(Short);
        TWriteBehindStream Output(Target);
        for (int I = 0; I < 5; ++I) {
            Output.CopyFrom(Source(), 0, 100);
            Output.Write("x", 1);
        }
        try {
            Output.Finish();
            ADD_FAILURE() << "no failure raised";
        } catch (const Exception& Error) {
            EXPECT_EQ(Error.Message(), Message);
        }
        EXPECT_EQ(Target.FWrites, 2);  // nothing stored after the failure
    }
}

// A run that ends early (an exception, a cancel) leaves tentative pieces
// undecided: the stream is destroyed without waiting for them.
TEST(WriteBehind, ADestroyedStreamWaitsForNoDecision) {
    TMemoryStream Target;
    {
        TWriteBehindStream Output(Target);
        Output.CopyFrom(Source(), 0, 10);
        Output.CopyTentatively(Source(), Ranges);
    }
    EXPECT_LE(Target.Size(), 10);
}
