// ZIP64 in and out: sizes from the local ZIP64 block and from 24-byte
// descriptors, damaged ZIP64 blocks, and the ZIP64 records written where a
// size or an offset outgrows its 32-bit field. Large values are faked on
// small data where the check is structural.
#include <gtest/gtest.h>

#include <cctype>

#include "ArchiveCheck.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

constexpr uint64_t Max32 = 0xFFFFFFFF;

// Deflate's code for an empty stored block: 5 bytes standing for 0 bytes,
// so any uncompressed size passes the allowance.
const std::string Deflated5("\x01\x00\x00\xff\xff", 5);

TEntry Zip64Entry(TZip64 Kind, uint16_t Method = 0, std::string Data = "hello") {
    TEntry E;
    E.Name = "big.bin";
    E.VersionNeeded = 45;
    E.Method = Method;
    E.Data = std::move(Data);
    E.Zip64 = Kind;
    return E;
}

TEntry Streamed64(std::string Data) {
    TEntry E = Zip64Entry(TZip64::Masked, 8, std::move(Data));
    E.Descriptor = TDescriptor::WithSignature;
    return E;
}

TEntry WithSizes(TEntry E, uint64_t Compressed, uint64_t Uncompressed) {
    E.CompressedSize = Compressed;
    E.UncompressedSize = Uncompressed;
    return E;
}

struct TJudged {
    TVerdictReason Reason;
    uint64_t Compressed;
    uint64_t Uncompressed;
    uint8_t DescriptorLength;
};

struct TZip64Case {
    const char* What;
    std::string Input;
    TJudged Expected;
    // The entry as the repaired archive's directory must describe it, when kept.
    std::optional<TEntry> Central;
};

