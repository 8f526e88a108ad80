// The data of an entry whose long name nothing confirmed (name-too-long):
// the companion gives it back once the name reads as one and the data right
// after the name decodes the method's first unit whole, as a JAR's class
// files (names of 81 to 95 bytes) cut inside their data need; a "name" that
// cannot be one, or data that does not decode, still gives nothing.
#include <gtest/gtest.h>

#include "ArchiveCheck.h"
#include "Compress.h"
#include "PartialArchive.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

// Text and binary runs from a fixed sequence: deflate makes several blocks
// of it, bzip2 at 900k more than one.
std::string MixedContent(size_t Size) {
    static const char* const Words[] = {
        "public ", "static ", "void ", "java/lang/Object ", "<init> ", "Code ", "LineNumberTable "};
    std::string Content;
    uint32_t State = 12345;
    const auto Next = [&State] {
        State = State * 1103515245 + 12345;
        return State >> 16;
    };
    while (Content.size() < Size) {
        if (Next() % 2 == 0) {
            Content += Words[Next() % std::size(Words)];
        } else {
            for (int I = 0; I < 6; ++I) {
                Content += static_cast<char>(Next() & 0xFF);
            }
        }
    }
    Content.resize(Size);
    return Content;
}

std::string ClassName(size_t Length, char Tag) {
    std::string Name = "org/example/deeply/nested/package/of/a/java/archive/Class";
    Name += Tag;
    Name.append(Length - Name.size() - 6, 'x');
    return Name + ".class";
}

// The companion of Input and what each dropped entry gave back.
struct TCompanion {
    std::vector<TDroppedEntry> Entries;
    std::vector<TEntryGivenBack> Given;
    std::string Archive;
};

TCompanion CompanionOf(const std::string& Input) {
    TCompanion Companion;
    TDroppedEntries Dropped;
    TArcMend ArcMend(nullptr);
    Repair(ArcMend, Input, [&](const TEntryReport& Report) { Dropped.Add(Report, Input.size()); });
    Companion.Entries = Dropped.Entries();
    TMemoryStream Out;
    TDecodeBudget Budget(TDecodeBudget::ForInput(Input.size()));
    Companion.Given = TPartialArchive().Write(
        reinterpret_cast<const uint8_t*>(Input.data()), Companion.Entries, Out, [] {}, Budget);
    Companion.Archive.assign(reinterpret_cast<const char*>(Out.Memory()),
                             static_cast<size_t>(Out.Size()));
    return Companion;
}

// A JAR-like archive without its directory: two sound class files, then
// Damaged, cut after CutShare percent of its data.
std::string CutJar(const TEntry& Damaged, size_t CutShare) {
    const std::string Small = "small class file";
    const std::string Input =
        Archive({CompressedEntry(ClassName(81, 'A'), 8, Deflate(Small), Small),
                 CompressedEntry(ClassName(95, 'B'), 8, Deflate(Small), Small), Damaged},
                false);
    return Input.substr(0, Input.size() - Damaged.Data.size() * (100 - CutShare) / 100);
}

}  // namespace

