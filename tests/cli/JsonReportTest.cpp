// The JSON report written piece by piece: the layout of one dump(2) of the
// whole document, and the same bytes whether the entries' text stayed in
// memory or went through the spool.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DroppedText.h"
#include "JsonReport.h"
#include "job/Transcript.h"

namespace {

using nlohmann::ordered_json;

// Joins the pieces the writer hands out, so that tests can compare the whole document as one
// string.
std::string Written(const std::vector<TArchiveRecord>& Archives, bool Verify) {
    std::string Text;
    WriteReportJson(Archives, Verify, "1.2.3", [&](std::string_view Bytes) { Text += Bytes; });
    return Text;
}

// Entries of every shape the report gives: a name that is not UTF-8, a
// detail, a name not read, a kept and a dropped verdict.
void AddEntries(TArchiveRecord& Archive, int Count) {
    for (int Index = 0; Index < Count; ++Index) {
        TFileInfo Info;
        // The shift binds before the OR, so the offsets start at 8 GiB and count up from there.
        // They need more than 32 bits, which shows up a report that narrows them.
        Info.LocalHeaderOffset = uint64_t{1} << 33 | static_cast<uint64_t>(Index);
        Info.Method = Index % 2 == 0 ? 8 : 0;
        Info.Crc32 = 0x0DA231F3;
        // The shapes repeat every three entries: verified, CRC mismatch with a detail, and no
        // name. Only the first is a kept one, so 7 entries have 3 kept (0, 3 and 6), the (Count +
        // 2) / 3 that the layout test expects.
        Info.Reason = Index % 3 == 0   ? TVerdictReason::Verified
                      : Index % 3 == 1 ? TVerdictReason::CrcMismatch
                                       : TVerdictReason::NameEmpty;
        const std::string Detail = Index % 3 == 1 ? "CRC-32 \xff 0x1" : "";
        // The quote and the newline need escaping in JSON, and the byte E9 is not valid UTF-8
        // where it stands.
        const std::string Name = Index % 3 == 2 ? "" : "b\xe9" + std::to_string(Index) + "\"\n";
        RecordEntry(Archive, {Info, Name, Detail}, true);
    }
    // Comes after the last entry and before the report is written, the order repair_file keeps
    // too.
    Archive.Entries.Finish();
}

// Gives a finished archive, one that failed before it had entries, and a dry run. A null Spool
// keeps the entries' text in memory.
std::vector<TArchiveRecord> Archives(TReportSpool* Spool, int Count) {
    std::vector<TArchiveRecord> Records(3);
    Records[0] = {.Input = "a\xfe.zip", .Output = "a_fixed.zip", .Completed = true};
    Records[0].Entries = TEntryTexts(Spool);
    AddEntries(Records[0], Count);
    Records[1] = {.Input = "missing.zip", .Output = "missing_fixed.zip", .Error = "gone."};
    Records[2] = {.Input = "b.zip", .DryRun = true, .Completed = true};
    Records[2].Entries = TEntryTexts(Spool);
    AddEntries(Records[2], 2);
    return Records;
}

TEST(JsonReport, IsLaidOutAsOneDumpOfTheWholeDocument) {
    for (const int Count : {0, 1, 7}) {
        SCOPED_TRACE(Count);
        const std::string Text = Written(Archives(nullptr, Count), true);
        const ordered_json Json = ordered_json::parse(Text);
        // Parsing the text and dumping it again must give the same bytes. This needs ordered_json,
        // which keeps the keys in the order they were written; plain json would sort them.
        EXPECT_EQ(Json.dump(2) + "\n", Text);
        EXPECT_EQ(Json["archives"][0]["entries"].size(), static_cast<size_t>(Count));
        EXPECT_EQ(Json["archives"][0]["summary"]["found"], Count);
        EXPECT_EQ(Json["archives"][0]["summary"]["ok"], (Count + 2) / 3);
        EXPECT_EQ(Json["archives"][1]["entries"], ordered_json::array());
        // A dry run writes no archive, so its output is null and not an empty string.
        EXPECT_EQ(Json["archives"][2]["output"], nullptr);
    }
    EXPECT_EQ(Written({}, false), ordered_json::parse(Written({}, false)).dump(2) + "\n");
}

TEST(JsonReport, EntriesThroughTheSpoolGiveTheSameBytes) {
    // Enough entries to pass the spool several times.
    const int Count = static_cast<int>(3 * TEntryTexts::HeldLimit / 300);
    // Shared by both archives that have entries, and declared before them so that it is still
    // there when their text is read back.
    TReportSpool Spool;
    const std::string Spooled = Written(Archives(&Spool, Count), true);
    EXPECT_EQ(Spool.Failure(), "");
    EXPECT_EQ(Spooled, Written(Archives(nullptr, Count), true));
    // Guards the test itself: Count assumes about 300 bytes an entry, and with shorter entries the
    // text could stay below the limit and the spool go untried.
    EXPECT_GT(Spooled.size(), 3 * TEntryTexts::HeldLimit);
}

TEST(JsonReport, GivenBackNamesTheBoundOnlyWhereItStoppedAnEntry) {
    TArchiveRecord Record{.Input = "a.zip", .Output = "a_fixed.zip", .Completed = true};
    Record.Partial = true;
    Record.PartialOutput = "a_fixed_partial.zip";
    Record.GivenBack = {{30, 5, "cut.txt"}, {90, 103200, "bomb.bin", true}};
    const ordered_json Given =
        ordered_json::parse(Written({Record}, false))["archives"][0]["given_back"];
    // Comparing the whole object also proves that an entry without the bound flag has no reason
    // keys.
    EXPECT_EQ(Given[0], ordered_json::parse(R"({"offset": 30, "name": "cut.txt", "bytes": 5})"));
    // The expected words come from the table of reasons, so rewording a sentence there does not
    // break this test.
    const TVerdictText Bound = VerdictText(TVerdictReason::ExpandsTooFar);
    EXPECT_EQ(Given[1]["reason"], Bound.Code);
    EXPECT_EQ(Given[1]["reason_text"], Bound.Sentence);
    // The -v lines say it the same way.
    EXPECT_EQ(GivenBackLine("cut.txt", Record.GivenBack[0], "p.zip"),
              "cut.txt\t given back: 5 bytes in p.zip");
    EXPECT_EQ(GivenBackLine("bomb.bin", Record.GivenBack[1], "p.zip"),
              std::string("bomb.bin\t given back: 103200 bytes in p.zip (") + Bound.Code + ": " +
                  Bound.Sentence + ")");
}

}  // namespace