std::vector<TZip64Case> Cases() {
    using R = TVerdictReason;
    const TEntry Stored = Zip64Entry(TZip64::Masked);
    const TEntry Deflated = WithSizes(Zip64Entry(TZip64::Masked, 8, Deflated5), 5, 0);
    TEntry Behind = Zip64Entry(TZip64::Masked);  // as bsdtar orders its blocks
    Behind.Extra = ExtraBlock(0x5455, std::string("\3abcdefgh", 9)) +
                   ExtraBlock(0x7875, std::string("\1\4\0\0\0\0\4\0\0\0\0", 11));
    const TEntry Plain = Zip64Entry(TZip64::Plain);
    // The local compressed size is wrong; the block's is right.
    TEntry UncompressedOnly = WithSizes(Zip64Entry(TZip64::None), 9, Max32);
    UncompressedOnly.Extra = ExtraBlock(1, LittleEndian(5, 8) + LittleEndian(5, 8));
    const TEntry Small64 = Streamed64(std::string(40, 'd'));
    TEntry Short = WithSizes(Zip64Entry(TZip64::None), Max32, Max32);
    Short.Extra = ExtraBlock(1, LittleEndian(5, 8));
    TEntry Overrun = WithSizes(Zip64Entry(TZip64::None), Max32, Max32);
    Overrun.Extra = ExtraBlock(1, LittleEndian(5, 8) + LittleEndian(5, 8)).substr(0, 12);
    // A descriptor whose low 32 bits of compressed size match the distance
    // while the high ones do not.
    std::string Wrong = LocalPart(Streamed64("abc"));
    Wrong[Wrong.size() - 12] = '\1';
    const std::string Cut = LocalPart(Streamed64("abc"));

    std::vector<TZip64Case> Table = {
        {"stored, sizes in the ZIP64 block", Archive({Stored}), {R::Sound, 5, 5, 0}, Stored},
        {"deflated, sizes in the ZIP64 block", Archive({Deflated}), {R::Sound, 5, 0, 0}, Deflated},
        {"ZIP64 block after other blocks", Archive({Behind}), {R::Sound, 5, 5, 0}, Behind},
        {"ZIP64 block beside sizes that fit", Archive({Plain}), {R::Sound, 5, 5, 0}, Plain},
        {"only the uncompressed size is 0xFFFFFFFF: both come from the block",
         Archive({UncompressedOnly}),
         {R::Sound, 5, 5, 0},
         std::nullopt},
        {"24-byte descriptor", Archive({Small64}, false), {R::Sound, 40, 40, 24}, Small64},
        {"ZIP64 block missing",
         Archive({WithSizes(Zip64Entry(TZip64::None), Max32, 5)}),
         {R::Zip64FieldMissing, Max32, 5, 0},
         std::nullopt},
        {"ZIP64 block short",
         Archive({Short}),
         {R::Zip64FieldMissing, Max32, Max32, 0},
         std::nullopt},
        {"ZIP64 block overruns the extra field",
         Archive({Overrun}),
         {R::Zip64FieldMissing, Max32, Max32, 0},
         std::nullopt},
        {"descriptor's 8-byte size differs in its high bits",
         Wrong + "tail",
         {R::NoDescriptor, 0, 0, 0},
         std::nullopt},
        {"24-byte descriptor cut off",
         Cut.substr(0, Cut.size() - 4) + "x",
         {R::DataTruncated, 0, 0, 0},
         std::nullopt},
    };
    // Java: the 24-byte descriptor of an entry of 4 GiB or more, with no
    // ZIP64 block to announce it, followed by a record or the file's end;
    // and the 16-byte descriptor of an empty entry followed by a header.
    TEntry Java = Streamed64(Deflated5);
    Java.Zip64 = TZip64::Unannounced;
    Java.VersionNeeded = 20;
    Java.UncompressedSize = uint64_t{1} << 33;
    TEntry EmptyDir = Streamed64(std::string("\3\0", 2));
    EmptyDir.Zip64 = TZip64::None;
    EmptyDir.UncompressedSize = 0;
    Table.push_back({"24-byte descriptor with no ZIP64 block, then the directory",
                     Archive({Java}),
                     {R::Sound, 5, uint64_t{1} << 33, 24},
                     Java});
    Table.push_back({"24-byte descriptor with no ZIP64 block, at the end",
                     Archive({Java}, false),
                     {R::Sound, 5, uint64_t{1} << 33, 24},
                     Java});
    // Damage right after an empty entry's descriptor: without a record or
    // the end behind 24 bytes, the descriptor stays one of 16.
    Table.push_back({"16-byte descriptor of an empty entry, then damage",
                     LocalPart(EmptyDir) + LittleEndian(uint64_t{1} << 33, 8) + "garbage",
                     {R::Sound, 2, 0, 16},
                     std::nullopt});
    Table.push_back({"16-byte descriptor of an empty entry, then a header",
                     Archive({EmptyDir, Java}, false),
                     {R::Sound, 2, 0, 16},
                     std::nullopt});
    // Sizes just below, at and above 0xFFFFFFFF: only those that do not fit
    // go into the directory's ZIP64 field.
    for (const uint64_t U : {Max32 - 1, Max32, Max32 + 1, uint64_t{1} << 40}) {
        const TEntry E = WithSizes(Zip64Entry(TZip64::Masked, 8, Deflated5), 5, U);
        Table.push_back({"uncompressed size near 4 GiB", Archive({E}), {R::Sound, 5, U, 0}, E});
        TEntry S = Streamed64(Deflated5);
        S.UncompressedSize = U;
        Table.push_back({"uncompressed size near 4 GiB in a descriptor",
                         Archive({S}),
                         {R::Sound, 5, U, 24},
                         S});
    }
    for (const uint64_t C : {Max32, Max32 + 5, ~uint64_t{0}}) {
        Table.push_back({"compressed size past the end, never wrapped",
                         Archive({WithSizes(Zip64Entry(TZip64::Masked), C, ~uint64_t{0})}),
                         {R::DataTruncated, C, ~uint64_t{0}, 0},
                         std::nullopt});
    }
    return Table;
}

