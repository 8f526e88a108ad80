// Which local file headers the scan finds, and the verdict on each.
#include <gtest/gtest.h>

#include <functional>

#include "ArcMendProbe.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

using TReports = std::vector<std::pair<std::string, bool>>;

struct TScanCase {
    const char* What;
    std::function<std::string()> Input;
    TReports Expected;
};

TEntry Named(std::string Name) {
    TEntry E;
    E.Name = std::move(Name);
    return E;
}

TEntry Streamed(std::string Name, std::string Data) {
    TEntry E;
    E.Name = std::move(Name);
    E.Data = std::move(Data);
    E.Descriptor = TDescriptor::WithSignature;
    return E;
}

TEntry Sized(uint16_t Method, uint16_t Flags, std::string Data, uint32_t Uncompressed) {
    TEntry E;
    E.Method = Method;
    E.Flags = Flags;
    E.Data = std::move(Data);
    E.UncompressedSize = Uncompressed;
    return E;
}

// Deflate may grow incompressible data by this much at most before the
// entry is taken for damaged.
uint32_t DeflateAllowance(uint32_t U) {
    return U / 8 + U / 64 + 64;
}

const std::vector<TScanCase>& Cases() {
    static const std::vector<TScanCase> Table = {
        {"a stored entry with its directory",
         [] { return Archive({TEntry{}}); },
         {{"a.txt", true}}},
        {"two entries back to back, no directory",
         [] {
             return Archive({Named("one"), Named("two")}, false);
         },
         {{"one", true}, {"two", true}}},
        {"empty and tiny buffers", [] { return std::string("PK\3"); }, {}},
        {"a header in fewer than 31 bytes is never found",
         [] { return LocalPart(TEntry{}).substr(0, 30); },
         {}},
        {"the last 31 bytes: one-byte name, no data, ends at the buffer's end",
         [] {
             TEntry E = Named("x");
             E.Data = "";
             return std::string(100, 'z') + LocalPart(E);
         },
         {{"x", true}}},
        {"name length 0", [] { return LocalPart(Named("")) + "padding"; }, {{"", false}}},
        {"name length 80 passes",
         [] { return Archive({Named(std::string(80, 'n'))}); },
         {{std::string(80, 'n'), true}}},
        {"name length 81", [] { return Archive({Named(std::string(81, 'n'))}); }, {{"", false}}},
        {"a name byte below 0x20",
         [] { return Archive({Named(std::string("bad\x1fname"))}); },
         {{"", false}}},
        {"name bytes 0x20, 0x7F and 0x80 to 0xFF pass",
         [] { return Archive({Named(std::string(" \x7f\x80\xff"))}); },
         {{std::string(" \x7f\x80\xff"), true}}},
        {"a name that reaches past the buffer's end",
         [] {
             TEntry E = Named("n");
             E.NameLength = 40;
             E.Data = "";
             return LocalPart(E);
         },
         {{"", false}}},
        {"data that ends exactly at the buffer's end",
         [] { return Archive({TEntry{}}, false); },
         {{"a.txt", true}}},
        {"data one byte longer than the buffer",
         [] {
             TEntry E;
             E.CompressedSize = 6;
             E.UncompressedSize = 6;
             return LocalPart(E);
         },
         {{"a.txt", false}}},
        {"descriptor: kept, with the next entry found after it",
         [] {
             return Archive({Streamed("s", "streamed"), Named("next")});
         },
         {{"s", true}, {"next", true}}},
        {"descriptor whose last byte is the buffer's last byte",
         [] {
             return Archive({Named("first"), Streamed("last", "cut after me")}, false);
         },
         {{"first", true}, {"last", true}}},
        {"descriptor missing: corrupt, later headers still found",
         [] {
             TEntry E = Named("lost");
             E.Flags = 0x0008;
             return LocalPart(E) + LocalPart(Named("after"));
         },
         {{"lost", false}, {"after", true}}},
        {"descriptor giving the wrong compressed size",
         [] {
             TEntry E = Streamed("wrong", "12345");
             E.CompressedSize = 4;
             return LocalPart(E) + "tail";
         },
         {{"wrong", false}}},
        {"descriptor without its signature is not recognised",
         [] {
             TEntry E = Streamed("nosig", "data");
             E.Descriptor = TDescriptor::WithoutSignature;
             return LocalPart(E) + "tail";
         },
         {{"nosig", false}}},
        {"descriptor signature overlapping the extra field is passed over",
         [] {
             TEntry E = Streamed("x",
                                 "\x08"
                                 "data");
             E.Extra = "PK\7";
             return LocalPart(E) + "tail";
         },
         {{"x", true}}},
        {"descriptor signatures in the data are passed over",
         [] {
             // A streamed archive stored by a streaming writer.
             const std::string Inner = LocalPart(Streamed("inner", "data"));
             return Archive({Streamed("outer.zip", Inner + Inner), Named("after")}, false);
         },
         {{"outer.zip", true}, {"after", true}}},
        {"no descriptor gives the distance: corrupt, inner headers found",
         [] {
             TEntry E = Streamed("outer.zip", LocalPart(Streamed("inner", "data")));
             E.CompressedSize = 1;
             return LocalPart(E) + "tail";
         },
         {{"outer.zip", false}, {"inner", true}}},
        {"deflated empty file: 2 bytes of data for 0",
         [] { return Archive({Sized(8, 0, "\x03\x00", 0)}); },
         {{"a.txt", true}}},
        {"stored and encrypted: 12 bytes of encryption header",
         [] { return Archive({Sized(0, 1, std::string(17, 'e'), 5)}); },
         {{"a.txt", true}}},
        {"stored and encrypted, one byte more than that",
         [] { return Archive({Sized(0, 1, std::string(18, 'e'), 5)}); },
         {{"a.txt", false}}},
        {"stored data larger than its uncompressed size",
         [] { return Archive({Sized(0, 0, "123456", 5)}); },
         {{"a.txt", false}}},
        {"deflated incompressible data at the allowance",
         [] {
             return Archive({Sized(8, 0, std::string(1000 + DeflateAllowance(1000), 'd'), 1000)});
         },
         {{"a.txt", true}}},
        {"deflated data one byte beyond the allowance",
         [] {
             return Archive({Sized(8, 0, std::string(1001 + DeflateAllowance(1000), 'd'), 1000)});
         },
         {{"a.txt", false}}},
        {"an uncompressed size of 2 GiB or more is valid",
         [] { return Archive({Sized(8, 0, "abcde", 0x80000000u)}); },
         {{"a.txt", true}}},
        {"a compressed size of 2 GiB or more reaches past the end",
         [] {
             TEntry E = Sized(8, 0, "abcde", 0xFFFFFFFFu);
             E.CompressedSize = 0x80000000u;
             return Archive({E});
         },
         {{"a.txt", false}}},
        {"a compressed size that would wrap a 32-bit offset",
         [] {
             TEntry E = Sized(8, 0, "abcde", 0xFFFFFFFFu);
             E.CompressedSize = 0xFFFFFFF0u;
             return Archive({E});
         },
         {{"a.txt", false}}},
        {"a header inside a corrupt entry's data is tested",
         [] {
             TEntry Outer = Named("outer");
             Outer.Data = LocalPart(Named("inner"));
             Outer.CompressedSize = 100000;
             return LocalPart(Outer);
         },
         {{"outer", false}, {"inner", true}}},
        {"a header inside a kept entry's data is jumped over",
         [] {
             TEntry Outer = Named("outer");
             Outer.Data = LocalPart(Named("inner"));
             return Archive({Outer});
         },
         {{"outer", true}}},
        {"a self-extractor prefix holding no signature",
         [] { return Archive({TEntry{}}, true, std::string(1000, 'M')); },
         {{"a.txt", true}}},
    };
    return Table;
}

}  // namespace

