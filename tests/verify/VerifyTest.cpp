// Verification of the kept entries' data: one small archive per reason,
// the bad entries that other readers reject, bombs, zipalign padding, and
// verdicts that do not depend on the number of threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <thread>

#include "Compress.h"
#include "Crc32.h"
#include "VerifyChecker.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

struct TJudged {
    std::string Name;
    TVerdictReason Reason;
    std::string Detail;
    uint32_t Warnings = 0;
};

struct TVerified {
    std::vector<TJudged> Judged;
    TRepairResult Result;
};

TVerified RepairVerified(const std::string& Input, int Threads = 2) {
    TWorkerPool Pool(Threads);
    TVerifyChecker Checker(Pool);
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    TVerified Verified;
    Verified.Result = Repair(ArcMend, Input, [&](const TEntryReport& Report) {
        Verified.Judged.push_back({std::string(Report.Filename), Report.Info.Reason,
                                   std::string(Report.Detail), Report.Info.Warnings});
    });
    return Verified;
}

const std::string Text = [] {
    std::string Bytes;
    for (int I = 0; I < 2000; ++I) {
        Bytes += "line " + std::to_string(I * 7919 % 1000) + " of the test text\n";
    }
    return Bytes;
}();

TEntry Compressed(uint16_t Method, std::string Data, const std::string& Content = Text) {
    return CompressedEntry("data.txt", Method, std::move(Data), Content);
}

std::string Cut(const std::string& Bytes) {
    return Bytes.substr(0, Bytes.size() * 2 / 3);
}

struct TVerifyCase {
    std::string What;
    std::function<TEntry()> Entry;
    TVerdictReason Expected;
    const char* DetailHas = "";
    // The warning beside a kept verdict; Sound for none.
    TVerdictReason Warns = TVerdictReason::Sound;
};

void PrintTo(const TVerifyCase& Case, std::ostream* Out) {
    *Out << Case.What;
}

class VerifyEntries : public testing::TestWithParam<TVerifyCase> {};

TEST_P(VerifyEntries, GivesTheReasonAndKeepsOnlyWhatPasses) {
    const TVerifyCase& Case = GetParam();
    TEntry Bad = Case.Entry();
    TEntry Good;
    Good.Name = "good.txt";
    Good.Data = "sound";
    const TVerified Verified = RepairVerified(Archive({Good, Bad, Good}, false));

    ASSERT_EQ(Verified.Judged.size(), 3u);
    EXPECT_EQ(Verified.Judged[0].Reason, TVerdictReason::Verified);
    EXPECT_EQ(Verified.Judged[2].Reason, TVerdictReason::Verified);
    const TJudged& Judged = Verified.Judged[1];
    EXPECT_EQ(Judged.Reason, Case.Expected)
        << VerdictText(Judged.Reason).Code << ": " << Judged.Detail;
    EXPECT_NE(Judged.Detail.find(Case.DetailHas), std::string::npos) << Judged.Detail;
    TEntryVerdict Warned;
    if (Case.Warns != TVerdictReason::Sound) {
        Warned.Warn(Case.Warns);
    }
    EXPECT_EQ(Judged.Warnings, Warned.Warnings);

    const bool Kept = IsKept(Case.Expected);
    ASSERT_EQ(Verified.Result.Reports.size(), 3u);
    EXPECT_EQ(Verified.Result.Reports[1].second, Kept);
    // The output holds the sound entries and the bad one only when it passed.
    const size_t Count = Read16(Verified.Result.Output, Verified.Result.Output.size() - 12);
    EXPECT_EQ(Count, Kept ? 3u : 2u);
    EXPECT_EQ(Verified.Result.Output.find(Bad.Data) != std::string::npos, Kept);
}

// Each method that verification decodes: its data whole, and cut short.
struct TMethod {
    const char* Name;
    uint16_t Method;
    uint16_t Flags;
    std::string (*Compress)(const std::string&);
};

const TMethod Methods[] = {
    {"deflate", 8, 0, [](const std::string& Data) { return Deflate(Data); }},
    {"bzip2", 12, 0, [](const std::string& Data) { return Bzip2(Data); }},
    {"lzma with end marker", 14, 2, [](const std::string& Data) { return Lzma(Data, true); }},
    {"lzma without end marker", 14, 0, [](const std::string& Data) { return Lzma(Data, false); }},
    {"zstd", 93, 0, [](const std::string& Data) { return Zstd(Data); }},
    {"xz", 95, 0, [](const std::string& Data) { return Xz(Data); }},
};

