// What the repaired archive holds, byte for byte.
#include <gtest/gtest.h>

#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

// An output stream that reports storing fewer bytes than asked.
class TShortStream : public TStream {
  public:
    // Position and size are the same number, as this stream only ever grows at its end.
    int64_t Position() const override { return FSize; }
    int64_t Size() const override { return FSize; }
    int64_t Write(const void*, int64_t Count) override {
        // A request for 30 bytes stores 29, while a request for one byte or none is met in full.
        const int64_t Stored = Count > 1 ? Count - 1 : Count;
        FSize += Stored;
        return Stored;
    }

  private:
    int64_t FSize = 0;
};

// The size is passed along with the pointer, so zero bytes inside an archive do not end the
// string.
std::string Bytes(const TMemoryStream& S) {
    return {reinterpret_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size())};
}

}  // namespace

// The whole output is first compared with bytes put together by the test helpers, then read again
// at literal offsets, which do not rest on those helpers.
TEST(Rebuild, WritesLocalPartsThenDirectoryThenEndRecord) {
    TEntry Stored;
    Stored.Name = "dir/file.bin";
    Stored.Data = "stored bytes";
    // A 2-byte id, a 2-byte length of 5 and five bytes of data make the 9. The length must be
    // given because the field holds a zero byte.
    Stored.Extra = std::string("\x55\x54\x05\x00\x03\x01\x02\x03\x04", 9);
    TEntry Streamed;
    Streamed.Name = "streamed.txt";
    Streamed.Data = std::string("\x4b\x4c\x04\x00", 4);
    Streamed.Method = 8;
    // Set by hand, since for this compressed entry it differs from the 4 bytes stored.
    Streamed.UncompressedSize = 2;
    Streamed.Descriptor = TDescriptor::WithSignature;

    // A self-extractor's program before the entries, which does not reach
    // the output, and the writer's own directory after them, whose host and
    // attributes the new central headers take.
    const auto Result = Repair(Archive({Stored, Streamed}, true, std::string(1000, 'M')));

    const std::string Local1 = LocalPart(Stored);
    const std::string Local2 = LocalPart(Streamed);  // its descriptor included
    std::string Expected = Local1 + Local2;
    // The directory starts where the local parts end. The 1000 bytes in front of the input's
    // entries do not count towards it.
    const auto DirOffset = static_cast<uint32_t>(Expected.size());
    Expected += CentralHeader(Stored, 0, TCentralStyle::Writer);
    Expected +=
        CentralHeader(Streamed, static_cast<uint32_t>(Local1.size()), TCentralStyle::Writer);
    const auto DirSize = static_cast<uint32_t>(Expected.size()) - DirOffset;
    Expected += EndRecord(2, DirSize, DirOffset);

    EXPECT_EQ(Result.Output, Expected);
    // Read back from what was written: the end record's directory of two
    // 46-byte headers with 12-byte names, right after the local parts, and
    // the second local part running from its header's offset to the
    // directory: 30 bytes, the name, 4 bytes of data and a 16-byte descriptor.
    const std::string& Out = Result.Output;
    // Without this, a shorter output would make the unsigned subtraction below wrap round.
    ASSERT_GE(Out.size(), 22u);
    const size_t End = Out.size() - 22;
    // In the end record the directory's size lies at 12 and its offset at 16.
    const uint32_t WrittenDirSize = Read32(Out, End + 12);
    const uint32_t WrittenDirOffset = Read32(Out, End + 16);
    EXPECT_EQ(WrittenDirSize, 2 * (46u + 12));
    EXPECT_EQ(WrittenDirOffset + WrittenDirSize, End);
    ASSERT_LE(WrittenDirOffset + 46u + 12 + 46, Out.size());
    // Steps over the first central header (46 + 12) to the second, whose local header offset lies
    // at 42.
    const uint32_t SecondAt = Read32(Out, WrittenDirOffset + 46 + 12 + 42);
    EXPECT_EQ(Read32(Out, SecondAt), 0x04034b50u);
    EXPECT_EQ(WrittenDirOffset - SecondAt, 30u + 12 + 4 + 16);
    // The descriptor is the last thing before the directory, so its signature lies 16 bytes back.
    EXPECT_EQ(Read32(Out, WrittenDirOffset - 16), 0x08074b50u);
}

// The inputs are no bytes at all, bytes without any signature, and a local part cut at 39 bytes, 4
// past its 30-byte header and 5-byte name.
TEST(Rebuild, NothingIsWrittenWhenNoEntryIsKept) {
    for (const std::string& Input :
         {std::string(), std::string(5000, 'x'), LocalPart(TEntry{}).substr(0, 39)}) {
        SCOPED_TRACE(Input.size());
        EXPECT_TRUE(Repair(Input).Output.empty());
    }
}