TEST(ScanEntries, VerdictsAndReportsFollowTheHeaderTests) {
    for (const auto& Case : Cases()) {
        SCOPED_TRACE(Case.What);
        EXPECT_EQ(Repair(Case.Input()).Reports, Case.Expected);
    }
}

TEST(ScanEntries, NoHandlerKeepsTheSameEntries) {
    const std::string Input =
        Archive({Named("a"), Streamed("b", "bb"), Named("")}, true, std::string(77, 'p'));
    TMemoryStream In;
    In.Write(Input.data(), static_cast<int64_t>(Input.size()));
    TMemoryStream Out;
    TArcMend ArcMend(nullptr);
    ArcMend.Repair(&In, &Out);
    const std::string Silent(reinterpret_cast<const char*>(Out.Memory()),
                             static_cast<size_t>(Out.Size()));
    EXPECT_EQ(Silent, Repair(Input).Output);
    EXPECT_FALSE(Silent.empty());
}

namespace {

// Size bytes of filler with Signature at each of Offsets.
std::string WithSignatures(size_t Size, const std::string& Signature,
                           std::initializer_list<size_t> Offsets) {
    std::string Bytes(Size, '\xAA');
    for (const size_t Offset : Offsets) {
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
        int64_t Start;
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
        EXPECT_EQ(Probe.Descriptor(10), Case.Found);
    }
}

TEST(InitSkipTables, HorspoolShiftsOfBothSignatures) {
    TArcMendProbe Probe("");
    for (int Byte = 0; Byte < 256; ++Byte) {
        SCOPED_TRACE(Byte);
        const int HeaderShift = Byte == 0x50   ? 3
                                : Byte == 0x4B ? 2
                                : Byte == 3    ? 1
                                : Byte == 4    ? 0
                                               : 4;
        const int DescShift = Byte == 0x50   ? 3
                              : Byte == 0x4B ? 2
                              : Byte == 7    ? 1
                              : Byte == 8    ? 0
                                             : 4;
        EXPECT_EQ(Probe.HeaderSkip()[Byte], HeaderShift);
        EXPECT_EQ(Probe.DescriptorSkip()[Byte], DescShift);
    }
}
