// A surviving central directory as a second witness: what the repaired
// central headers take from it, which long names it confirms, and the
// descriptors without signature whose data length it gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ArchiveCheck.h"
#include "ZipBuilder.h"
#include "zip/ZipLayout.h"

using namespace ZipTest;

namespace {

TEntry Named(std::string Name, std::string Data = "hello") {
    TEntry E;
    E.Name = std::move(Name);
    E.Data = std::move(Data);
    return E;
}

// A central header as a writer of another system makes it: the version made
// by, attributes, extra blocks and comment given.
struct TCentralMeta {
    uint16_t MadeBy = 0x0314;  // Unix, version 2.0
    uint16_t InternalAttr = 0;
    uint32_t ExternalAttr = 0x81ED0000;  // -rwxr-xr-x
    std::string Extra{};
    std::string Comment{};
};

std::string CentralWith(const TEntry& Entry, uint64_t LocalOffset, const TCentralMeta& Meta) {
    std::string Out = CentralHeader(Entry, LocalOffset, TCentralStyle::Repaired);
    const std::string Name = Out.substr(ZipLayout::CentralHeaderLen, Entry.Name.size());
    const std::string Zip64 = Out.substr(ZipLayout::CentralHeaderLen + Entry.Name.size());
    Out.resize(ZipLayout::CentralHeaderLen);
    const std::string Extra = Zip64 + Meta.Extra;
    Out.replace(ZipLayout::CentralMadeByOffset, 2, LittleEndian(Meta.MadeBy, 2));
    Out.replace(ZipLayout::CentralExtraLengthOffset, 2, LittleEndian(Extra.size(), 2));
    Out.replace(ZipLayout::CentralCommentLengthOffset, 2, LittleEndian(Meta.Comment.size(), 2));
    Out.replace(ZipLayout::CentralInternalAttrOffset, 2, LittleEndian(Meta.InternalAttr, 2));
    Out.replace(ZipLayout::CentralExternalAttrOffset, 4, LittleEndian(Meta.ExternalAttr, 4));
    return Out + Name + Extra + Meta.Comment;
}

// The local parts, then the given central headers (one per entry, or none),
// then an end record with Comment.
std::string WithDirectory(const std::vector<TEntry>& Entries,
                          const std::vector<TCentralMeta>& Metas, const std::string& Prefix = "",
                          const std::string& Comment = "") {
    std::string Out = Prefix;
    std::vector<uint64_t> Offsets;
    for (const TEntry& Entry : Entries) {
        Offsets.push_back(Out.size());
        Out += LocalPart(Entry);
    }
    const size_t DirOffset = Out.size();
    for (size_t I = 0; I < Metas.size(); ++I) {
        // The offsets as the writer recorded them: without the prefix, as a
        // self-extractor's archive holds them.
        Out += CentralWith(Entries[I], Offsets[I] - Prefix.size(), Metas[I]);
    }
    std::string End = EndRecord(static_cast<uint16_t>(Metas.size()),
                                static_cast<uint32_t>(Out.size() - DirOffset),
                                static_cast<uint32_t>(DirOffset - Prefix.size()));
    End.replace(ZipLayout::EndCommentLengthOffset, 2, LittleEndian(Comment.size(), 2));
    return Out + End + Comment;
}

// The central headers of a repaired archive, in order, as the repair wrote
// them, with their local header offsets.
std::vector<std::string> CentralHeaders(const std::string& Archive) {
    std::vector<std::string> Headers;
    const size_t End = Archive.rfind(std::string("PK\5\6", 4));
    if (End == std::string::npos) {
        return Headers;
    }
    size_t At = Read32(Archive, End + ZipLayout::EndCentralDirOffsetOffset);
    while (At + ZipLayout::CentralHeaderLen <= End && Read32(Archive, At) == 0x02014b50) {
        const size_t Length = ZipLayout::CentralHeaderLen +
                              Read16(Archive, At + ZipLayout::CentralNameLengthOffset) +
                              Read16(Archive, At + ZipLayout::CentralExtraLengthOffset) +
                              Read16(Archive, At + ZipLayout::CentralCommentLengthOffset);
        Headers.push_back(Archive.substr(At, Length));
        At += Length;
    }
    return Headers;
}

std::string ArchiveComment(const std::string& Archive) {
    const size_t End = Archive.rfind(std::string("PK\5\6", 4));
    return Archive.substr(End + ZipLayout::EndOfCentralDirLen);
}

// Info-ZIP's Unicode path block: version 1, the CRC-32 of the header's name,
// the name readers then take.
std::string UnicodePath(const std::string& HeaderName, const std::string& Name, char Version = 1) {
    return ExtraBlock(ZipLayout::UnicodePathExtraId,
                      std::string(1, Version) + LittleEndian(Crc32(HeaderName), 4) + Name);
}

const std::string Timestamp = ExtraBlock(0x5455, std::string("\x03\x01\x02\x03\x04", 5));
// Info-ZIP's owner block: UID and GID 1000.
const std::string Owner = ExtraBlock(0x7875, std::string("\1\4\xE8\3\0\0\4\xE8\3\0\0", 11));

using TReports = std::vector<std::pair<std::string, bool>>;

}  // namespace

TEST(CentralWitness, AMatchedEntryTakesHostAttributesExtraAndComment) {
    TEntry Entry = Named("run.sh", "#!/bin/sh\n");
    const std::string Unicode = UnicodePath("run.sh", "r\xC3\xBCn.sh");
    Entry.Extra = Unicode;
    TCentralMeta Meta;
    Meta.InternalAttr = 1;
    Meta.Extra = Timestamp + Unicode;
    Meta.Comment = "the start script";
    const std::string Input = WithDirectory({Entry}, {Meta}, "", "archive comment");
    const TRepairResult Result = Repair(Input);
    // Reported under the name readers take from the Unicode path block.
    ASSERT_EQ(Result.Reports, (TReports{{"r\xC3\xBCn.sh", true}}));
    const std::vector<std::string> Headers = CentralHeaders(Result.Output);
    ASSERT_EQ(Headers.size(), 1u);
    EXPECT_EQ(Headers[0], CentralWith(Entry, 0, Meta));
    EXPECT_EQ(ArchiveComment(Result.Output), "archive comment");
    EXPECT_EQ(CheckRepairedArchive(Result.Output, {"run.sh"}), "");
}

