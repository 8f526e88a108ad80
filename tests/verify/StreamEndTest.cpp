// A streamed entry whose descriptor has no signature, and no central header
// to say how long its data is: its compressed stream's end says it.
#include <gtest/gtest.h>

#include <functional>

#include "ArchiveCheck.h"
#include "Compress.h"
#include "StreamEndFinder.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

const std::string Text = "a text that compresses, a text that compresses, a text that compresses";

TEntry StreamedWith(uint16_t Method, std::string Data, uint16_t Flags = 0) {
    TEntry E;
    E.Name = "m" + std::to_string(Method) + ".txt";
    E.Method = Method;
    E.Flags = Flags;
    E.Data = std::move(Data);
    E.Crc = Crc32(Text);
    E.UncompressedSize = Text.size();
    E.Descriptor = TDescriptor::WithoutSignature;
    return E;
}

TRepairResult RepairWith(TStreamEndFinder* Finder, const std::string& Input) {
    TArcMend ArcMend(nullptr);
    ArcMend.SetStreamEndFinder(Finder);
    return Repair(ArcMend, Input);
}

}  // namespace

TEST(StreamEnd, EachSelfEndingMethodLeadsToItsDescriptor) {
    const TEntry Next = [] {
        TEntry E;
        E.Name = "next";
        return E;
    }();
    struct TCase {
        const char* What;
        TEntry Entry;
        bool Kept;
    } const Cases[] = {
        {"deflate", StreamedWith(8, Deflate(Text)), true},
        {"bzip2", StreamedWith(12, Bzip2(Text)), true},
        {"LZMA with its end marker", StreamedWith(14, Lzma(Text, true), 0x0002), true},
        {"LZMA without one", StreamedWith(14, Lzma(Text, false)), false},
        {"xz", StreamedWith(95, Xz(Text)), true},
        {"Zstandard", StreamedWith(93, Zstd(Text)), true},
        // A stream may end between frames: the entry's ends after the last.
        {"Zstandard of two frames",
         StreamedWith(93, Zstd(Text.substr(0, 20)) + Zstd(Text.substr(20))), true},
        {"Zstandard of three frames",
         StreamedWith(93,
                      Zstd(Text.substr(0, 10)) + Zstd(Text.substr(10, 30)) + Zstd(Text.substr(40))),
         true},
        {"stored data, which has no end of its own", StreamedWith(0, Text), false},
        {"a descriptor that holds another CRC-32",
         [] {
             TEntry E = StreamedWith(8, Deflate(Text));
             E.Crc = Crc32("other");
             return E;
         }(),
         false},
        {"data that does not decode", StreamedWith(8, "\xFF\xFF\xFF\xFF not deflate"), false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Input = Archive({Case.Entry, Next}, false);
        TDecodingStreamEnd Finder;
        const TRepairResult With = RepairWith(&Finder, Input);
        ASSERT_EQ(With.Reports.size(), 2u);
        EXPECT_EQ(With.Reports[0].second, Case.Kept);
        EXPECT_EQ(CheckRepairedArchive(With.Output,
                                       Case.Kept ? std::vector<std::string>{Case.Entry.Name, "next"}
                                                 : std::vector<std::string>{"next"}),
                  "");
        if (Case.Kept) {
            // The entry's central header holds the sizes and CRC-32 of all
            // of its data.
            const size_t Central = With.Output.find("PK\1\2");
            ASSERT_NE(Central, std::string::npos);
            EXPECT_EQ(Read32(With.Output, Central + ZipLayout::CentralCrc32Offset), Crc32(Text));
            EXPECT_EQ(Read32(With.Output, Central + ZipLayout::CentralCompressedSizeOffset),
                      Case.Entry.Data.size());
            EXPECT_EQ(Read32(With.Output, Central + ZipLayout::CentralUncompressedSizeOffset),
                      Text.size());
        }
        // Without a finder the engine decodes nothing and finds no descriptor.
        const TRepairResult Without = RepairWith(nullptr, Input);
        ASSERT_FALSE(Without.Reports.empty());
        EXPECT_FALSE(Without.Reports[0].second);
    }
}