std::vector<TVerifyCase> MethodCases() {
    std::vector<TVerifyCase> Cases;
    for (const TMethod& M : Methods) {
        Cases.push_back({M.Name,
                         [M] {
                             return With(Compressed(M.Method, M.Compress(Text)),
                                         [&](TEntry& E) { E.Flags = M.Flags; });
                         },
                         TVerdictReason::Verified});
        Cases.push_back({std::string(M.Name) + " cut short",
                         [M] {
                             return With(Compressed(M.Method, Cut(M.Compress(Text))),
                                         [&](TEntry& E) { E.Flags = M.Flags; });
                         },
                         TVerdictReason::DataDoesNotDecode});
    }
    return Cases;
}

const TVerifyCase VerifyCases[] = {
    // Data that is whole.
    {"stored", [] { return Compressed(0, Text); }, TVerdictReason::Verified},
    {"stored empty", [] { return Compressed(0, "", ""); }, TVerdictReason::Verified},
    // Zero padding after the blocks, as zipalign writes it, is no damage.
    {"zipalign padding",
     [] { return With(Compressed(0, Text), [](TEntry& E) { E.Extra = std::string(3, '\0'); }); },
     TVerdictReason::Verified},
    {"zipalign padding after a block",
     [] {
         return With(Compressed(0, Text), [](TEntry& E) {
             E.Extra = std::string("UT\x05\x00\x01\x00\x00\x00\x00", 9) + std::string(7, '\0');
         });
     },
     TVerdictReason::Verified},
    // ZIP64: the sizes checked are the block's (and a 24-byte descriptor's).
    {"zip64 deflate",
     [] { return With(Compressed(8, Deflate(Text)), [](TEntry& E) { E.Zip64 = TZip64::Masked; }); },
     TVerdictReason::Verified},
    {"zip64 streamed deflate",
     [] {
         return With(Compressed(8, Deflate(Text)), [](TEntry& E) {
             E.Zip64 = TZip64::Masked;
             E.Descriptor = TDescriptor::WithSignature;
         });
     },
     TVerdictReason::Verified},
    {"zip64 with a wrong size",
     [] {
         return With(Compressed(8, Deflate(Text)), [](TEntry& E) {
             E.Zip64 = TZip64::Masked;
             E.UncompressedSize = Text.size() - 1;
         });
     },
     TVerdictReason::SizeMismatch, "more than"},
    // Kept, not checked.
    {"traditionally encrypted",
     [] {
         return With(Compressed(8, "123456789012" + Deflate(Text)), [](TEntry& E) { E.Flags = 1; });
     },
     TVerdictReason::Encrypted},
    {"AES", [] { return Compressed(99, Deflate(Text)); }, TVerdictReason::Encrypted},
    {"deflate64", [] { return Compressed(9, Deflate(Text)); }, TVerdictReason::MethodNotSupported,
     "method 9"},
    {"PPMd", [] { return Compressed(98, Deflate(Text)); }, TVerdictReason::MethodNotSupported,
     "method 98"},
    // What other readers call "Bad CRC-32", "Data Error", "Headers Error".
    {"stored with a wrong CRC",
     [] { return With(Compressed(0, Text), [](TEntry& E) { E.Crc = Crc32(Text) ^ 1; }); },
     TVerdictReason::CrcMismatch, "recorded"},
    {"deflate with a wrong CRC",
     [] { return With(Compressed(8, Deflate(Text)), [](TEntry& E) { E.Crc = 0; }); },
     TVerdictReason::CrcMismatch},
    {"deflate with an invalid block type",
     [] { return Compressed(8, std::string("\x07\x00\x00\x00", 4) + Deflate(Text)); },
     TVerdictReason::DataDoesNotDecode, "block"},
    {"bzip2 that is not bzip2", [] { return Compressed(12, Deflate(Text)); },
     TVerdictReason::DataDoesNotDecode, "bzip2"},
    // A dictionary of 1 GiB for 1 GiB of content: more memory than a check
    // may take, so not checked rather than called damaged. The data is
    // padded to as many bytes as 1 GiB of LZMA needs at least.
    {"lzma with a huge dictionary",
     [] {
         return With(Compressed(14, std::string("\x10\x02\x05\x00\x5d\x00\x00\x00\x40", 9) +
                                        Lzma(Text, false).substr(9) + std::string(140'000, '\0')),
                     [](TEntry& E) { E.UncompressedSize = 1u << 30; });
     },
     TVerdictReason::MethodNotSupported, "256 MiB"},
    // Recorded as small as 2 bytes of LZMA could make, so that the decoder
    // reads them.
    {"lzma header cut short",
     [] { return With(Compressed(14, "\x10\x02"), [](TEntry& E) { E.UncompressedSize = 16000; }); },
     TVerdictReason::DataDoesNotDecode, "header"},
    {"xz that is not xz", [] { return Compressed(95, Zstd(Text)); },
     TVerdictReason::DataDoesNotDecode},
    // Caught by the scan already: stored sizes must be equal.
    {"stored shorter than recorded",
     [] {
         return With(Compressed(0, Text), [](TEntry& E) { E.UncompressedSize = Text.size() + 1; });
     },
     TVerdictReason::StoredSizesDiffer},
    {"deflate to less than recorded",
     [] {
         return With(Compressed(8, Deflate(Text)),
                     [](TEntry& E) { E.UncompressedSize = Text.size() + 9; });
     },
     TVerdictReason::SizeMismatch, "not the recorded"},
    // A bomb: a megabyte of zeros recorded as 1000 bytes stops at 1001.
    {"deflate to more than recorded",
     [] {
         const std::string Zeros(1 << 20, '\0');
         return With(Compressed(8, Deflate(Zeros), Zeros),
                     [](TEntry& E) { E.UncompressedSize = 1000; });
     },
     TVerdictReason::SizeMismatch, "more than the recorded 1000"},
    // Frames that follow each other are one stream: every one is checked.
    {"zstd of two frames",
     [] { return Compressed(93, Zstd(Text.substr(0, 100)) + Zstd(Text.substr(100))); },
     TVerdictReason::Verified},
    {"zstd of two frames, the second cut short",
     [] { return Compressed(93, Zstd(Text.substr(0, 100)) + Cut(Zstd(Text.substr(100)))); },
     TVerdictReason::DataDoesNotDecode},
    {"zstd to more than recorded",
     [] {
         const std::string Zeros(1 << 20, '\0');
         return With(Compressed(93, Zstd(Zeros), Zeros),
                     [](TEntry& E) { E.UncompressedSize = 1000; });
     },
     TVerdictReason::SizeMismatch, "more than"},
    // A local extra field that does not parse: readers get past it, so an
    // entry whose data checks out is kept with a warning; one whose data
    // cannot be checked has nothing to vouch for it.
    {"extra block longer than the field",
     [] {
         return With(Compressed(0, Text),
                     [](TEntry& E) { E.Extra = std::string("UT\x20\x00\x01\x00\x00\x00", 8); });
     },
     TVerdictReason::Verified, "", TVerdictReason::ExtraFieldUnparsed},
    {"extra field of stray bytes",
     [] { return With(Compressed(0, Text), [](TEntry& E) { E.Extra = "\x01\x02"; }); },
     TVerdictReason::Verified, "", TVerdictReason::ExtraFieldUnparsed},
    {"alignment padding of 0xFF bytes",
     [] {
         return With(Compressed(8, Deflate(Text)), [](TEntry& E) {
             E.Extra = ExtraBlock(0x5455, std::string(5, '\x01')) + "\xFF\xFF\xFF";
         });
     },
     TVerdictReason::Verified, "", TVerdictReason::ExtraFieldUnparsed},
    {"ZIP64 block with padding after it",
     [] {
         return With(Compressed(8, Deflate(Text)), [](TEntry& E) {
             E.Extra = ExtraBlock(ZipLayout::Zip64ExtraId,
                                  LittleEndian(Text.size(), 8) + LittleEndian(E.Data.size(), 8)) +
                       "\xFF\xFF";
             E.CompressedSize = E.UncompressedSize = ZipLayout::Zip64Overflow;
         });
     },
     TVerdictReason::Verified, "", TVerdictReason::ExtraFieldUnparsed},
    {"unparsable extra field and a wrong CRC",
     [] {
         return With(Compressed(0, Text), [](TEntry& E) {
             E.Extra = "\x01\x02";
             E.Crc = 0;
         });
     },
     TVerdictReason::CrcMismatch},
    {"unparsable extra field on an encrypted entry",
     [] {
         return With(Compressed(8, "123456789012" + Deflate(Text)), [](TEntry& E) {
             E.Flags = 1;
             E.Extra = "\x01\x02";
         });
     },
     TVerdictReason::ExtraFieldDamaged},
};
// Bombs: long runs of zeros with a recorded size that no stream of their
// length can decode to, dropped before any decoding; and deflate's bound
// itself, which a recorded size may reach but not pass.
std::vector<TVerifyCase> BombCases() {
    static const std::string Zeros(4 << 20, '\0');
    const auto Lying = [](uint16_t Method, std::string Data, uint64_t Uncompressed) {
        return With(Compressed(Method, std::move(Data), Zeros), [&](TEntry& E) {
            E.UncompressedSize = Uncompressed;
            E.Zip64 = TZip64::Masked;
        });
    };
    const uint64_t Huge = uint64_t{1} << 63;
    std::vector<TVerifyCase> Cases = {
        {"bzip2 bomb", [=] { return Lying(12, Bzip2(Zeros), Huge); }, TVerdictReason::ExpandsTooFar,
         "at most"},
        {"deflate bomb", [=] { return Lying(8, Deflate(Zeros), Huge); },
         TVerdictReason::ExpandsTooFar, "at most"},
        {"xz bomb", [=] { return Lying(95, Xz(Zeros), Huge); }, TVerdictReason::ExpandsTooFar,
         "at most"},
        {"zstd bomb", [=] { return Lying(93, Zstd(Zeros), Huge); }, TVerdictReason::ExpandsTooFar,
         "at most"},
        {"deflate recorded at 1032 times its compressed size",
         [=] {
             const std::string Data = Deflate(Zeros);
             return Lying(8, Data, 1032 * Data.size());
         },
         TVerdictReason::SizeMismatch, "decodes to 4194304 bytes"},
        {"deflate recorded one byte past 1032 times its compressed size",
         [=] {
             const std::string Data = Deflate(Zeros);
             return Lying(8, Data, 1032 * Data.size() + 1);
         },
         TVerdictReason::ExpandsTooFar, "at most"},
    };
    return Cases;
}

INSTANTIATE_TEST_SUITE_P(Reasons, VerifyEntries, testing::ValuesIn(VerifyCases));
INSTANTIATE_TEST_SUITE_P(Bombs, VerifyEntries, testing::ValuesIn(BombCases()));
INSTANTIATE_TEST_SUITE_P(Methods, VerifyEntries, testing::ValuesIn(MethodCases()));

// What the scan drops, verification never sees: each such entry keeps the
// scan's own reason, and its dropped report, with a checker as without one.
TEST(VerifyEntries, LeaveTheScansVerdictsOnWhatTheScanDropped) {
    const std::string Inputs[] = {
        LocalPart({.Name = std::string(81, 'n')}).substr(0, 70),
        Archive({{.Name = "past the end", .Data = "", .NameLength = 60}}, false),
        LocalPart({.Name = "cut", .Descriptor = TDescriptor::WithSignature}).substr(0, 40),
        Archive({{.CompressedSize = 5000}}, false),
        Archive({{.Data = std::string(100, 'x'), .UncompressedSize = 10}}, false),
    };
    for (const std::string& Input : Inputs) {
        SCOPED_TRACE(Input.size());
        TArcMend Plain(nullptr);
        std::vector<TVerdictReason> Scanned;
        const TRepairResult Unverified = Repair(Plain, Input, [&](const TEntryReport& Report) {
            Scanned.push_back(Report.Info.Reason);
        });
        const TVerified Verified = RepairVerified(Input);
        ASSERT_EQ(Verified.Judged.size(), 1u);
        ASSERT_EQ(Scanned.size(), 1u);
        EXPECT_FALSE(IsKept(Scanned[0])) << VerdictText(Scanned[0]).Code;
        EXPECT_EQ(Verified.Judged[0].Reason, Scanned[0])
            << VerdictText(Verified.Judged[0].Reason).Code;
        EXPECT_EQ(Verified.Result.Reports, Unverified.Reports);
    }
}

// The scan's warning on a name flagged UTF-8 that is not stays beside the
// verdict of verification, which keeps the entry.
TEST(VerifyEntries, KeepTheWarningOfANameThatIsNotUtf8) {
    const TEntry Bad = With(Compressed(8, Deflate(Text)), [](TEntry& E) {
        E.Name = "caf\x82.txt";
        E.Flags = 0x0800;
    });
    const TVerified Verified = RepairVerified(Archive({Bad}, false));
    ASSERT_EQ(Verified.Judged.size(), 1u);
    EXPECT_EQ(Verified.Judged[0].Reason, TVerdictReason::Verified);
    TEntryVerdict Expected;
    Expected.Warn(TVerdictReason::NameNotUtf8);
    EXPECT_EQ(Verified.Judged[0].Warnings, Expected.Warnings);
    const std::string Local = LocalPart(Bad);
    EXPECT_EQ(Verified.Result.Output.substr(0, Local.size()), Local);
    EXPECT_EQ(Read16(Verified.Result.Output, Local.size() + 8), 0u);
}

TEST(VerdictReasons, HaveDistinctCodesAndSentences) {
    std::set<std::string> Codes;
    for (int Value = 0; Value < static_cast<int>(std::size(VerdictReasons)); ++Value) {
        const TVerdictText Text = VerdictText(static_cast<TVerdictReason>(Value));
        EXPECT_STRNE(Text.Code, "unknown") << Value;
        EXPECT_TRUE(Codes.insert(Text.Code).second) << Text.Code;
        EXPECT_GT(std::string(Text.Sentence).size(), 10u) << Text.Code;
    }
}

// Many entries, some bad: the same reports and the same output bytes on one
// thread as on several.
TEST(VerifyThreads, ReportsAndOutputDoNotDependOnTheThreadCount) {
    std::vector<TEntry> Entries;
    for (int I = 0; I < 200; ++I) {
        const std::string Content = Text.substr(static_cast<size_t>(I) * 37, 500 + I);
        TEntry E = Compressed(I % 3 == 0 ? 0 : 8, I % 3 == 0 ? Content : Deflate(Content), Content);
        E.Name = "entry" + std::to_string(I);
        if (I % 7 == 3) {
            E.Crc = 0;
        }
        Entries.push_back(E);
    }
    const std::string Input = Archive(Entries, false);
    const TVerified One = RepairVerified(Input, 1);
    size_t Dropped = 0;
    for (const TJudged& Judged : One.Judged) {
        Dropped += Judged.Reason == TVerdictReason::CrcMismatch ? 1 : 0;
    }
    EXPECT_EQ(Dropped, 29u);
    for (const int Threads : {2, 4, 8}) {
        SCOPED_TRACE(Threads);
        const TVerified Many = RepairVerified(Input, Threads);
        EXPECT_EQ(Many.Result.Reports, One.Result.Reports);
        EXPECT_EQ(Many.Result.Output, One.Result.Output);
    }
}

// The check that writes behind it hears of every verdict once, in the order
// of the entries, whatever order the threads take them in (large entries
// first), and the verdicts are those of the plain check.
TEST(VerifyThreads, TellEveryVerdictOnceInTheEntriesOrder) {
    class TRecording : public TEntryChecker {
      public:
        explicit TRecording(TEntryChecker& Inner) : FInner(Inner) {}
        std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t Size,
                                         const TEntryList& Entries,
                                         TDecodeBudget& Budget) override {
            return FInner.Check(Buffer, Size, Entries, Budget);
        }
        std::vector<TEntryVerdict> CheckInOrder(const TCustomMemoryStream& Input,
                                                const TEntryList& Entries, TDecodeBudget& Budget,
                                                const TOnChecked& OnChecked) override {
            size_t Next = 0;
            const std::vector<TEntryVerdict> Told = FInner.CheckInOrder(
                Input, Entries, Budget, [&](size_t First, std::span<const TEntryVerdict> Verdicts) {
                    EXPECT_EQ(First, Next);
                    Next = First + Verdicts.size();
                    OnChecked(First, Verdicts);
                });
            EXPECT_EQ(Next, Entries.size());
            const std::vector<TEntryVerdict> Plain =
                FInner.Check(Input.Memory(), Input.Size(), Entries, Budget);
            EXPECT_EQ(Told.size(), Plain.size());
            for (size_t I = 0; I < Told.size() && I < Plain.size(); ++I) {
                EXPECT_EQ(Told[I].Reason, Plain[I].Reason) << I;
            }
            ++Calls;
            return Told;
        }
        int Calls = 0;

      private:
        TEntryChecker& FInner;
    };
    std::vector<TEntry> Entries;
    for (int I = 0; I < 600; ++I) {
        // Every 50th entry large, so that it is taken on its own and early.
        const std::string Content =
            I % 50 == 7 ? std::string(600000 + I, 'x')
                        : Text.substr(static_cast<size_t>(I) * 37 % 9000, 20 + I % 400);
        TEntry E = Compressed(I % 3 == 0 ? 0 : 8, I % 3 == 0 ? Content : Deflate(Content), Content);
        E.Name = "entry" + std::to_string(I);
        if (I % 11 == 5) {
            E.Crc = 0;
        }
        Entries.push_back(E);
    }
    TWorkerPool Pool(4);
    TVerifyChecker Verify(Pool);
    TRecording Checker(Verify);
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    const TRepairResult Result = Repair(ArcMend, Archive(Entries, false));
    EXPECT_EQ(Checker.Calls, 1);
    ASSERT_EQ(Result.Reports.size(), Entries.size());
    for (size_t I = 0; I < Entries.size(); ++I) {
        EXPECT_EQ(Result.Reports[I].second, I % 11 != 5) << I;
    }
}

TEST(VerifyCancel, PassesOverTheEntriesOnceTheFlagIsSet) {
    TWorkerPool Pool(2);
    TVerifyChecker Checker(Pool);
    std::atomic<bool> Cancel{true};
    Checker.SetCancel(&Cancel);
    const std::string Input = Archive({Compressed(8, Deflate(Text))}, false);
    TFileInfo Entry;
    Entry.LocalHeaderOffset = 0;
    Entry.NameLength = 8;
    Entry.CompressedSize = Input.size() - Entry.DataOffset();
    Entry.UncompressedSize = Text.size();
    Entry.Crc32 = Crc32(Text);
    Entry.Method = 8;
    const auto* Buffer = reinterpret_cast<const uint8_t*>(Input.data());
    const auto Size = static_cast<int64_t>(Input.size());
    TDecodeBudget Budget;
    EXPECT_EQ(Checker.Check(Buffer, Size, {Entry}, Budget)[0].Reason, TVerdictReason::Sound);
    Cancel = false;
    EXPECT_EQ(Checker.Check(Buffer, Size, {Entry}, Budget)[0].Reason, TVerdictReason::Verified);
}

// A flag set while an entry decodes (8 GiB of zeros, seconds of work) stops
// that decode: the entry is passed over, as one not yet begun, rather than
// judged once the whole stream has been decoded.
TEST(VerifyCancel, StopsADecodeUnderWay) {
    TWorkerPool Pool(1);
    TVerifyChecker Checker(Pool);
    std::atomic<bool> Cancel{false};
    Checker.SetCancel(&Cancel);
    const std::string Data = DeflateZeros(8 << 10);
    const std::string Input = LocalPart({.Name = "zeros", .Data = Data, .Method = 8});
    TFileInfo Entry;
    Entry.NameLength = 5;
    Entry.Method = 8;
    Entry.CompressedSize = Data.size();
    Entry.UncompressedSize = uint64_t{8} << 30;
    Entry.Crc32 = 1;  // wrong: a decode that runs to its end says crc-mismatch
    std::thread Setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Cancel = true;
    });
    TDecodeBudget Budget;
    const std::vector<TEntryVerdict> Verdicts =
        Checker.Check(reinterpret_cast<const uint8_t*>(Input.data()),
                      static_cast<int64_t>(Input.size()), {Entry}, Budget);
    Setter.join();
    EXPECT_EQ(Verdicts[0].Reason, TVerdictReason::Sound) << VerdictText(Verdicts[0].Reason).Code;
}

TEST(VerifyCrc32, MatchesTheCheckValueWholeAndInPieces) {
    const std::string Check = "123456789";
    const auto* Bytes = reinterpret_cast<const uint8_t*>(Check.data());
    EXPECT_EQ(Crc32Update(0, Bytes, Check.size()), 0xCBF43926u);
    for (size_t Split = 0; Split <= Check.size(); ++Split) {
        SCOPED_TRACE(Split);
        EXPECT_EQ(Crc32Update(Crc32Update(0, Bytes, Split), Bytes + Split, Check.size() - Split),
                  0xCBF43926u);
    }
    EXPECT_EQ(Crc32Update(0, reinterpret_cast<const uint8_t*>(Text.data()), Text.size()),
              Crc32(Text));
}

}  // namespace
