// The repaired archive's self-consistency, as the fuzzer checks it: real
// repairs pass the check, and every kind of disagreement fails it.
#include <gtest/gtest.h>

#include <functional>

#include "ArchiveCheck.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

// Keeps the order of the reports and skips the dropped entries, because CheckRepairedArchive
// compares names with the central directory index by index.
std::vector<std::string> KeptNames(const TRepairResult& Result) {
    std::vector<std::string> Names;
    for (const auto& [Name, Kept] : Result.Reports) {
        if (Kept) {
            Names.push_back(Name);
        }
    }
    return Names;
}

// A deflated entry with a signed data descriptor. RejectsEveryDisagreement puts it last, so that
// its 16-byte descriptor ends right where the central directory begins.
const TEntry Streamed{.Name = "dir/streamed.txt",
                      .Data = "streamed data",
                      .Method = 8,
                      .Descriptor = TDescriptor::WithSignature};

// Called on both sides of the ZIP64 border: 65535 is the highest count the check accepts without a
// ZIP64 locator, and 65536 must have one.
std::string ManyEntries(size_t Count) {
    std::vector<TEntry> Entries(Count);
    for (size_t I = 0; I < Count; ++I) {
        Entries[I].Name = NumberedName(I);
        Entries[I].Data = std::to_string(I);
    }
    return Archive(Entries, false);
}

TEST(CheckRepairedArchive, AcceptsRepairs) {
    // These nine bytes do not parse as extra blocks: "34" reads as a length of 0x3433, with only 5
    // bytes left. FindLocalZip64 merely stops there, but ReadCentralValues rejects it, so the case
    // passes only if the repaired central header does not carry them.
    const TEntry WithExtra{.Name = "x", .Extra = "123456789"};
    const struct {
        const char* Case;
        std::string Input;
        size_t Kept;
    } Cases[] = {
        {"nothing kept", "no archive here", 0},
        {"one stored entry", Archive({TEntry{}}), 1},
        {"descriptor, extra field, prefix", Archive({Streamed, WithExtra}, false, "MZ prefix"), 2},
        {"65535 entries, no ZIP64", ManyEntries(65535), 65535},
        {"65536 entries, ZIP64 end record", ManyEntries(65536), 65536},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Case);
        const auto Result = Repair(C.Input);
        // Without this count a repair that drops everything could pass unnoticed, since the check
        // accepts empty output for an empty list of names.
        ASSERT_EQ(KeptNames(Result).size(), C.Kept);
        EXPECT_EQ(CheckRepairedArchive(Result.Output, KeptNames(Result)), "");
    }
}