TEST(LongNameData, IsGivenBackWhenItsFirstUnitDecodes) {
    const std::string Mixed = MixedContent(1200 * 1024);
    // Bytes that do not shrink, which deflate stores in blocks of their own.
    std::string Random = Mixed.substr(0, 300 * 1024);
    uint32_t State = 1;
    for (char& Byte : Random) {
        State = State * 1103515245 + 12345;
        Byte = static_cast<char>(State >> 24);
    }
    const std::string Name = ClassName(88, 'C');
    struct TCase {
        const char* What;
        uint16_t Method;
        const std::string& Content;
        std::string Data;
        TDescriptor Descriptor = TDescriptor::None;
        size_t CutShare = 70;  // percent of the data left: bzip2 is cut in its second block
    } const Cases[] = {
        {"deflate", 8, Mixed, Deflate(Mixed)},
        {"deflate, streamed", 8, Mixed, Deflate(Mixed), TDescriptor::WithSignature},
        {"deflate, stored blocks", 8, Random, Deflate(Random)},
        {"bzip2", 12, Mixed, Bzip2(Mixed), TDescriptor::None, 95},
        {"LZMA", 14, Mixed, Lzma(Mixed, true)},
        {"Zstandard", 93, Mixed, Zstd(Mixed)},
        {"xz", 95, Mixed, Xz(Mixed)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string& Content = Case.Content;
        const TEntry Damaged = With(CompressedEntry(Name, Case.Method, Case.Data, Content),
                                    [&](TEntry& E) { E.Descriptor = Case.Descriptor; });
        const TCompanion Companion = CompanionOf(CutJar(Damaged, Case.CutShare));
        ASSERT_EQ(Companion.Entries.size(), 1u);
        EXPECT_EQ(Companion.Entries[0].Info.Reason, TVerdictReason::NameTooLong);
        ASSERT_EQ(Companion.Given.size(), 1u);
        const uint64_t Bytes = Companion.Given[0].Bytes;
        EXPECT_GT(Bytes, 0u);
        EXPECT_EQ(CheckRepairedArchive(Companion.Archive, {Name}), "");
        // The bytes given back are the original's first ones, under its name:
        // the local header's size and CRC-32 are those of the prefix.
        EXPECT_EQ(Read32(Companion.Archive, 22), Bytes);
        EXPECT_EQ(Read32(Companion.Archive, 14), Crc32(Content.substr(0, Bytes)));
        EXPECT_EQ(Companion.Archive.substr(30, Name.size()), Name);
    }
}

TEST(LongNameData, GivesNothingWhenNameOrDataCannotBeTheEntrys) {
    const std::string Content = MixedContent(300 * 1024);
    const std::string Name = ClassName(90, 'D');
    std::string Noise = MixedContent(64 * 1024);
    std::reverse(Noise.begin(), Noise.end());
    const std::string Small = "one block only";
    const auto Entry = [&](std::string EntryName, uint16_t Flags) {
        return With(CompressedEntry(std::move(EntryName), 8, Deflate(Content), Content),
                    [&](TEntry& E) { E.Flags = Flags; });
    };
    struct TCase {
        const char* What;
        TEntry Damaged;
        size_t CutShare = 70;
    } const Cases[] = {
        {"a record signature in the name",
         Entry(Name.substr(0, 40) + std::string("PK\x01\x02", 4) + Name.substr(44), 0)},
        {"a control byte in the name", Entry(Name.substr(0, 40) + '\t' + Name.substr(41), 0)},
        {"a name that is not UTF-8 under flag bit 11",
         Entry(Name.substr(0, 40) + "\xC3\x28" + Name.substr(42), ZipLayout::FlagUtf8)},
        {"data that does not decode", CompressedEntry(Name, 8, Noise, Noise)},
        {"a cut inside the first block",
         CompressedEntry(Name, 8, Deflate(Small + MixedContent(3000)), Small), 50},
        {"stored data", CompressedEntry(Name, 0, Content, Content)},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const TCompanion Companion = CompanionOf(CutJar(Case.Damaged, Case.CutShare));
        ASSERT_EQ(Companion.Given.size(), Companion.Entries.size());
        for (const TEntryGivenBack& Given : Companion.Given) {
            EXPECT_EQ(Given.Bytes, 0u);
        }
        EXPECT_EQ(Companion.Archive, "");
    }
}

TEST(LongNameData, IsNotCountedAsDataThatTheMainRunDropped) {
    const std::string Content = MixedContent(300 * 1024);
    const std::string Input =
        CutJar(CompressedEntry(ClassName(85, 'E'), 8, Deflate(Content), Content), 70);
    TDroppedEntries Kept;
    TDroppedEntries Counted(false);
    TArcMend ArcMend(nullptr);
    Repair(ArcMend, Input, [&](const TEntryReport& Report) {
        Kept.Add(Report, Input.size());
        Counted.Add(Report, Input.size());
    });
    ASSERT_EQ(Kept.Entries().size(), 1u);
    EXPECT_TRUE(Kept.Entries()[0].NameUnconfirmed);
    EXPECT_EQ(Kept.Count(), 0u);
    EXPECT_EQ(Counted.Count(), 0u);
    EXPECT_EQ(Counted.BytesPresent(), 0u);
}
