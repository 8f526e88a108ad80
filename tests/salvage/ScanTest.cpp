// Which local file headers the scan finds, and the verdict on each.
#include <gtest/gtest.h>

#include <functional>

#include "ArcMendProbe.h"
#include "ZipBuilder.h"
#include "salvage/NameRules.h"

using namespace ZipTest;

namespace {

using R = TVerdictReason;

// One header found: its reported name, whether it was kept, and why.
struct TScanReport {
    // Empty when the name itself failed its test: none, too long, holding a control byte or cut
    // off. An entry dropped for its data, sizes or descriptor still gives its name here.
    std::string Name;
    bool Kept;
    TVerdictReason Reason;
    // EXPECT_EQ on two vectors of reports needs this. All three fields count, so a header dropped
    // for the wrong reason fails its case even when the drop itself was expected.
    bool operator==(const TScanReport&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it must stay in
// the namespace of TScanReport. Without it a failed case could not show the reason's code.
void PrintTo(const TScanReport& Report, std::ostream* Out) {
    *Out << "{\"" << Report.Name << "\", " << (Report.Kept ? "kept" : "dropped") << ", "
         << VerdictText(Report.Reason).Code << "}";
}

struct TScanCase {
    const char* What;
    // A function rather than a finished string, so that an archive is built when its case runs and
    // not while the table is made.
    std::function<std::string()> Input;
    // In the order of the headers in the input. A header inside a kept entry's data has no report,
    // so an entry missing from the list is a claim too.
    std::vector<TScanReport> Expected;
};

const TEntry Stored;  // "a.txt", 5 bytes

// The sizes follow from Data unless a case overrides them afterwards. Setting CompressedSize
// changes what is recorded but not the bytes, which is how the cases below make a descriptor lie.
TEntry Streamed(std::string Name, std::string Data) {
    return {
        .Name = std::move(Name), .Data = std::move(Data), .Descriptor = TDescriptor::WithSignature};
}

// No name is given, so these entries are reported as "a.txt". The compressed size comes from the
// length of Data, and only the uncompressed size is free to disagree with it.
TEntry Sized(uint16_t Method, uint16_t Flags, std::string Data, uint32_t Uncompressed) {
    return {.Data = std::move(Data),
            .Flags = Flags,
            .Method = Method,
            .UncompressedSize = Uncompressed};
}

// A 16-byte data descriptor.
std::string Descriptor(uint32_t Crc, uint32_t Compressed, uint32_t Uncompressed) {
    return std::string("PK\7\x08", 4) + LittleEndian(Crc, 4) + LittleEndian(Compressed, 4) +
           LittleEndian(Uncompressed, 4);
}

// A streamed header with no data of its own, then a descriptor whose size
// closes no data start in the input.
std::string Unclosed(std::string Name) {
    // The descriptor begins 0 bytes after the data start yet records 1. Callers that chain these
    // must keep 1 from matching the distance to any later descriptor as well.
    return LocalPart({.Name = std::move(Name), .Data = "", .Flags = 0x0008}) + Descriptor(0, 1, 1);
}

// Deflate may grow incompressible data by this much at most before the
// entry is taken for damaged.
uint32_t DeflateAllowance(uint32_t U) {
    // Integer division, so each part rounds down: for 1000 this is 125 + 15 + 64 = 204. The
    // constant 64 is what lets very small or empty files grow at all.
    return U / 8 + U / 64 + 64;
}

const std::vector<TScanCase>& Cases() {
    // Made on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<TScanCase> Table = {
        {"a stored entry with its directory",
         [] { return Archive({Stored}); },
         {{"a.txt", true, R::Sound}}},
        {"two entries back to back, no directory",
         [] {
             // The false leaves out the central directory. The first entry takes 30 + 3 + 5 = 38
             // bytes, so the second header must be found at offset 38 from the first one's sizes
             // alone.
             return Archive({{.Name = "one"}, {.Name = "two"}}, false);
         },
         {{"one", true, R::Sound}, {"two", true, R::Sound}}},
        {"empty and tiny buffers", [] { return std::string("PK\3"); }, {}},
        {"a header in fewer than 31 bytes is never found",
         [] { return LocalPart(Stored).substr(0, 30); },
         {}},
        {"the last 31 bytes: one-byte name, no data, ends at the buffer's end",
         [] { return std::string(100, 'z') + LocalPart({.Name = "x", .Data = ""}); },
         {{"x", true, R::Sound}}},
        {"name length 0",
         [] { return LocalPart({.Name = ""}) + "padding"; },
         {{"", false, R::NameEmpty}}},
        {"name length 80 passes",
         [] { return Archive({{.Name = std::string(80, 'n')}}); },
         {{std::string(80, 'n'), true, R::Sound}}},
        {"name length 81 with its directory",
         [] { return Archive({{.Name = std::string(81, 'n')}}); },
         {{std::string(81, 'n'), true, R::Sound}}},
        {"name length 81, nothing to confirm it",
         [] { return Archive({{.Name = std::string(81, 'n')}}, false) + "junk"; },
         {{"", false, R::NameTooLong}}},
        {"a name byte below 0x20",
         [] { return Archive({{.Name = std::string("bad\x1fname")}}); },
         {{"", false, R::NameControlByte}}},
        {"name bytes 0x20, 0x7F and 0x80 to 0xFF pass",
         [] { return Archive({{.Name = std::string(" \x7f\x80\xff")}}); },
         {{std::string(" \x7f\x80\xff"), true, R::Sound}}},
        {"a name that reaches past the buffer's end",
         [] { return LocalPart({.Name = "n", .Data = "", .NameLength = 40}); },
         {{"", false, R::NameTruncated}}},
        {"data that ends exactly at the buffer's end",
         [] { return Archive({Stored}, false); },
         {{"a.txt", true, R::Sound}}},
        {"data one byte longer than the buffer",
         [] { return LocalPart({.CompressedSize = 6, .UncompressedSize = 6}); },
         {{"a.txt", false, R::DataTruncated}}},
        {"data far past the buffer's end",
         [] { return Archive({{.CompressedSize = 5000}}, false); },
         {{"a.txt", false, R::DataTruncated}}},
        {"descriptor: kept, with the next entry found after it",
         [] {
             // The entry's end includes its descriptor: 30 + 1 + 8 + 16 = 55, which is exactly
             // where the next header begins.
             return Archive({Streamed("s", "streamed"), {.Name = "next"}});
         },
         {{"s", true, R::Sound}, {"next", true, R::Sound}}},
        {"descriptor whose last byte is the buffer's last byte",
         [] {
             // The directory is left out so that nothing follows the descriptor; with one, the
             // search would have bytes to spare and the edge would go untested.
             return Archive({{.Name = "first"}, Streamed("last", "cut after me")}, false);
         },
         {{"first", true, R::Sound}, {"last", true, R::Sound}}},
        {"descriptor missing: corrupt, later headers still found",
         [] { return LocalPart({.Name = "lost", .Flags = 0x0008}) + LocalPart({.Name = "after"}); },
         {{"lost", false, R::NoDescriptor}, {"after", true, R::Sound}}},
        {"a streamed entry cut off before its descriptor",
         [] { return LocalPart(Streamed("cut", "streamed data")).substr(0, 40); },
         {{"cut", false, R::NoDescriptor}}},
        {"descriptor giving the wrong compressed size",
         [] {
             // The descriptor lies 5 bytes after the data start but will record 4. A descriptor
             // counts only when its compressed size equals that distance.
             TEntry E = Streamed("wrong", "12345");
             E.CompressedSize = 4;
             return LocalPart(E) + "tail";
         },
         {{"wrong", false, R::NoDescriptor}}},
        {"streamed headers that no descriptor closes, then one that is closed",
         [] {
             // Each unclosed part is 48 bytes long. From the data start of "u1" the descriptors
             // lie at 0, 48, 96 and 147 and record 1, 1, 1 and 4, so none fits. Only "s" has one
             // at its own distance, 4.
             return Unclosed("u1") + Unclosed("u2") + Unclosed("u3") +
                    Archive({Streamed("s", "data")}, false);
         },
         {{"u1", false, R::NoDescriptor},
          {"u2", false, R::NoDescriptor},
          {"u3", false, R::NoDescriptor},
          {"s", true, R::Sound}}},
        {"of two descriptors that close the data start, the first ends the entry",
         [] {
             // Both descriptors fit: one lies at distance 2 and records 2, the other lies at 20
             // and records 20. The 9 given to the second tells which was used, since stored data
             // of 20 bytes for 9 would not be sound.
             const std::string Data = "xy" + Descriptor(0, 2, 2) + "zz";
             return LocalPart({.Name = "s", .Data = Data, .Flags = 0x0008}) +
                    Descriptor(0, static_cast<uint32_t>(Data.size()), 9) +
                    LocalPart({.Name = "next"});
         },
         {{"s", true, R::Sound}, {"next", true, R::Sound}}},
        {"a descriptor that closes a later data start is passed over",
         [] {
             // The size 47 is the distance from the data start of "late",
             // whose header lies 31 bytes after the data start of "early".
             return LocalPart({.Name = "early", .Data = "", .Flags = 0x0008}) +
                    LocalPart({.Name = "late", .Data = std::string(16, 'd'), .Flags = 0x0008}) +
                    Descriptor(0, 16, 16);
         },
         {{"early", false, R::NoDescriptor}, {"late", true, R::Sound}}},
        {"a ZIP64 entry reads 8-byte sizes: a 16-byte descriptor does not close it",
         [] {
             // The ZIP64 block makes the descriptor 24 bytes long: signature, CRC-32 and two
             // 8-byte sizes.
             TEntry E = {.Name = "wide",
                         .Data = "data",
                         .Descriptor = TDescriptor::WithSignature,
                         .Zip64 = TZip64::Masked};
             const std::string Part = LocalPart(E);
             // The 24-byte descriptor is cut off and a 16-byte one put in its place. Read as one
             // 8-byte value, its two sizes of 4 would give 0x400000004, which is not the distance
             // 4.
             return Part.substr(0, Part.size() - 24) + Descriptor(Crc32("data"), 4, 4) + "tail";
         },
         {{"wide", false, R::NoDescriptor}}},
        {"without a ZIP64 block the 4-byte size counts, whatever follows it",
         [] {
             // Read as 8 bytes, the compressed size would be 0xFFFFFFF000000004 and close nothing.
             // The method is deflate because a stored entry with sizes this far apart would be
             // dropped for that instead.
             return LocalPart({.Name = "narrow", .Data = "data", .Flags = 0x0008, .Method = 8}) +
                    Descriptor(0, 4, 0xFFFFFFF0u) + LocalPart({.Name = "next"});
         },
         {{"narrow", true, R::Sound}, {"next", true, R::Sound}}},
        {"descriptor without its signature is not recognised",
         [] {
             // With no directory to give the data's length, the signature is the one thing that
             // could mark where the data ends.
             TEntry E = Streamed("nosig", "data");
             E.Descriptor = TDescriptor::WithoutSignature;
             return LocalPart(E) + "tail";
         },
         {{"nosig", false, R::NoDescriptor}}},
        {"descriptor signature overlapping the extra field is passed over",
         [] {
             // The literal is split because a hex escape takes in every hex digit that follows:
             // unsplit, the "da" of "data" would become part of it.
             TEntry E = Streamed("x",
                                 "\x08"
                                 "data");
             // These 3 bytes and the data's first byte spell a descriptor signature that begins 3
             // bytes before the data start, the earliest place the search looks. The true
             // descriptor comes 5 bytes after the data start.
             E.Extra = "PK\7";
             return LocalPart(E) + "tail";
         },
         {{"x", true, R::Sound}}},
        {"descriptor signatures in the data are passed over",
         [] {
             // A streamed archive stored by a streaming writer.
             const std::string Inner = LocalPart(Streamed("inner", "data"));
             // Each inner part is 55 bytes, so the inner descriptors lie 39 and 94 bytes after the
             // outer data start and record 4. The outer one lies at 110 and records 110. As the
             // outer entry is kept, neither inner header is reported.
             return Archive({Streamed("outer.zip", Inner + Inner), {.Name = "after"}}, false);
         },
         {{"outer.zip", true, R::Sound}, {"after", true, R::Sound}}},
        {"no descriptor gives the distance: corrupt, inner headers found",
         [] {
             // The same nesting with one inner part, but the outer descriptor records 1 at
             // distance 55. Once the outer entry is dropped, the scan goes on inside its data.
             TEntry E = Streamed("outer.zip", LocalPart(Streamed("inner", "data")));
             E.CompressedSize = 1;
             return LocalPart(E) + "tail";
         },
         {{"outer.zip", false, R::NoDescriptor}, {"inner", true, R::Sound}}},
        {"deflated empty file: 2 bytes of data for 0",
         [] { return Archive({Sized(8, 0, "\x03\x00", 0)}); },
         {{"a.txt", true, R::Sound}}},
        {"stored and encrypted: 12 bytes of encryption header",
         [] { return Archive({Sized(0, 1, std::string(17, 'e'), 5)}); },
         {{"a.txt", true, R::Sound}}},
        {"stored and encrypted, one byte more than that",
         [] { return Archive({Sized(0, 1, std::string(18, 'e'), 5)}, false); },
         {{"a.txt", false, R::SizeUnexplained}}},
        {"stored and encrypted, one byte less than the header needs",
         [] { return Archive({Sized(0, 1, std::string(16, 'e'), 5)}); },
         {{"a.txt", false, R::StoredSizesDiffer}}},
        {"stored data smaller than its uncompressed size",
         [] { return Archive({Sized(0, 0, "hello", 7)}); },
         {{"a.txt", false, R::StoredSizesDiffer}}},
        {"stored, 3 bytes for 2^63 in a ZIP64 block",
         [] {
             // As a signed 64-bit number 2^63 is negative, and the 3 bytes would then look like
             // too many rather than too few. The expected reason tells the two apart.
             return Archive(
                 {{.Data = "abc", .UncompressedSize = uint64_t{1} << 63, .Zip64 = TZip64::Masked}});
         },
         {{"a.txt", false, R::StoredSizesDiffer}}},
        {"stored and streamed: the descriptor's sizes count, not the header's zeros",
         [] {
             // The compressed size alone decides whether a descriptor closes the data, so both
             // entries are closed. Only afterwards are the two sizes compared: 4 with 4, then 4
             // with 9.
             return Archive(
                 {Streamed("equal", "data"),
                  With(Streamed("unequal", "data"), [](TEntry& E) { E.UncompressedSize = 9; })},
                 false);
         },
         {{"equal", true, R::Sound}, {"unequal", false, R::StoredSizesDiffer}}},
        {"deflated sizes may differ either way",
         [] {
             // The second entry grows from 3 bytes to 6, well within the allowance of 64 for so
             // small a size.
             return Archive({Sized(8, 0, "abc", 1000), Sized(8, 0, "abcdef", 3)});
         },
         {{"a.txt", true, R::Sound}, {"a.txt", true, R::Sound}}},
        {"stored data larger than its uncompressed size",
         [] { return Archive({Sized(0, 0, "123456", 5)}, false); },
         {{"a.txt", false, R::SizeUnexplained}}},
        {"stored data ten times its uncompressed size",
         [] { return Archive({Sized(0, 0, std::string(100, 'x'), 10)}, false); },
         {{"a.txt", false, R::SizeUnexplained}}},
        {"deflated incompressible data at the allowance",
         [] {
             // The allowance for 1000 is 204, so these 1204 bytes are the most that pass; the next
             // case has 1205.
             return Archive({Sized(8, 0, std::string(1000 + DeflateAllowance(1000), 'd'), 1000)});
         },
         {{"a.txt", true, R::Sound}}},
        {"deflated data one byte beyond the allowance",
         [] {
             return Archive({Sized(8, 0, std::string(1001 + DeflateAllowance(1000), 'd'), 1000)},
                            false);
         },
         {{"a.txt", false, R::SizeUnexplained}}},
        {"an uncompressed size of 2 GiB or more is valid",
         [] { return Archive({Sized(8, 0, "abcde", 0x80000000u)}); },
         {{"a.txt", true, R::Sound}}},
        // The uncompressed size is 0xFFFFFFFE: 0xFFFFFFFF would send the scan
        // to a ZIP64 block, and the entry would be dropped for lacking one.
        {"a compressed size of 2 GiB or more reaches past the end",
         [] {
             TEntry E = Sized(8, 0, "abcde", 0xFFFFFFFEu);
             // As a signed 32-bit number this is negative and would seem to end before the data
             // start.
             E.CompressedSize = 0x80000000u;
             return Archive({E});
         },
         {{"a.txt", false, R::DataTruncated}}},
        {"a compressed size that would wrap a 32-bit offset",
         [] {
             TEntry E = Sized(8, 0, "abcde", 0xFFFFFFFEu);
             // The data starts at 35, and 35 + 0xFFFFFFF0 wraps to 19 in 32 bits, an offset inside
             // the buffer. The sum has to be made in a wider type for the entry to be seen as
             // truncated.
             E.CompressedSize = 0xFFFFFFF0u;
             return Archive({E});
         },
         {{"a.txt", false, R::DataTruncated}}},
        {"a header inside a corrupt entry's data is tested",
         [] {
             // The claimed 100000 bytes cannot be trusted once the entry is dropped. Jumping over
             // them would lose the inner entry, so the search resumes inside the data.
             return LocalPart(
                 {.Name = "outer", .Data = LocalPart({.Name = "inner"}), .CompressedSize = 100000});
         },
         {{"outer", false, R::DataTruncated}, {"inner", true, R::Sound}}},
        {"a header inside a kept entry's data is jumped over",
         [] { return Archive({{.Name = "outer", .Data = LocalPart({.Name = "inner"})}}); },
         {{"outer", true, R::Sound}}},
        {"a self-extractor prefix holding no signature",
         [] { return Archive({Stored}, true, std::string(1000, 'M')); },
         {{"a.txt", true, R::Sound}}},
    };
    return Table;
}

// The reports of a repair of Input, each with the reason of its verdict.
std::vector<TScanReport> Scan(const std::string& Input) {
    TArcMend ArcMend(nullptr);
    // Names and verdicts come with the repair's result, reasons only through the handler. The two
    // lists are joined by position below, which needs one handler call for each report, in the
    // same order.
    std::vector<TVerdictReason> Reasons;
    const TRepairResult Result = Repair(
        ArcMend, Input, [&](const TEntryReport& Report) { Reasons.push_back(Report.Info.Reason); });
    // An ASSERT cannot stand in a function that returns a value. The test fails here when the
    // lengths differ, and the loop's bound then keeps both indexes in range.
    EXPECT_EQ(Reasons.size(), Result.Reports.size());
    std::vector<TScanReport> Reports;
    for (size_t I = 0; I < std::min(Reasons.size(), Result.Reports.size()); ++I) {
        Reports.push_back({Result.Reports[I].first, Result.Reports[I].second, Reasons[I]});
    }
    return Reports;
}

}  // namespace

TEST(ScanEntries, VerdictsReasonsAndReportsFollowTheHeaderTests) {
    for (const auto& Case : Cases()) {
        SCOPED_TRACE(Case.What);
        // The whole list is compared, so a header too many or too few fails as surely as a wrong
        // verdict. Scan makes a new TArcMend for each case, and nothing carries over between them.
        EXPECT_EQ(Scan(Case.Input()), Case.Expected);
    }
}

// Every byte value at every place of names around the 8 bytes the rule
// tests at once: only a byte below 0x20 is a control byte.
TEST(NameRules, AControlByteAnywhereInTheName) {
    // Lengths below, at and just past one and two groups of 8, so that the bytes left over after
    // the last whole group are tested as well.
    for (const uint16_t Length : {1, 7, 8, 9, 15, 16, 17, 24}) {
        // An ordinary letter, the lowest byte allowed, and two bytes with the top bit set:
        // neighbours that must neither hide a control byte in their group nor be taken for one.
        for (const uint8_t Around : {uint8_t{'n'}, uint8_t{0x20}, uint8_t{0x80}, uint8_t{0xFF}}) {
            for (uint16_t At = 0; At < Length; ++At) {
                // An int, since a uint8_t could never reach 256 and the loop would not end.
                for (int Byte = 0; Byte < 256; ++Byte) {
                    std::string Name(Length, static_cast<char>(Around));
                    Name[At] = static_cast<char>(Byte);
                    const auto* Bytes = reinterpret_cast<const uint8_t*>(Name.data());
                    EXPECT_EQ(NameRules::CheckName(Bytes, Length, 0, Length),
                              Byte < 0x20 ? R::NameControlByte : R::Sound)
                        << "length " << Length << ", byte " << Byte << " at " << At;
                }
            }
        }
    }
}

TEST(ScanEntries, NoHandlerKeepsTheSameEntries) {
    // One plain entry, one streamed and one that is dropped, behind a prefix: the output has to
    // leave something out and move what it keeps.
    const std::string Input =
        Archive({{.Name = "a"}, Streamed("b", "bb"), {.Name = ""}}, true, std::string(77, 'p'));
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    TArcMend ArcMend(nullptr);
    ArcMend.Repair(&In, &Out);
    const std::string Silent(reinterpret_cast<const char*>(Out.Memory()),
                             static_cast<size_t>(Out.Size()));
    EXPECT_EQ(Silent, Repair(Input).Output);
    // Two empty outputs would be equal too, so the comparison above proves nothing without this.
    EXPECT_FALSE(Silent.empty());
}

namespace {

// Size bytes of filler with Signature at each of Offsets.
std::string WithSignatures(size_t Size, const std::string& Signature,
                           std::initializer_list<size_t> Offsets) {
    // The filler byte occurs in neither signature, so only the signatures placed here can be
    // found.
    std::string Bytes(Size, '\xAA');
    for (const size_t Offset : Offsets) {
        // Overwrites in place, and the buffer keeps its size as long as the signature fits before
        // its end. The margin tests count on that size.
        Bytes.replace(Offset, Signature.size(), Signature);
    }
    return Bytes;
}

const std::string HeaderSig("PK\3\4", 4);
const std::string DescriptorSig("PK\7\x08", 4);

}  // namespace

TEST(FindLocalHeader, MarginAndWindows) {
    struct TCase {
        const char* What;
        size_t Size;
        size_t At;
        // Where the search begins, taken as the place of a signature's last byte. A start of 3
        // therefore finds a header at offset 0, and 13 finds one at 10 but 14 does not.
        int64_t Start;
        // The offset of the signature's first byte, or -1 for none. A header needs 31 bytes up to
        // the end, its 30 fixed bytes and one of name: at offset 100, a size of 131 is enough and
        // 130 is not.
        int64_t Found;
    };
    const TCase Cases[] = {
        {"a header at offset 0, first window", 100, 0, 3, 0},
        {"a search from X finds a header at X - 3", 100, 10, 13, 10},
        {"but not one that begins at X - 4", 100, 10, 14, -1},
        {"31 bytes from the header to the end", 131, 100, 3, 100},
        {"only 30 bytes", 130, 100, 3, -1},
        {"a header in the last 4 bytes", 104, 100, 3, -1},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TArcMendProbe Probe(WithSignatures(Case.Size, HeaderSig, {Case.At}));
        EXPECT_EQ(Probe.Header(Case.Start), Case.Found);
    }
}

TEST(FindLocalHeader, ASignaturePastTheMarginEndsTheSearch) {
    // The first signature fails the margin; every later one does too.
    TArcMendProbe Probe(WithSignatures(60, HeaderSig, {35, 50}));
    EXPECT_EQ(Probe.Header(3), -1);
}

TEST(FindDataDescriptor, MarginAndWindows) {
    struct TCase {
        const char* What;
        size_t Size;
        size_t At;
        // The signature's offset, or -1. This search asks only for the signature and 16 bytes of
        // room: the sizes here are filler that fits no distance, and the descriptor is found all
        // the same.
        int64_t Found;
    };
    const TCase Cases[] = {
        {"the descriptor's last byte is the buffer's last byte", 66, 50, 50},
        {"one byte more after it", 67, 50, 50},
        {"one byte short of its 16", 65, 50, -1},
        {"a descriptor beginning 3 bytes before the start", 100, 7, 7},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TArcMendProbe Probe(WithSignatures(Case.Size, DescriptorSig, {Case.At}));
        // As with headers, a signature may begin up to 3 bytes before the start, so a search from
        // 10 finds the one at 7.
        EXPECT_EQ(Probe.Descriptor(10), Case.Found);
    }
}

// Whatever the shifts of the search are, no byte before a signature, and no
// near-miss of it, makes the search step over it: each signature is found at
// every offset (every alignment) behind runs of every byte value.
TEST(FindSignatures, FindTheSignatureBehindEveryByteAtEveryOffset) {
    struct TSearch {
        const char* What;
        // A reference, so it must name a string that outlives the table, as the constants above
        // do.
        const std::string& Signature;
        size_t MinBytes;  // from the signature to the buffer's end
        std::function<int64_t(TArcMendProbe&, int64_t)> Find;
    };
    const TSearch Searches[] = {
        {"local header", HeaderSig, 31, [](TArcMendProbe& P, int64_t C) { return P.Header(C); }},
        {"data descriptor", DescriptorSig, 16,
         [](TArcMendProbe& P, int64_t C) { return P.Descriptor(C); }},
    };
    for (const TSearch& Search : Searches) {
        const std::string& Sig = Search.Signature;
        std::vector<std::string> Befores;
        // The values include the signature's own bytes: a run of 'P' right before "PK" is where a
        // search that shifts too far would step over the match.
        for (int Byte = 0; Byte < 256; ++Byte) {
            Befores.emplace_back(std::string(70, static_cast<char>(Byte)));
        }
        // Beginnings of the signature, and the signature with its last byte wrong.
        for (const std::string& Miss :
             {Sig.substr(0, 1), Sig.substr(0, 2), Sig.substr(0, 3), Sig.substr(0, 3) + "x",
              Sig.substr(1), Sig.substr(0, 2) + Sig.substr(0, 2)}) {
            std::string Run;
            // Whole copies are added until there are at least 70 bytes, more than the longest
            // piece of 39 cut from a run below.
            while (Run.size() < 70) {
                Run += Miss;
            }
            Befores.push_back(Run);
        }
        for (const std::string& Before : Befores) {
            // Offsets 0 to 39 take in every remainder modulo 32, and so every place within a block
            // of 8, 16 or 32 bytes.
            for (size_t At = 0; At < 40; ++At) {
                // The byte named is the last of the whole run. For a repeated near-miss it
                // identifies the run only roughly, and it need not be the byte right before the
                // signature.
                SCOPED_TRACE(std::string(Search.What) + " at " + std::to_string(At) +
                             " behind byte " +
                             std::to_string(static_cast<unsigned char>(Before.back())));
                // The run is cut at At, often in the middle of a near-miss. No run holds a whole
                // signature, even joined to the one that follows, so At is the only right answer.
                // The filler after it gives more room than the margin asks for.
                const std::string Bytes =
                    Before.substr(0, At) + Sig + std::string(Search.MinBytes, '\xAA');
                TArcMendProbe Probe(Bytes);
                // ASSERT stops at the first miss; with 262 runs at 40 offsets for each search, one
                // fault could otherwise print thousands of failures.
                ASSERT_EQ(Search.Find(Probe, 3), static_cast<int64_t>(At));
            }
        }
    }
}
