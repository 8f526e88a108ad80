// The central headers whose local header is lost: where their data is found,
// and when it is not looked for.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ZipBuilder.h"
#include "zip/ZipLayout.h"

using namespace ZipTest;

namespace {

// Describes one row of a table test that loses the local header of the middle of three entries and
// counts what the lost-header handler receives. Change edits the entry before the archive is
// built, so its directory header agrees with it; Damage then edits the finished bytes. A row that
// expects a find goes on to compare the reported fields with the entry that was built.
struct TLostCase {
    const char* What;
    std::function<void(TEntry& Lost)> Change;  // of the middle entry
    // Of the archive, with the offsets of the middle entry's local part and
    // central header.
    std::function<void(std::string& Bytes, size_t Local, size_t Central)> Damage;
    bool Found;
};

// Zeros over the local header and name, the data left whole.
void ZeroHeader(std::string& Bytes, size_t Local, size_t) {
    // The 8 is the length of "lost.bin". As many bytes go in as come out, so all later offsets
    // stay true.
    Bytes.replace(Local, ZipLayout::LocalHeaderLen + 8, ZipLayout::LocalHeaderLen + 8, '\0');
}

}  // namespace

TEST(LostLocalHeaders, DataEndsWhereTheNextEntryBegins) {
    const TLostCase Cases[] = {
        {"a lost header", {}, ZeroHeader, true},
        {"a streamed entry, its descriptor whole",
         [](TEntry& E) { E.Descriptor = TDescriptor::WithSignature; }, ZeroHeader, true},
        {"a streamed entry whose descriptor has no signature",
         [](TEntry& E) { E.Descriptor = TDescriptor::WithoutSignature; }, ZeroHeader, true},
        {"a streamed entry whose descriptor is damaged",
         [](TEntry& E) { E.Descriptor = TDescriptor::WithSignature; },
         [](std::string& Bytes, size_t Local, size_t Central) {
             ZeroHeader(Bytes, Local, Central);
             // Past the header, the 8-byte name and the 200 data bytes lies the descriptor; 4 more
             // skip its signature. Flipping one bit makes its CRC-32 disagree with the directory.
             Bytes[Local + ZipLayout::LocalHeaderLen + 8 + 200 + 4] ^= 1;  // its CRC-32
         },
         false},
        {"a header whose signature the scan still finds",
         {},
         [](std::string& Bytes, size_t Local, size_t Central) {
             ZeroHeader(Bytes, Local, Central);
             // Only the signature is put back; the other header fields stay zero.
             Bytes.replace(Local, 4, "PK\3\4");
         },
         false},
        {"a header the directory puts inside a kept entry",
         {},
         [](std::string& Bytes, size_t Local, size_t Central) {
             ZeroHeader(Bytes, Local, Central);
             // The first entry is left whole and runs from 0 to 30 + 9 + 100 = 139, so offset 10
             // falls inside it.
             Bytes.replace(Central + ZipLayout::CentralLocalHeaderOffset, 4, LittleEndian(10, 4));
         },
         false},
        {"two headers that record the same place",
         {},
         [](std::string& Bytes, size_t Local, size_t Central) {
             ZeroHeader(Bytes, Local, Central);
             ZeroHeader(Bytes, 0, Central);
             // The first "PK\1\2" is the first entry's central header, as the data holds only
             // repeated letters. Both it and the middle one now record Local.
             Bytes.replace(Bytes.find("PK\1\2") + ZipLayout::CentralLocalHeaderOffset, 4,
                           LittleEndian(Local, 4));
         },
         false},
        {"an encrypted entry", [](TEntry& E) { E.Flags = ZipLayout::FlagEncrypted; }, ZeroHeader,
         false},
    };
    for (const TLostCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TEntry First{.Name = "first.bin", .Data = std::string(100, 'a')};
        TEntry Lost{.Name = "lost.bin", .Data = std::string(200, 'b')};
        TEntry Last{.Name = "last.bin", .Data = std::string(100, 'c')};
        // A row's {} is an empty std::function, and calling it would throw.
        if (Case.Change) {
            Case.Change(Lost);
        }
        std::string Bytes = Archive({First, Lost, Last});
        const size_t Local = LocalPart(First).size();
        // The middle central header comes after all three local parts and the first central
        // header. The 0 stands in for an offset, which does not alter that header's length.
        const size_t Central = Local + LocalPart(Lost).size() + LocalPart(Last).size() +
                               CentralHeader(First, 0).size();
        Case.Damage(Bytes, Local, Central);

        TArcMend ArcMend(nullptr);
        std::vector<TFileInfo> Found;
        ArcMend.SetOnLostLocalHeader([&Found](const TFileInfo& Entry) { Found.push_back(Entry); });
        const TRepairResult Result = Repair(ArcMend, Bytes);
        // ASSERT_EQ leaves the test on a mismatch, so Found[0] below is reached only when it
        // exists.
        ASSERT_EQ(Found.size(), Case.Found ? 1U : 0U);
        if (!Case.Found) {
            continue;
        }
        const TFileInfo& Entry = Found[0];
        EXPECT_EQ(Entry.Reason, TVerdictReason::LocalHeaderLost);
        EXPECT_EQ(Entry.LocalHeaderOffset, Local);
        EXPECT_EQ(Entry.DataOffset(), Local + ZipLayout::LocalHeaderLen + Lost.Name.size());
        EXPECT_EQ(Entry.CompressedSize, 200U);
        EXPECT_EQ(Entry.Crc32, Lost.CrcValue());
        // This holds for the streamed rows too, although their entries were built with a
        // descriptor.
        EXPECT_EQ(Entry.Flags & ZipLayout::FlagDataDescriptor, 0);
        // The local copy of the name was zeroed, so NamePlace has to point at the one in the
        // central header.
        EXPECT_EQ(Bytes.substr(Entry.NamePlace(), Entry.NameLength), "lost.bin");
        // The repaired archive is what it is without the handler.
        EXPECT_EQ(Repair(Bytes).Output, Result.Output);
    }
}