TEST(CheckRepairedArchive, RejectsEveryDisagreement) {
    const auto Good = Repair(Archive({TEntry{}, Streamed}));
    const auto Names = KeptNames(Good);
    ASSERT_EQ(CheckRepairedArchive(Good.Output, Names), "");
    // Holds only while the repaired archive has no end record comment; the end record is then its
    // last 22 bytes.
    const size_t End = Good.Output.size() - 22;
    const size_t Dir = Read32(Good.Output, End + 16);
    // Local header offset of the second entry, read at byte 42 of its central header. That header
    // is found by skipping 46 bytes and the name of the first, so the first must have no extra
    // field or comment.
    const size_t Second = Read32(Good.Output, Dir + 46 + Names[0].size() + 42);
    using TMutate = std::function<void(std::string&, std::vector<std::string>&)>;
    // The first local part starts at 0, so bytes 8, 14 and 30 are its method, CRC and name. Dir -
    // 16 and Dir - 12 are the signature and CRC of the second entry's descriptor. Each case
    // changes either the bytes or the names, never both.
    const struct {
        const char* Case;
        TMutate Mutate;
    } Cases[] = {
        {"end record count", [&](auto& B, auto&) { B[End + 8] = 1; }},
        {"end record directory offset", [&](auto& B, auto&) { B[End + 16] += 1; }},
        {"end record directory size", [&](auto& B, auto&) { B[End + 12] += 1; }},
        {"end record comment", [&](auto& B, auto&) { B[End + 20] = 1; }},
        {"central header signature", [&](auto& B, auto&) { B[Dir] = 'X'; }},
        {"central header name", [&](auto& B, auto&) { B[Dir + 46] ^= 1; }},
        {"central header local offset", [&](auto& B, auto&) { B[Dir + 42] = 1; }},
        {"central header extra length", [&](auto& B, auto&) { B[Dir + 30] = 1; }},
        {"local header method", [&](auto& B, auto&) { B[8] = 9; }},
        {"local header CRC", [&](auto& B, auto&) { B[14] ^= 1; }},
        {"local header name", [&](auto& B, auto&) { B[30] ^= 1; }},
        {"descriptor CRC", [&](auto& B, auto&) { B[Dir - 12] ^= 1; }},
        {"descriptor signature", [&](auto& B, auto&) { B[Dir - 16] = 'X'; }},
        {"second local header signature", [&](auto& B, auto&) { B[Second] = 'X'; }},
        {"byte after the end record", [&](auto& B, auto&) { B += '\0'; }},
        {"byte before the first entry", [&](auto& B, auto&) { B.insert(0, 1, '\0'); }},
        {"truncated", [&](auto& B, auto&) { B.resize(10); }},
        {"reported names differ", [&](auto&, auto& N) { N[1] = "other"; }},
        {"an entry not reported", [&](auto&, auto& N) { N.pop_back(); }},
        {"bytes though nothing kept", [&](auto&, auto& N) { N.clear(); }},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Case);
        // Fresh copies for each case, so that one change cannot hide behind another.
        std::string Bytes = Good.Output;
        auto Kept = Names;
        C.Mutate(Bytes, Kept);
        EXPECT_NE(CheckRepairedArchive(Bytes, Kept), "");
    }
}

TEST(CheckRepairedArchive, RejectsZip64Disagreements) {
    const auto Good = Repair(ManyEntries(65536));
    const auto Names = KeptNames(Good);
    // Found from the end backwards: the 20-byte locator stands right before the 22-byte end
    // record, and the 56-byte ZIP64 record right before the locator.
    const size_t Locator = Good.Output.size() - 22 - 20;
    const size_t Record = Locator - 56;
    const struct {
        const char* Case;
        size_t Offset;
    } Cases[] = {
        {"locator signature", Locator},      {"locator record offset", Locator + 8},
        {"record signature", Record},        {"record version needed", Record + 14},
        {"record entry count", Record + 32}, {"record directory offset", Record + 48},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Case);
        std::string Bytes = Good.Output;
        // Flipping a bit changes the byte whatever it held. The version needed goes from 45 to 44,
        // and the count from 65536 to 65537, which no longer matches its twin at offset 24.
        Bytes[C.Offset] ^= 1;
        EXPECT_NE(CheckRepairedArchive(Bytes, Names), "");
    }
}

// The central directory carries CRCs, sizes and names from the input. A
// local header signature among them is searched like any other bytes, so a
// second repair of the repaired archive reports one header more: a repair is
// a fixed point only while its directory holds no such signature.
TEST(RepairedArchive, SignatureInCentralDirectoryIsFoundByNextRepair) {
    TEntry Entry;
    Entry.Crc = 0x04034b50;  // "PK\3\4"
    const auto First = Repair(Archive({Entry}, false));
    ASSERT_EQ(First.Reports, (std::vector<std::pair<std::string, bool>>{{"a.txt", true}}));
    const auto Second = Repair(First.Output);
    EXPECT_EQ(Second.Reports,
              (std::vector<std::pair<std::string, bool>>{{"a.txt", true}, {"", false}}));
    // The false header is reported under an empty name and not kept, so the output stays the same
    // byte for byte.
    EXPECT_EQ(Second.Output, First.Output);
}

}  // namespace