TEST(Rebuild, OffsetsCountFromTheStreamsStart) {
    const std::string Input = Archive({TEntry{}});
    const std::string Fresh = Repair(Input).Output;
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    Out.Write("0123456789", 10);
    TArcMend ArcMend(nullptr);
    ArcMend.Repair(&In, &Out);
    // Drops the ten bytes already in the stream, so that positions match those in Fresh while the
    // recorded offsets still differ.
    const std::string Written = Bytes(Out).substr(10);
    ASSERT_EQ(Written.size(), Fresh.size());
    // Counts back from the end over the 22-byte end record and the single central header, 46 bytes
    // and a 5-byte name.
    const size_t Dir = Fresh.size() - 22 - 46 - 5;
    // The entry's local header lies behind the ten earlier bytes, so its offset is 10 and not 0.
    EXPECT_EQ(Read32(Written, Dir + 42), 10u);
    // Six bytes from the end is the end record's directory offset, 22 - 6 = 16 into the record.
    EXPECT_EQ(Read32(Written, Written.size() - 6), Read32(Fresh, Fresh.size() - 6) + 10);
}

// 70000 does not fit the 16-bit counts of the end record, whose largest value is 65535.
TEST(Rebuild, MoreThan65535EntriesGetAZip64EndRecord) {
    const size_t Count = 70000;
    std::string Input;
    TEntry E;
    E.Data = "";
    for (size_t I = 0; I < Count; ++I) {
        E.Name = NumberedName(I);
        // The input is local parts alone, without a directory, so its size is also the expected
        // directory offset in the output.
        Input += LocalPart(E);
    }
    const auto Result = Repair(Input);
    const std::string& Out = Result.Output;
    ASSERT_EQ(Result.Reports.size(), Count);

    // The tail is read backwards: a 22-byte end record, before it a 20-byte locator, and before
    // that the 56-byte Zip64 end record.
    const size_t End = Out.size() - 22;
    const size_t Locator = End - 20;
    const size_t Zip64End = Locator - 56;
    const uint32_t DirOffset = Read32(Out, End + 16);
    const uint32_t DirSize = Read32(Out, End + 12);
    EXPECT_EQ(DirOffset, Input.size());  // every local part is copied whole
    EXPECT_EQ(DirOffset + DirSize, Zip64End);

    EXPECT_EQ(Read32(Out, End), 0x06054b50u);
    // 0xFFFF in both counts sends a reader to the Zip64 record. The directory's size and offset
    // still fit 32 bits and keep their real values above.
    EXPECT_EQ(Read16(Out, End + 8), 0xFFFF);
    EXPECT_EQ(Read16(Out, End + 10), 0xFFFF);

    EXPECT_EQ(Read32(Out, Locator), 0x07064b50u);
    EXPECT_EQ(Read32(Out, Locator + 4), 0u);
    // The locator gives the place of the Zip64 record, counted from the start of the output.
    EXPECT_EQ(Read64(Out, Locator + 8), Zip64End);
    EXPECT_EQ(Read32(Out, Locator + 16), 1u);

    EXPECT_EQ(Read32(Out, Zip64End), 0x06064b50u);
    // The record's own size leaves out its signature and this 8-byte field: 56 - 12 = 44.
    EXPECT_EQ(Read64(Out, Zip64End + 4), 44u);
    EXPECT_EQ(Read16(Out, Zip64End + 12), 0);
    // Version 4.5 of the format, the one that brought in Zip64.
    EXPECT_EQ(Read16(Out, Zip64End + 14), 45);
    EXPECT_EQ(Read32(Out, Zip64End + 16), 0u);
    EXPECT_EQ(Read32(Out, Zip64End + 20), 0u);
    EXPECT_EQ(Read64(Out, Zip64End + 24), Count);
    EXPECT_EQ(Read64(Out, Zip64End + 32), Count);
    EXPECT_EQ(Read64(Out, Zip64End + 40), DirSize);
    EXPECT_EQ(Read64(Out, Zip64End + 48), DirOffset);
}

// The largest count that fits 16 bits. It is the same value as the Zip64 marker, yet it must be
// written as a plain count.
TEST(Rebuild, Exactly65535EntriesNeedNoZip64Record) {
    std::string Input;
    TEntry E;
    E.Data = "";
    for (int I = 0; I < 65535; ++I) {
        E.Name = NumberedName(I);
        Input += LocalPart(E);
    }
    const std::string Out = Repair(Input).Output;
    EXPECT_EQ(Read16(Out, Out.size() - 14), 65535);
    EXPECT_EQ(Read32(Out, Out.size() - 6), Input.size());
    // A locator would begin 22 + 20 = 42 bytes before the end.
    EXPECT_NE(Read32(Out, Out.size() - 42), 0x07064b50u);
}

TEST(Repair, RaisesWhenTheOutputStoresLessThanItWasGiven) {
    const std::string Input = Archive({TEntry{}});
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TShortStream Out;
    TArcMend ArcMend(nullptr);
    try {
        ArcMend.Repair(&In, &Out);
        FAIL() << "a short write passed unnoticed";
    } catch (const Exception& Error) {
        EXPECT_EQ(Error.Message(), "Stream write error");
    }
}