TEST(CentralWitness, WhatTheDirectoryCannotVouchForStaysAsToday) {
    const TEntry A = Named("a.txt");
    TEntry OtherCrc = A;
    OtherCrc.Crc = Crc32("other");
    TEntry OtherMethod = A;
    OtherMethod.Method = 8;
    struct TCase {
        const char* What;
        std::string Input;
    } const Cases[] = {
        {"no central directory", Archive({A}, false)},
        {"a central header of the same name and another CRC-32",
         Archive({A}, false) + CentralWith(OtherCrc, 0, {}) + EndRecord(1, 0, 0)},
        {"a central header of the same name and another method",
         Archive({A}, false) + CentralWith(OtherMethod, 0, {}) + EndRecord(1, 0, 0)},
        {"a central header that runs past the input",
         Archive({A}, false) + CentralWith(A, 0, {0x0314, 0, 0x81ED0000, "", "comment"})
                                   .substr(0, ZipLayout::CentralHeaderLen + 8)},
        {"an archive comment that holds an end record's signature",
         [&] {
             std::string Input = Archive({A}, false) + EndRecord(0, 0, 0) + "PK\5\6";
             Input[Input.size() - 6] = 4;  // the comment is the 4 bytes that follow
             return Input;
         }()},
        {"an end record whose comment length overruns the input",
         [&] {
             std::string Input = Archive({A}, false) + EndRecord(0, 0, 0) + "abc";
             Input[Input.size() - 5] = 9;  // comment length 9, 3 bytes follow
             return Input;
         }()},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TRepairResult Result = Repair(Case.Input);
        EXPECT_EQ(Result.Output, Repair(Archive({A}, false)).Output);
    }
}

TEST(CentralWitness, OnlyTheBlockOrCommentThatSpellsAnEndRecordSignatureIsLeftOut) {
    // Readers look for the end records backwards from the file's end: a
    // comment or block that spells one of their signatures, written near
    // them, could be read for one. What spells none is carried, whatever its
    // ID: libzip's 0xFFFF padding too.
    const TEntry Entry = Named("a.txt");
    const std::string Padding = ExtraBlock(0xFFFF, std::string(3, '\0'));
    for (const std::string& Signature :
         {std::string("PK\5\6"), std::string("PK\6\6"), std::string("PK\6\7")}) {
        SCOPED_TRACE(Signature);
        const std::string Spelled = "x" + Signature + std::string(16, 'y');
        struct TCase {
            const char* What;
            TCentralMeta Meta;
            std::string ArchiveComment;
            TCentralMeta Kept;
            std::string KeptArchiveComment;
        } const Cases[] = {
            {"in a block",
             {.Extra = Padding + ExtraBlock(0x6666, Signature) + Owner, .Comment = "comment"},
             "archive comment",
             {.Extra = Padding + Owner, .Comment = "comment"},
             "archive comment"},
            {"across two blocks",
             {.Extra = ExtraBlock(0x6666, Signature.substr(0, 2)) +
                       ExtraBlock(Read16(Signature, 2), "") + Owner},
             "",
             {.Extra = ExtraBlock(0x6666, Signature.substr(0, 2)) + Owner},
             ""},
            {"in the file comment",
             {.Extra = Owner, .Comment = Spelled},
             "archive comment",
             {.Extra = Owner},
             "archive comment"},
            {"in the archive comment",
             {.Extra = Owner, .Comment = "comment"},
             Spelled,
             {.Extra = Owner, .Comment = "comment"},
             ""},
        };
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(Case.What);
            const TRepairResult Result =
                Repair(WithDirectory({Entry}, {Case.Meta}, "", Case.ArchiveComment));
            const std::vector<std::string> Headers = CentralHeaders(Result.Output);
            ASSERT_EQ(Headers.size(), 1u);
            EXPECT_EQ(Headers[0], CentralWith(Entry, 0, Case.Kept));
            EXPECT_EQ(ArchiveComment(Result.Output), Case.KeptArchiveComment);
        }
    }
}