TEST(Zip64, EntriesAreJudgedOnTheir64BitSizes) {
    for (const TZip64Case& Case : Cases()) {
        SCOPED_TRACE(Case.What);
        TArcMend ArcMend(nullptr);
        std::vector<TJudged> Judged;
        const TRepairResult Result = Repair(ArcMend, Case.Input, [&](const TEntryReport& Report) {
            const TFileInfo& Info = Report.Info;
            Judged.push_back({Report.Info.Reason, Info.CompressedSize, Info.UncompressedSize,
                              Info.DescriptorLength});
            // The 32-bit view of the same values.
            EXPECT_EQ(View32(Info.CompressedSize), std::min(Info.CompressedSize, Max32));
            EXPECT_EQ(View32(Info.UncompressedSize), std::min(Info.UncompressedSize, Max32));
        });
        ASSERT_FALSE(Judged.empty());
        const TJudged& First = Judged.front();
        EXPECT_EQ(VerdictText(First.Reason).Code,
                  std::string(VerdictText(Case.Expected.Reason).Code));
        if (Case.Expected.Reason == TVerdictReason::Sound ||
            Case.Expected.Reason == TVerdictReason::Zip64FieldMissing ||
            Case.Expected.Reason == TVerdictReason::SizeUnexplained ||
            Case.Expected.Compressed != 0) {
            EXPECT_EQ(First.Compressed, Case.Expected.Compressed);
            EXPECT_EQ(First.Uncompressed, Case.Expected.Uncompressed);
        }
        EXPECT_EQ(First.DescriptorLength, Case.Expected.DescriptorLength);
        if (!Case.Central) {
            continue;
        }
        // Kept: the local part is copied whole, descriptor included, and the
        // directory holds the true values, with the host and attributes of
        // the input's own central header where it has one.
        const bool Witnessed = Case.Input.find("PK\1\2") != std::string::npos;
        const std::string Local = LocalPart(*Case.Central);
        const std::string Central = CentralHeader(
            *Case.Central, 0, Witnessed ? TCentralStyle::Writer : TCentralStyle::Repaired);
        EXPECT_EQ(Result.Output.substr(0, Local.size() + Central.size()), Local + Central);
        EXPECT_EQ(CheckRepairedArchive(Result.Output, {Case.Central->Name}), "");
    }
}

TEST(Zip64, ADamagedZip64BlockIsReportedCorrupted) {
    for (const TZip64Case& Case : Cases()) {
        if (Case.Expected.Reason == TVerdictReason::Zip64FieldMissing) {
            SCOPED_TRACE(Case.What);
            EXPECT_EQ(Repair(Case.Input).Reports,
                      (std::vector<std::pair<std::string, bool>>{{"big.bin", false}}));
        }
    }
    EXPECT_STREQ(VerdictText(TVerdictReason::Zip64FieldMissing).Sentence,
                 "the ZIP64 extra field is missing or short");
}

// An output that begins at a chosen position, as a stream that already holds
// that many bytes would: the offsets written count from its start.
class TFarStream : public TStream {
  public:
    explicit TFarStream(uint64_t Start) : FStart(Start) {}
    int64_t Position() const override { return static_cast<int64_t>(FStart + Bytes.size()); }
    int64_t Size() const override { return Position(); }
    int64_t Write(const void* Buffer, int64_t Count) override {
        Bytes.append(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
        return Count;
    }
    std::string Bytes;

  private:
    uint64_t FStart;
};

TEST(Zip64, OffsetsPast4GiBGoIntoZip64FieldsAndRecords) {
    const TEntry First = Zip64Entry(TZip64::None);
    TEntry Second = First;
    Second.Name = "two.bin";
    const std::string Input = Archive({First, Second});
    const uint64_t Part = LocalPart(First).size();
    // Where the first local part lands: the directory's offset just below,
    // at and above the limit, then the second entry's offset, then both.
    for (const uint64_t Start : {Max32 - 2 * Part - 1, Max32 - 2 * Part, Max32 - Part - 1,
                                 Max32 - Part, Max32, uint64_t{5} << 30}) {
        SCOPED_TRACE(Start);
        TMemoryStream In;
        In.Write(Input.data(), static_cast<int64_t>(Input.size()));
        TFarStream Out(Start);
        TArcMend ArcMend(nullptr);
        ArcMend.Repair(&In, &Out);

        const uint64_t SecondAt = Start + Part;
        const uint64_t DirOffset = SecondAt + Part;
        // The input's directory gives the host and attributes.
        const std::string Directory = CentralHeader(First, Start, TCentralStyle::Writer) +
                                      CentralHeader(Second, SecondAt, TCentralStyle::Writer);
        const std::string Expected = LocalPart(First) + LocalPart(Second) + Directory +
                                     EndRecords(2, Directory.size(), DirOffset);
        EXPECT_EQ(Out.Bytes, Expected);
    }
}

TEST(Zip64, SmallArchivesAreWrittenAsBefore) {
    // The central header of an entry below every limit is the 46 bytes and
    // the name, with the local header's version needed.
    const TEntry E = Zip64Entry(TZip64::Masked);
    const std::string Out = Repair(Archive({E})).Output;
    const size_t Dir = LocalPart(E).size();
    EXPECT_EQ(Out.size(), Dir + 46 + E.Name.size() + 22);
    EXPECT_EQ(Read16(Out, Dir + 6), 45);
    EXPECT_EQ(Read16(Out, Dir + 30), 0);
    EXPECT_EQ(Read32(Out, Dir + 20), 5u);
}

}  // namespace