TEST(Repair, MissingStreamsAreRefusedBeforeAnythingHappens) {
    TMemoryStream Stream;
    TArcMend ArcMend(nullptr);
    int Calls = 0;
    ArcMend.SetOnFileFound([&](TObject*, const std::string&, bool) { ++Calls; });
    // The pair type is spelled out because nullptr alone would not give the pointer types. The
    // same stream serves once as output and once as input, and must stay empty through both.
    for (const auto& [In, Out] :
         {std::pair<TCustomMemoryStream*, TStream*>{nullptr, &Stream}, {&Stream, nullptr}}) {
        try {
            ArcMend.Repair(In, Out);
            ADD_FAILURE() << "no exception";
        } catch (const Exception& Error) {
            EXPECT_EQ(Error.Message(), "No input or no output stream has been defined");
        }
    }
    EXPECT_EQ(Calls, 0);
    EXPECT_EQ(Stream.Size(), 0);
}

TEST(Repair, AHandlerThatRaisesStopsTheRunBeforeAnyWrite) {
    // With two entries, a count of 1 shows that the exception ended the run at the first report.
    const std::string Input = Archive({TEntry{}, TEntry{}});
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    TArcMend ArcMend(nullptr);
    int Calls = 0;
    ArcMend.SetOnFileFound([&](TObject* Sender, const std::string&, bool) {
        EXPECT_EQ(Sender, &ArcMend);
        ++Calls;
        throw Exception("stop");
    });
    EXPECT_THROW(ArcMend.Repair(&In, &Out), Exception);
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Out.Size(), 0);
}

TEST(Repair, OneComponentRepairsAgainAndAgainTheSameWay) {
    // The archive opens with a local part cut off at 50 bytes, followed by two whole ones, which
    // makes the three reports expected below.
    const std::string Input =
        Archive({TEntry{}, TEntry{}}, false, LocalPart(TEntry{}).substr(0, 50));
    TArcMend ArcMend(nullptr);
    const auto First = Repair(ArcMend, Input);
    const auto Second = Repair(ArcMend, Input);
    EXPECT_EQ(First.Reports, Second.Reports);
    EXPECT_EQ(First.Output, Second.Output);
    EXPECT_EQ(First.Reports.size(), 3u);
}

TEST(Repair, ARepairedArchiveRepairsIntoItself) {
    TEntry Streamed;
    Streamed.Name = "s";
    Streamed.Descriptor = TDescriptor::WithSignature;
    TEntry Extra;
    Extra.Extra = "xyzw";
    // The first run drops "junk" and so moves every offset by 4. The second finds nothing to drop,
    // but now reads the directory that the first one wrote.
    const auto Once = Repair(Archive({Streamed, Extra, TEntry{}}, false, "junk"));
    const auto Twice = Repair(Once.Output);
    EXPECT_EQ(Twice.Output, Once.Output);
    EXPECT_EQ(Twice.Reports, Once.Reports);
}

// Readers that trust flag bit 11 refuse the whole archive over a name that
// is not UTF-8: its central header loses the flag, its local part is copied
// as it was, and its report carries the warning.
TEST(Rebuild, ClearsTheUtf8FlagOfANameThatIsNotUtf8) {
    struct TCase {
        const char* What;
        std::string Name;
        uint16_t Flags;
        uint16_t CentralFlags;
    };
    // Only bit 11 may change: 0x0802 becomes 0x0002 and keeps its other bit. A bad name without
    // the flag has nothing to clear and brings no warning.
    const TCase Cases[] = {
        {"UTF-8 name, flagged", "caf\xC3\xA9.txt", 0x0800, 0x0800},
        {"code page name, flagged", "caf\x82.txt", 0x0800, 0},
        {"overlong form, flagged", "\xC0\xAF.txt", 0x0802, 0x0002},
        {"code page name, not flagged", "caf\x82.txt", 0, 0},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TEntry Entry{.Name = Case.Name, .Flags = Case.Flags};
        TArcMend ArcMend(nullptr);
        std::vector<uint32_t> Warnings;
        const TRepairResult Result =
            Repair(ArcMend, Archive({Entry}, false),
                   [&](const TEntryReport& Report) { Warnings.push_back(Report.Info.Warnings); });
        const std::string Local = LocalPart(Entry);
        // Makes sure a whole central header follows the local part, so the flags read below lie
        // inside the output.
        ASSERT_GT(Result.Output.size(), Local.size() + 46);
        EXPECT_EQ(Result.Output.substr(0, Local.size()), Local);
        // The only local part is followed directly by the directory, and a central header keeps
        // its flags at offset 8.
        EXPECT_EQ(Read16(Result.Output, Local.size() + 8), Case.CentralFlags);
        TEntryVerdict Expected;
        // A warning is expected exactly when the flag was cleared; otherwise the mask keeps its
        // initial value.
        if (Case.Flags != Case.CentralFlags) {
            Expected.Warn(TVerdictReason::NameNotUtf8);
        }
        ASSERT_EQ(Warnings.size(), 1u);
        EXPECT_EQ(Warnings[0], Expected.Warnings);
    }
}