TEST(CentralWitness, TheArchiveCommentIsTheLastEndRecordsThatFitsTheFile) {
    const TEntry Entry = Named("a.txt");
    const std::string Parts = LocalPart(Entry);
    const std::string Directory = CentralWith(Entry, 0, {});
    // An end record of this directory with a comment of Length bytes
    // (Comment's length unless given), then Comment.
    const auto End = [&](const std::string& Comment, std::optional<size_t> Length = {}) {
        std::string Record = EndRecord(1, static_cast<uint32_t>(Directory.size()),
                                       static_cast<uint32_t>(Parts.size()));
        Record.replace(ZipLayout::EndCommentLengthOffset, 2,
                       LittleEndian(Length.value_or(Comment.size()), 2));
        return Record + Comment;
    };
    struct TCase {
        const char* What;
        std::string Input;
        std::string Comment;
    } const Cases[] = {
        {"ending the file", Parts + Directory + End("the comment"), "the comment"},
        {"junk after it", Parts + Directory + End("the comment") + "trailing junk", "the comment"},
        {"its length one byte short", Parts + Directory + End("the comment", 10), "the commen"},
        {"a second end record whose comment overruns the file",
         Parts + Directory + End("first") + End("second", 99), "first"},
        {"the last of two that fit", Parts + Directory + End("first") + End("second"), "second"},
        {"its length past the file's end", Parts + Directory + End("short", 6), ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TRepairResult Result = Repair(Case.Input);
        EXPECT_EQ(ArchiveComment(Result.Output), Case.Comment);
        EXPECT_EQ(CheckRepairedArchive(Result.Output, {"a.txt"}), "");
    }
}

TEST(CentralWitness, DuplicateNamesTakeTheHeaderAtTheirShiftedOffset) {
    // Three entries of the same name and data behind a self-extractor's
    // prefix, whose central headers record offsets without it, listed in
    // another order. Each entry must get its own header's attributes.
    const std::string Prefix(100, 'x');
    const TEntry Same = Named("dup.txt");
    const TEntry Other = Named("other.txt");
    std::string Input = Prefix;
    std::vector<uint64_t> Offsets;
    for (const TEntry& Entry : {Same, Other, Same, Same}) {
        Offsets.push_back(Input.size() - Prefix.size());
        Input += LocalPart(Entry);
    }
    Input += CentralWith(Same, Offsets[3], {0x0314, 0, 0x81B60000, "", "third"});
    Input += CentralWith(Same, Offsets[0], {0x0314, 0, 0x81A40000, "", "first"});
    Input += CentralWith(Other, Offsets[1], {0x0314, 0, 0x81A40000, "", "other"});
    Input += CentralWith(Same, Offsets[2], {0x0314, 0, 0x81800000, "", "second"});
    const TRepairResult Result = Repair(Input);
    const std::vector<std::string> Headers = CentralHeaders(Result.Output);
    ASSERT_EQ(Headers.size(), 4u);
    const auto CommentOf = [](const std::string& Header) {
        return Header.substr(Header.size() - Read16(Header, ZipLayout::CentralCommentLengthOffset));
    };
    EXPECT_EQ(CommentOf(Headers[0]), "first");
    EXPECT_EQ(CommentOf(Headers[1]), "other");
    EXPECT_EQ(CommentOf(Headers[2]), "second");
    EXPECT_EQ(CommentOf(Headers[3]), "third");
    EXPECT_EQ(Read32(Headers[3], ZipLayout::CentralExternalAttrOffset), 0x81B60000u);
}

TEST(CentralWitness, AnUnmatchedEntryCarriesTheCentralFormOfItsLocalBlocks) {
    const std::string Ntfs = ExtraBlock(0x000a, std::string(4, '\0') + LittleEndian(1, 2) +
                                                    LittleEndian(24, 2) + std::string(24, '\x11'));
    const std::string Aes = ExtraBlock(0x9901, std::string("\x02\0AE\x03\x08\0", 7));
    const std::string Unicode = UnicodePath("caf\x82.txt", "caf\xC3\xA9.txt");
    struct TCase {
        const char* What;
        std::string Local;
        std::string Central;
    } const Cases[] = {
        {"Info-ZIP: modification and access times, owner",
         ExtraBlock(0x5455, "\x03mmmmaaaa") + Owner, ExtraBlock(0x5455, "\x03mmmm") + Owner},
        {"bsdtar: all three times", ExtraBlock(0x5455, "\x07mmmmaaaacccc") + Owner,
         ExtraBlock(0x5455, "\x07mmmm") + Owner},
        {"the access time alone",
         ExtraBlock(0x5455,
                    "\x02"
                    "aaaa"),
         ExtraBlock(0x5455, "\x02")},
        {"NTFS times", Ntfs, Ntfs},
        {"the JAR marker", ExtraBlock(0xCAFE, ""), ExtraBlock(0xCAFE, "")},
        {"WinZip AES", Aes, Aes},
        {"a Unicode path that names the header", Timestamp + Unicode,
         ExtraBlock(0x5455, "\x03\x01\x02\x03\x04") + Unicode},
        {"alignment padding and blocks of no central form stay out",
         ExtraBlock(0xD935, std::string(6, '\0')) + ExtraBlock(0xA220, "ab") +
             ExtraBlock(0xFFFF, "xy") + ExtraBlock(0x6666, "q") + Owner,
         Owner},
        {"a JAR marker with data", ExtraBlock(0xCAFE, "x"), ""},
        {"more times than the flags say", ExtraBlock(0x5455, "\x01mmmmaaaa"), ""},
        {"a flagged modification time missing", ExtraBlock(0x5455, "\x01"), ""},
        {"a time cut short", ExtraBlock(0x5455, "\x03mmmmaa"), ""},
        {"an owner block of another version",
         ExtraBlock(0x7875, std::string("\2\4\0\0\0\0\4\0\0\0\0", 11)), ""},
        {"an owner block its sizes do not fill",
         ExtraBlock(0x7875, std::string("\1\4\0\0\0\0\2\0\0\0\0", 11)), ""},
        {"NTFS times of another length",
         ExtraBlock(0x000a, std::string(4, '\0') + LittleEndian(1, 2) + LittleEndian(16, 2) +
                                std::string(16, '\x11')),
         ""},
        {"AES of an unknown key strength", ExtraBlock(0x9901, std::string("\x02\0AE\x04\x08\0", 7)),
         ""},
        {"the blocks before a damaged one",
         ExtraBlock(0x5455, "\x01mmmm") + std::string("\x75\x78\x20\0\x01", 5),
         ExtraBlock(0x5455, "\x01mmmm")},
        {"a block that spells an end record's signature, alone",
         ExtraBlock(0x5455, "\x01PK\5\6") + Owner, Owner},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TEntry Entry = Named("caf\x82.txt");
        Entry.Extra = Case.Local;
        const TRepairResult Result = Repair(Archive({Entry}, false));
        const std::vector<std::string> Headers = CentralHeaders(Result.Output);
        ASSERT_EQ(Headers.size(), 1u);
        TCentralMeta Expected;
        Expected.MadeBy = 0;
        Expected.ExternalAttr = 0;
        Expected.Extra = Case.Central;
        EXPECT_EQ(Headers[0], CentralWith(Entry, 0, Expected));
        EXPECT_EQ(CheckRepairedArchive(Result.Output, {Entry.Name}), "");
    }
}

// A Unicode path block gives the name readers take from the directory in
// place of the header's: it is carried only when it names that header, and
// the report then gives its name, known when the scan judges the entry. A
// local one that does not is left out of the local header too, written
// anew: bsdtar takes the local block's name.
TEST(UnicodePath, IsCarriedAndReportedOnlyWhenItNamesItsHeader) {
    const std::string Header = "readme.txt";
    const std::string Name = "r\xC3\xA9sum\xC3\xA9.txt";
    const std::string Sound = UnicodePath(Header, Name);
    struct TCase {
        const char* What;
        std::string Local;
        std::optional<std::string> Central;  // a central header of the entry, with these blocks
        std::string Reported;
        std::string Carried;
    } const Cases[] = {
        {"sound, no directory", Sound, std::nullopt, Name, Sound},
        {"escape bytes and a newline", UnicodePath(Header, "sub/\x1B[31mred\x1B[0m\nline.txt"),
         std::nullopt, Header, ""},
        {"the CRC-32 of another name", UnicodePath("other.txt", Name), std::nullopt, Header, ""},
        {"version 2", UnicodePath(Header, Name, 2), std::nullopt, Header, ""},
        {"not UTF-8", UnicodePath(Header, "r\xE9sum\xE9.txt"), std::nullopt, Header, ""},
        {"an empty name", UnicodePath(Header, ""), std::nullopt, Header, ""},
        {"two of them", Sound + UnicodePath(Header, "other.txt"), std::nullopt, Header, ""},
        {"the same in both headers", Sound, Timestamp + Sound, Name, Timestamp + Sound},
        {"the directory's alone", "", Sound + Timestamp, Header, Timestamp},
        {"the directory's names another", Sound, UnicodePath(Header, "other.txt") + Timestamp, Name,
         Timestamp + Sound},
        {"the local one unsound, the directory's sound", UnicodePath(Header, "a\x07.txt"), Sound,
         Header, ""},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TEntry Entry = Named(Header);
        Entry.Extra = Case.Local;
        const std::string Input = Case.Central ? WithDirectory({Entry}, {{.Extra = *Case.Central}})
                                               : Archive({Entry}, false);
        const TRepairResult Result = Repair(Input);
        EXPECT_EQ(Result.Reports, (TReports{{Case.Reported, true}}));
        const std::vector<std::string> Headers = CentralHeaders(Result.Output);
        ASSERT_EQ(Headers.size(), 1u);
        const size_t ExtraAt = ZipLayout::CentralHeaderLen + Header.size();
        EXPECT_EQ(
            Headers[0].substr(ExtraAt, Read16(Headers[0], ZipLayout::CentralExtraLengthOffset)),
            Case.Carried);
        // The local part: its Unicode path only when it was carried.
        const TEntry Written =
            With(Entry, [&](TEntry& E) { E.Extra = Case.Reported == Header ? "" : Case.Local; });
        EXPECT_EQ(Result.Output.substr(0, LocalPart(Written).size()), LocalPart(Written));
    }
}

TEST(CentralWitness, ADirectoryZip64BlockIsMadeAnewAndTheOthersKept) {
    // The writer's central ZIP64 block holds a local offset the repair
    // changes; it is left out and made anew only where values overflow.
    TEntry Entry = Named("big.txt");
    TCentralMeta Meta;
    Meta.Extra = ExtraBlock(ZipLayout::Zip64ExtraId, LittleEndian(12345, 8)) + Timestamp;
    const TRepairResult Result = Repair(WithDirectory({Entry}, {Meta}));
    const std::vector<std::string> Headers = CentralHeaders(Result.Output);
    ASSERT_EQ(Headers.size(), 1u);
    TCentralMeta Expected = Meta;
    Expected.Extra = Timestamp;
    EXPECT_EQ(Headers[0], CentralWith(Entry, 0, Expected));
}

// Names over 80 bytes are kept when something confirms them.
TEST(LongNames, AreKeptWithAWitnessAndOtherwiseDropped) {
    const std::string Junk = "junk after the entry";
    const auto Long = [](size_t Length) { return std::string(Length, 'n'); };
    struct TCase {
        const char* What;
        std::string Input;
        bool Kept;
    } const Cases[] = {
        {"80 bytes, junk after", Archive({Named(Long(80))}, false) + Junk, true},
        {"81 bytes, junk after, no directory", Archive({Named(Long(81))}, false) + Junk, false},
        {"81 bytes at the end of the input", Archive({Named(Long(81))}, false), true},
        {"81 bytes before another entry", Archive({Named(Long(81)), Named("b")}, false), true},
        {"81 bytes, junk after, a central header of the name",
         Archive({Named(Long(81))}, false) + Junk + CentralWith(Named(Long(81)), 0, {}), true},
        {"81 bytes, junk after, a central header of another name",
         Archive({Named(Long(81))}, false) + Junk + CentralWith(Named(Long(82)), 0, {}), false},
        {"255 bytes with its directory", Archive({Named(Long(255))}), true},
        {"65535 bytes at the end of the input", Archive({Named(Long(65535))}, false), true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TRepairResult Result = Repair(Case.Input);
        ASSERT_FALSE(Result.Reports.empty());
        EXPECT_EQ(Result.Reports.front().second, Case.Kept);
        // A dropped long name is not reported: it may be a damaged length.
        EXPECT_EQ(Result.Reports.front().first.empty(), !Case.Kept);
        std::vector<std::string> Kept;
        for (const auto& [Name, Ok] : Result.Reports) {
            if (Ok) {
                Kept.push_back(Name);
            }
        }
        EXPECT_EQ(CheckRepairedArchive(Result.Output, Kept), "");
    }
}

namespace {

// Keeps every entry (Verified) or drops every one (CRC mismatch), with the
// warnings given.
class TFixedChecker : public TEntryChecker {
  public:
    explicit TFixedChecker(TVerdictReason Reason, uint32_t Warnings = 0)
        : FReason(Reason), FWarnings(Warnings) {}
    std::vector<TEntryVerdict> Check(const uint8_t*, int64_t, const TEntryList& Entries,
                                     TDecodeBudget&) override {
        return std::vector<TEntryVerdict>(Entries.size(), TEntryVerdict{FReason, {}, FWarnings});
    }

  private:
    TVerdictReason FReason;
    uint32_t FWarnings;
};

}  // namespace

TEST(LongNames, WithACheckerTheDataCanConfirmThem) {
    const std::string Input = Archive({Named(std::string(81, 'n'))}, false) + "junk";
    for (const auto& [Reason, Kept] :
         {std::pair{TVerdictReason::Verified, true}, std::pair{TVerdictReason::CrcMismatch, false},
          std::pair{TVerdictReason::MethodNotSupported, false}}) {
        SCOPED_TRACE(VerdictText(Reason).Code);
        TFixedChecker Checker(Reason);
        TArcMend ArcMend(nullptr);
        ArcMend.SetEntryChecker(&Checker);
        std::vector<TVerdictReason> Reasons;
        const TRepairResult Result = Repair(ArcMend, Input, [&](const TEntryReport& Report) {
            Reasons.push_back(Report.Info.Reason);
        });
        ASSERT_EQ(Reasons.size(), 1u);
        EXPECT_EQ(IsKept(Reasons[0]), Kept);
        if (!Kept) {
            EXPECT_EQ(Reasons[0], TVerdictReason::NameTooLong);
        }
        EXPECT_EQ(Result.Output.empty(), !Kept);
    }
}

TEST(LongNames, AnEntryInsideAnUnconfirmedOneIsNotLostToVerification) {
    // The long-named entry's data holds a whole entry of its own, which the
    // plain scan finds once the long name is dropped; verification must
    // keep finding it, so the outer entry stays dropped.
    const std::string Inner = LocalPart({.Name = "inner", .Data = "inside"});
    const std::string Input =
        Archive({{.Name = std::string(81, 'n'), .Data = Inner}}, false) + "junk";
    TFixedChecker Checker(TVerdictReason::Verified);
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    EXPECT_EQ(Repair(ArcMend, Input).Reports,
              (std::vector<std::pair<std::string, bool>>{{"", false}, {"inner", true}}));
    EXPECT_EQ(Repair(Input).Reports,
              (std::vector<std::pair<std::string, bool>>{{"", false}, {"inner", true}}));
}

TEST(UnsignedDescriptor, IsFoundByTheDirectorysCompressedSize) {
    TEntry Streamed = Named("s.txt", "streamed data with PK\7\x08 inside");
    Streamed.Descriptor = TDescriptor::WithoutSignature;
    TEntry Wide = Streamed;
    Wide.Name = "w.txt";
    Wide.Zip64 = TZip64::Plain;
    struct TCase {
        const char* What;
        std::string Input;
        std::vector<std::pair<std::string, bool>> Reports;
    } const Cases[] = {
        {"12 bytes after the data",
         Archive({Streamed, Named("b")}),
         {{"s.txt", true}, {"b", true}}},
        {"20 bytes after data with a ZIP64 block", Archive({Wide}), {{"w.txt", true}}},
        {"no directory to say where the data ends", Archive({Streamed}, false), {{"s.txt", false}}},
        {"a directory whose CRC-32 the bytes do not hold",
         [&] {
             TEntry Lying = Streamed;
             Lying.Crc = 1234;
             return LocalPart(Streamed) + CentralHeader(Lying, 0);
         }(),
         {{"s.txt", false}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TRepairResult Result = Repair(Case.Input);
        EXPECT_EQ(Result.Reports, Case.Reports);
        std::vector<std::string> Kept;
        for (const auto& [Name, Ok] : Case.Reports) {
            if (Ok) {
                Kept.push_back(Name);
            }
        }
        if (!Kept.empty()) {
            EXPECT_EQ(CheckRepairedArchive(Result.Output, Kept), "");
        }
    }
}

// A local ZIP64 block in the directory's style holds only the value whose
// field is 0xFFFFFFFF.
TEST(Zip64, AnEightByteLocalBlockHoldsTheOneOverflowingSize) {
    const auto Entry = [](bool CompressedOverflows, bool UncompressedOverflows) {
        std::string Local = LocalPart(Named("x.bin", "12345"));
        const std::string Block = ExtraBlock(ZipLayout::Zip64ExtraId, LittleEndian(5, 8));
        if (CompressedOverflows) {
            Local.replace(ZipLayout::LocalCompressedSizeOffset, 4, "\xFF\xFF\xFF\xFF");
        }
        if (UncompressedOverflows) {
            Local.replace(ZipLayout::LocalUncompressedSizeOffset, 4, "\xFF\xFF\xFF\xFF");
        }
        Local.replace(ZipLayout::LocalExtraLengthOffset, 2, LittleEndian(Block.size(), 2));
        Local.insert(ZipLayout::LocalHeaderLen + 5, Block);
        return Local;
    };
    struct TCase {
        const char* What;
        std::string Input;
        TVerdictReason Reason;
    } const Cases[] = {
        {"compressed size alone", Entry(true, false), TVerdictReason::Sound},
        {"uncompressed size alone", Entry(false, true), TVerdictReason::Sound},
        {"both sizes, too short for them", Entry(true, true), TVerdictReason::Zip64FieldMissing},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TArcMend ArcMend(nullptr);
        std::vector<TFileInfo> Judged;
        std::vector<TVerdictReason> Reasons;
        Repair(ArcMend, Case.Input, [&](const TEntryReport& Report) {
            Judged.push_back(Report.Info);
            Reasons.push_back(Report.Info.Reason);
        });
        ASSERT_EQ(Reasons.size(), 1u);
        EXPECT_EQ(Reasons[0], Case.Reason);
        if (Case.Reason == TVerdictReason::Sound) {
            EXPECT_EQ(Judged[0].CompressedSize, 5u);
            EXPECT_EQ(Judged[0].UncompressedSize, 5u);
        }
    }
}

// A local header that the scan cannot use (its signature or its name hit
// by damage) while the directory survives: with a checker, the central
// header's data is tried where its offset points, and the entry comes back
// with a local header made from the central one.
TEST(RebuiltFromDirectory, AnEntryWhoseLocalHeaderIsDamagedComesBackUnderVerification) {
    const TEntry First = Named("first.txt", "first data");
    const TEntry Middle = Named("middle.txt", "middle data");
    const TEntry Last = Named("last.txt", "last data");
    const std::string Prefix(64, 'M');
    const std::string Intact = Archive({First, Middle, Last}, true, Prefix);
    const size_t MiddleAt = Prefix.size() + LocalPart(First).size();
    const auto Damaged = [&](size_t At, char Byte) {
        std::string Bytes = Intact;
        Bytes[MiddleAt + At] = Byte;
        return Bytes;
    };
    using TReports = std::vector<std::pair<std::string, bool>>;
    struct TCase {
        const char* What;
        std::string Input;
        TReports Scanned;    // without a checker
        TReports Recovered;  // with one whose every verdict is Verified
    } const Cases[] = {
        {"its signature",
         Damaged(0, 'X'),
         {{"first.txt", true}, {"last.txt", true}},
         {{"first.txt", true}, {"last.txt", true}, {"middle.txt", true}}},
        // A header the scan dropped is reported once, in its place, as it
        // came back.
        {"its name",
         Damaged(ZipLayout::LocalHeaderLen, '\x01'),
         {{"first.txt", true}, {"", false}, {"last.txt", true}},
         {{"first.txt", true}, {"middle.txt", true}, {"last.txt", true}}},
        {"its compressed size",
         Damaged(ZipLayout::LocalCompressedSizeOffset, '\x0C'),
         {{"first.txt", true}, {"middle.txt", false}, {"last.txt", true}},
         {{"first.txt", true}, {"middle.txt", true}, {"last.txt", true}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        EXPECT_EQ(Repair(Case.Input).Reports, Case.Scanned);

        TFixedChecker Verifies(TVerdictReason::Verified);
        TArcMend ArcMend(nullptr);
        ArcMend.SetEntryChecker(&Verifies);
        std::vector<TVerdictReason> Reasons;
        const TRepairResult Result = Repair(ArcMend, Case.Input, [&](const TEntryReport& Report) {
            Reasons.push_back(Report.Info.Reason);
        });
        // Reported once, and written last.
        EXPECT_EQ(Result.Reports, Case.Recovered);
        EXPECT_EQ(std::count(Reasons.begin(), Reasons.end(), TVerdictReason::RebuiltFromDirectory),
                  1);
        // With a local header as a writer makes it.
        EXPECT_EQ(CheckRepairedArchive(Result.Output, {"first.txt", "last.txt", "middle.txt"}), "");
        const std::string Local = LocalPart(Middle);
        EXPECT_EQ(
            Result.Output.substr(LocalPart(First).size() + LocalPart(Last).size(), Local.size()),
            Local);

        TFixedChecker Fails(TVerdictReason::CrcMismatch);
        TArcMend Failing(nullptr);
        Failing.SetEntryChecker(&Fails);
        EXPECT_EQ(Repair(Failing, Case.Input).Reports.size(), Case.Scanned.size());
    }
}

namespace {

// An outer archive that stores, in a kept entry, an inner archive whose
// directory speaks of the outer's entries: "evil" at offset 0 as a link, and
// an empty "run.sh" that only the inner directory knows, at a place in the
// outer archive where no kept entry lies (64 zero bytes before the outer
// directory). Widened adds a streamed entry whose descriptor has no
// signature, which makes the witness search the whole input.
std::string NestedArchive(bool Widened) {
    const TEntry Evil = Named("evil", "plain file");
    TEntry Streamed = Named("s.txt", "streamed");
    Streamed.Descriptor = TDescriptor::WithoutSignature;
    const TEntry RunSh = Named("run.sh", "");
    const std::string Gap(64, '\0');
    std::string Inner;
    std::string Outer;
    for (int Pass = 0; Pass < 2; ++Pass) {
        // The first pass finds where the gap lands; the inner directory's
        // run.sh then records that offset.
        Inner = LocalPart(Evil) + CentralWith(Evil, 0, {.ExternalAttr = 0xA1FF0000}) +
                CentralWith(RunSh, Pass == 0 ? 0 : Outer.find(Gap), {.ExternalAttr = 0x8DFF0000}) +
                EndRecord(2, 0, 0);
        const TEntry Stored = Named("inner.zip", Inner);
        std::vector<TEntry> Entries{Evil, Stored};
        if (Widened) {
            Entries.push_back(Streamed);
        }
        std::string Parts;
        std::vector<uint64_t> Offsets;
        for (const TEntry& Entry : Entries) {
            Offsets.push_back(Parts.size());
            Parts += LocalPart(Entry);
        }
        std::string Directory;
        Directory += CentralWith(Evil, Offsets[0], {.ExternalAttr = 0x81A40000});  // -rw-r--r--
        Directory += CentralWith(Stored, Offsets[1], {.ExternalAttr = 0x81A40000});
        if (Widened) {
            // Of another name, so that it sizes nothing: the search still widens.
            Directory += CentralWith(Named("other", "x"), Offsets[2], {});
        }
        const size_t DirOffset = Parts.size() + Gap.size();
        Outer =
            Parts + Gap + Directory +
            EndRecord(static_cast<uint16_t>(Entries.size()),
                      static_cast<uint32_t>(Directory.size()), static_cast<uint32_t>(DirOffset));
    }
    return Outer;
}

}  // namespace

TEST(NestedArchive, ItsDirectoryIsNoWitnessOnAnyRoute) {
    for (const bool Widened : {false, true}) {
        for (const bool Checked : {false, true}) {
            SCOPED_TRACE(std::string(Widened ? "widened search" : "gaps only") +
                         (Checked ? ", with a checker" : ""));
            const std::string Input = NestedArchive(Widened);
            TFixedChecker Verifies(TVerdictReason::Verified);
            TArcMend ArcMend(nullptr);
            if (Checked) {
                ArcMend.SetEntryChecker(&Verifies);
            }
            const TRepairResult Result = Repair(ArcMend, Input);
            std::vector<std::string> Kept;
            for (const auto& [Name, Ok] : Result.Reports) {
                if (Ok) {
                    Kept.push_back(Name);
                }
            }
            // run.sh exists only in the inner directory: it never comes back.
            EXPECT_EQ(std::count(Kept.begin(), Kept.end(), "run.sh"), 0);
            const std::vector<std::string> Headers = CentralHeaders(Result.Output);
            ASSERT_GE(Headers.size(), 2u);
            // evil keeps the outer directory's plain mode, not the inner link.
            EXPECT_EQ(Headers[0].substr(ZipLayout::CentralHeaderLen, 4), "evil");
            EXPECT_EQ(Read32(Headers[0], ZipLayout::CentralExternalAttrOffset), 0x81A40000u);
        }
    }
}

TEST(NestedArchive, AHeaderThatRunsIntoAKeptEntryIsNoWitness) {
    // Between the two entries stands a central header of a.txt as a link,
    // whose comment runs over b.txt's whole local part.
    const TEntry A = Named("a.txt", "first");
    const TEntry B = Named("b.txt", "second");
    std::string Stray = CentralWith(A, 0, {.ExternalAttr = 0xA1FF0000});
    Stray.replace(ZipLayout::CentralCommentLengthOffset, 2, LittleEndian(LocalPart(B).size(), 2));
    const std::string Parts = LocalPart(A) + Stray + LocalPart(B);
    const std::string Directory =
        CentralWith(A, 0, {.ExternalAttr = 0x81A40000}) +
        CentralWith(B, LocalPart(A).size() + Stray.size(), {.ExternalAttr = 0x81A40000});
    const std::string Input =
        Parts + Directory +
        EndRecord(2, static_cast<uint32_t>(Directory.size()), static_cast<uint32_t>(Parts.size()));
    const TRepairResult Result = Repair(Input);
    const std::vector<std::string> Headers = CentralHeaders(Result.Output);
    ASSERT_EQ(Headers.size(), 2u);
    EXPECT_EQ(Read32(Headers[0], ZipLayout::CentralExternalAttrOffset), 0x81A40000u);
    EXPECT_EQ(Read16(Headers[0], ZipLayout::CentralCommentLengthOffset), 0u);
}

TEST(LongNames, ALengthThatRunsIntoTheDirectoryIsNoWitness) {
    // Five entries and their directory; the last entry's name length grows
    // by the length of the first four central headers, so that the name takes
    // in the start of its text and the entry now ends exactly on the fifth.
    std::vector<TEntry> Entries;
    for (int I = 0; I < 5; ++I) {
        Entries.push_back(Named("entry-" + std::to_string(I) + ".txt", std::string(400, 'x')));
    }
    const std::string Intact = Archive(Entries);
    size_t LastAt = 0;
    for (size_t I = 0; I + 1 < Entries.size(); ++I) {
        LastAt += LocalPart(Entries[I]).size();
    }
    const size_t DirAt = LastAt + LocalPart(Entries.back()).size();
    size_t Grow = 0;
    for (size_t I = 0; I < 4; ++I) {
        Grow += CentralHeader(Entries[I], 0).size();
    }
    const auto Flipped = [&](bool OwnHeaderNamed) {
        std::string Bytes = Intact;
        const size_t NameAt = LastAt + ZipLayout::LocalNameLengthOffset;
        Bytes.replace(NameAt, 2, LittleEndian(Read16(Bytes, NameAt) + Grow, 2));
        if (!OwnHeaderNamed) {
            // The last entry's central header names another file of the
            // same length: only the end on the directory speaks for the name.
            const size_t Fifth = DirAt + Grow;
            Bytes[Fifth + ZipLayout::CentralHeaderLen] = 'E';
        }
        return Bytes;
    };
    struct TCase {
        const char* What;
        std::string Input;
        bool LastKept;
    } const Cases[] = {
        {"intact", Intact, true},
        {"the length runs into the directory", Flipped(true), false},
        {"... and the entry's header names another", Flipped(false), false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TRepairResult Result = Repair(Case.Input);
        ASSERT_EQ(Result.Reports.size(), 5u);
        EXPECT_EQ(Result.Reports.back().second, Case.LastKept);
    }
}

namespace {

// Checks stored data by its CRC-32, as verification does.
class TStoredChecker : public TEntryChecker {
  public:
    std::vector<TEntryVerdict> Check(const uint8_t* Buffer, int64_t, const TEntryList& Entries,
                                     TDecodeBudget&) override {
        std::vector<TEntryVerdict> Verdicts;
        for (const TFileInfo& Entry : Entries) {
            const std::string Data(reinterpret_cast<const char*>(Buffer + Entry.DataOffset()),
                                   Entry.CompressedSize);
            Verdicts.push_back({Crc32(Data) == Entry.Crc32 ? TVerdictReason::Verified
                                                           : TVerdictReason::CrcMismatch,
                                {}});
        }
        return Verdicts;
    }
};

}  // namespace

TEST(RebuiltFromDirectory, AnEntryTheCheckDropsIsReportedOnceWhenItComesBack) {
    // The local CRC-32 is damaged: the scan keeps the entry, its check drops
    // it, and its central header's CRC-32 gives it back.
    const TEntry First = Named("first.txt", "first data");
    const size_t MiddleAt = LocalPart(First).size();
    using R = TVerdictReason;
    struct TCase {
        const char* What;
        TEntry Middle;
        bool ExtraOverTheRest;  // its extra length also damaged, to take in the rest of the file
        TReports Reports;
        std::vector<TVerdictReason> Reasons;
    } const Cases[] = {
        {"a file",
         Named("middle.txt", "middle data"),
         false,
         {{"first.txt", true}, {"middle.txt", true}, {"last.txt", true}},
         {R::Verified, R::RebuiltFromDirectory, R::Verified}},
        // Until its check, the entry's bytes hold the directory: that its
        // headers are no witnesses while it is kept must not keep it from
        // coming back.
        {"an empty folder that took in the directory",
         Named("docs/", ""),
         true,
         {{"first.txt", true}, {"docs/", true}, {"last.txt", true}},
         {R::Verified, R::RebuiltFromDirectory, R::RebuiltFromDirectory}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        std::string Input = Archive({First, Case.Middle, Named("last.txt", "last data")});
        Input[MiddleAt + ZipLayout::LocalCrc32Offset + 3] ^= 0x2D;
        if (Case.ExtraOverTheRest) {
            const size_t Rest =
                Input.size() - MiddleAt - ZipLayout::LocalHeaderLen - Case.Middle.Name.size();
            Input.replace(MiddleAt + ZipLayout::LocalExtraLengthOffset, 2, LittleEndian(Rest, 2));
        }
        TStoredChecker Checker;
        TArcMend ArcMend(nullptr);
        ArcMend.SetEntryChecker(&Checker);
        std::vector<TVerdictReason> Reasons;
        const TRepairResult Result = Repair(ArcMend, Input, [&](const TEntryReport& Report) {
            Reasons.push_back(Report.Info.Reason);
        });
        EXPECT_EQ(Result.Reports, Case.Reports);
        EXPECT_EQ(Reasons, Case.Reasons);
    }
}

TEST(RebuiltFromDirectory, AnEmptyFileWhoseLocalHeaderIsGoneComesBack) {
    // As a signed document's _xmlsignatures/origin.sigs: an empty stored
    // file, whose header has nothing after it that could verify.
    const TEntry First = Named("first.txt", "first data");
    const TEntry Empty = Named("_xmlsignatures/origin.sigs", "");
    const TEntry Last = Named("last.txt", "last data");
    const size_t EmptyAt = LocalPart(First).size();
    const auto Overwritten = [&](const TEntry& Middle) {
        std::string Bytes = Archive({First, Middle, Last});
        // Garbage where the header was: its name and extra lengths too.
        std::fill_n(Bytes.begin() + static_cast<std::ptrdiff_t>(EmptyAt),
                    ZipLayout::LocalHeaderLen + Middle.Name.size(), 'Z');
        return Bytes;
    };
    struct TCase {
        const char* What;
        std::string Input;
        TReports Reports;
    } const Cases[] = {
        {"an empty file",
         Overwritten(Empty),
         {{"first.txt", true}, {"last.txt", true}, {Empty.Name, true}}},
        {"a file with data, which nothing now finds",
         Overwritten(Named(Empty.Name, "data")),
         {{"first.txt", true}, {"last.txt", true}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TFixedChecker Verifies(TVerdictReason::Verified);
        TArcMend ArcMend(nullptr);
        ArcMend.SetEntryChecker(&Verifies);
        const TRepairResult Result = Repair(ArcMend, Case.Input);
        EXPECT_EQ(Result.Reports, Case.Reports);
        std::vector<std::string> Kept;
        for (const auto& [Name, Ok] : Case.Reports) {
            Kept.push_back(Name);
        }
        EXPECT_EQ(CheckRepairedArchive(Result.Output, Kept), "");
        // Without a checker nothing comes back from the directory.
        EXPECT_EQ(Repair(Case.Input).Reports.size(), 2u);
    }
}

TEST(CentralWitness, DuplicatesAreMatchedByTheirOwnOffsetOrNotAtAll) {
    // Entries a, b, a; central headers of a at the offsets given, with the
    // modes given, and b's own.
    const TEntry A = Named("a");
    const TEntry B = Named("b", "other");
    const uint64_t SecondA = LocalPart(A).size() + LocalPart(B).size();
    const std::string Parts = LocalPart(A) + LocalPart(B) + LocalPart(A);
    const auto Input = [&](const std::vector<std::pair<uint64_t, uint32_t>>& Headers) {
        std::string Directory;
        for (const auto& [Offset, Mode] : Headers) {
            Directory += CentralWith(A, Offset, {.ExternalAttr = Mode << 16});
        }
        Directory += CentralWith(B, LocalPart(A).size(), {.ExternalAttr = 0100644u << 16});
        return Parts + Directory +
               EndRecord(static_cast<uint16_t>(Headers.size() + 1),
                         static_cast<uint32_t>(Directory.size()),
                         static_cast<uint32_t>(Parts.size()));
    };
    struct TCase {
        const char* What;
        std::string Input;
        uint32_t FirstMode;  // 0: unmatched
        uint32_t SecondMode;
    } const Cases[] = {
        {"two headers, one at the second's offset", Input({{999, 0100600}, {SecondA, 0100755}}), 0,
         0100755},
        {"one header, at the second's offset", Input({{SecondA, 0100755}}), 0, 0100755},
        {"one header, at neither's", Input({{999, 0100755}}), 0, 0},
        {"two at the second's offset that differ", Input({{SecondA, 0100755}, {SecondA, 0100600}}),
         0, 0},
        {"two at the second's offset alike", Input({{SecondA, 0100755}, {SecondA, 0100755}}), 0,
         0100755},
        {"each at its own", Input({{0, 0100600}, {SecondA, 0100755}}), 0100600, 0100755},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::vector<std::string> Headers = CentralHeaders(Repair(Case.Input).Output);
        ASSERT_EQ(Headers.size(), 3u);
        EXPECT_EQ(Read32(Headers[0], ZipLayout::CentralExternalAttrOffset) >> 16, Case.FirstMode);
        EXPECT_EQ(Read32(Headers[1], ZipLayout::CentralExternalAttrOffset) >> 16, 0100644u);
        EXPECT_EQ(Read32(Headers[2], ZipLayout::CentralExternalAttrOffset) >> 16, Case.SecondMode);
    }
}

TEST(CentralWitness, TheEntrysOwnCentralHeaderVouchesForItsSizes) {
    // As docProps/app.xml in Apache POI's 55733.docx: 143 bytes deflated to
    // 229, past the allowance that guards against a damaged size.
    const TEntry Poi{.Name = "docProps/app.xml",
                     .Data = std::string(229, 'd'),
                     .Method = 8,
                     .UncompressedSize = 143};
    const TEntry After = Named("after.txt");
    TEntry OtherCrc = Poi;
    OtherCrc.Crc = 1;
    const uint64_t AfterAt = LocalPart(Poi).size();
    const std::string Parts = LocalPart(Poi) + LocalPart(After);
    const auto Directory = [&](const TEntry& Central, uint64_t Offset) {
        const std::string Headers = CentralHeader(Central, Offset) + CentralHeader(After, AfterAt);
        return Parts + Headers +
               EndRecord(2, static_cast<uint32_t>(Headers.size()),
                         static_cast<uint32_t>(Parts.size()));
    };
    using R = TVerdictReason;
    struct TCase {
        const char* What;
        std::string Input;
        TVerdictReason Reason;
    } const Cases[] = {
        {"with its directory", Archive({Poi, After}), R::Sound},
        {"without it", Archive({Poi, After}, false), R::SizeUnexplained},
        {"a header of another CRC-32", Directory(OtherCrc, 0), R::SizeUnexplained},
        {"a header that records another offset", Directory(Poi, 7), R::SizeUnexplained},
        {"behind a prefix its end record shows",
         WithDirectory({Poi, After}, {{}, {}}, std::string(100, 'M')), R::Sound},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TArcMend ArcMend(nullptr);
        std::vector<TVerdictReason> Reasons;
        const TRepairResult Result = Repair(ArcMend, Case.Input, [&](const TEntryReport& Report) {
            Reasons.push_back(Report.Info.Reason);
        });
        ASSERT_EQ(Reasons.size(), 2u);
        EXPECT_EQ(Reasons[0], Case.Reason);
        const bool Kept = IsKept(Case.Reason);
        EXPECT_EQ(CheckRepairedArchive(Result.Output,
                                       Kept ? std::vector<std::string>{Poi.Name, After.Name}
                                            : std::vector<std::string>{After.Name}),
                  "");
        if (Kept) {
            EXPECT_EQ(Result.Output.substr(0, LocalPart(Poi).size()), LocalPart(Poi));
        }
    }
}

TEST(CheckedEntries, AnExtraFieldThatDoesNotParseIsCutToItsWholeBlocks) {
    // Kept with extra-field-unparsed: its data checks out. Readers refuse
    // the archive over the field, so its local header is written with the
    // blocks that parse, its data as it was.
    TEntry Bad = Named("bad-extra.txt", "data");
    Bad.Extra = Timestamp + "\xFF\xFF\xFF";
    TEntry Streamed = Named("streamed.txt", "streamed data");
    Streamed.Extra = std::string("\xFF\xFF\xFF\xFF\xFF", 5);
    Streamed.Descriptor = TDescriptor::WithSignature;
    const TEntry After = Named("after.txt");
    TFixedChecker Checker(TVerdictReason::Verified, WarningBit(TVerdictReason::ExtraFieldUnparsed));
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    const TRepairResult Result = Repair(ArcMend, Archive({Bad, Streamed, After}, false));
    const TEntry CutBad = With(Bad, [](TEntry& E) { E.Extra = Timestamp; });
    const TEntry CutStreamed = With(Streamed, [](TEntry& E) { E.Extra = ""; });
    const std::string Parts = LocalPart(CutBad) + LocalPart(CutStreamed) + LocalPart(After);
    EXPECT_EQ(Result.Output.substr(0, Parts.size()), Parts);
    EXPECT_EQ(CheckRepairedArchive(Result.Output, {Bad.Name, Streamed.Name, After.Name}), "");
}

TEST(CentralWitness, NamesOfOneHashAreToldApartByTheirBytes) {
    // Two names of one FNV-1a-32 hash, which an input can choose: the
    // headers of each must stay its own, also among duplicates that wait
    // for a free header of their name.
    const auto Fnv1a32 = [](std::string_view Bytes) {
        uint32_t Hash = 2166136261u;
        for (const char Ch : Bytes) {
            Hash = (Hash ^ static_cast<uint8_t>(Ch)) * 16777619u;
        }
        return Hash;
    };
    const TEntry A = Named("report-XGjWI.txt", "same");
    const TEntry B = Named("report-OdMC8.txt", "same");
    ASSERT_EQ(Fnv1a32(A.Name), Fnv1a32(B.Name));
    struct THeader {
        size_t Entry;     // whose name, CRC-32 and sizes it holds
        size_t Recorded;  // the entry whose offset it records
        const char* Comment;
    };
    struct TCase {
        const char* What;
        std::vector<TEntry> Entries;
        std::vector<THeader> Headers;
        std::vector<std::string> Comments;  // of the repaired headers, in order
    } const Cases[] = {
        {"one entry of each name", {A, B}, {{1, 1, "b"}, {0, 0, "a"}}, {"a", "b"}},
        // Duplicates of both names: each takes the header at its own offset.
        {"each name twice",
         {A, A, B, B},
         {{2, 3, "b2"}, {0, 1, "a2"}, {2, 2, "b1"}, {0, 0, "a1"}},
         {"a1", "a2", "b1", "b2"}},
        // The directory records A's places for B and B's for A: no header
        // is at its entry's own offset, so none is taken.
        {"each name twice, the directory's places swapped",
         {A, A, B, B},
         {{0, 2, "a1"}, {0, 3, "a2"}, {2, 0, "b1"}, {2, 1, "b2"}},
         {"", "", "", ""}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        std::string Input;
        std::vector<uint64_t> Offsets;
        for (const TEntry& Entry : Case.Entries) {
            Offsets.push_back(Input.size());
            Input += LocalPart(Entry);
        }
        for (const THeader& Header : Case.Headers) {
            Input += CentralWith(Case.Entries[Header.Entry], Offsets[Header.Recorded],
                                 {0x0314, 0, 0x81A40000, "", Header.Comment});
        }
        const std::vector<std::string> Headers = CentralHeaders(Repair(Input).Output);
        std::vector<std::string> Comments;
        for (const std::string& Header : Headers) {
            Comments.push_back(Header.substr(
                Header.size() - Read16(Header, ZipLayout::CentralCommentLengthOffset)));
        }
        EXPECT_EQ(Comments, Case.Comments);
    }
}

TEST(LongNames, NestedOnesAwaitingTheirDataAreNotDecodedAgain) {
    // Three long names, each entry's data holding the next: only the
    // innermost has no kept entry inside it, and only it is decoded.
    const std::string Inner = LocalPart({.Name = std::string(83, 'c'), .Data = "x"});
    const std::string Middle = LocalPart({.Name = std::string(82, 'b'), .Data = Inner});
    const std::string Input =
        Archive({{.Name = std::string(81, 'a'), .Data = Middle}}, false) + "junk";
    class TCounting : public TEntryChecker {
      public:
        std::vector<TEntryVerdict> Check(const uint8_t*, int64_t, const TEntryList& Entries,
                                         TDecodeBudget&) override {
            Seen += Entries.size();
            return std::vector<TEntryVerdict>(Entries.size(), {TVerdictReason::Verified, {}});
        }
        size_t Seen = 0;
    } Checker;
    TArcMend ArcMend(nullptr);
    ArcMend.SetEntryChecker(&Checker);
    EXPECT_EQ(Repair(ArcMend, Input).Reports,
              (std::vector<std::pair<std::string, bool>>{
                  {"", false}, {"", false}, {std::string(83, 'c'), true}}));
    EXPECT_EQ(Checker.Seen, 1u);
}
