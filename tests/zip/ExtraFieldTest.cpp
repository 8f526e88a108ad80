// The extra field's block walk: which blocks it visits and when it calls the
// field damaged.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "zip/ExtraField.h"

namespace {

// Puts the ID and the data length, both 16-bit with the low byte first, ahead of the data:
// Block(0x5455, "\1abcd") starts 55 54 05 00 and is 9 bytes long. Data has to stay under 64 KiB,
// as higher bits of its size are dropped.
std::string Block(uint16_t Id, const std::string& Data) {
    std::string Out;
    Out += static_cast<char>(Id & 0xFF);
    Out += static_cast<char>(Id >> 8);
    Out += static_cast<char>(Data.size() & 0xFF);
    Out += static_cast<char>(Data.size() >> 8);
    return Out + Data;
}

struct TWalkCase {
    const char* What;
    std::string Field;
    std::vector<uint16_t> Visited;  // IDs of the whole blocks, in order
    // False when the bytes left over form neither a whole block nor zero padding; blocks visited
    // before the damage are still listed in Visited.
    bool Complete;
    bool HasZip64;
};

class ExtraFieldWalk : public testing::TestWithParam<TWalkCase> {};

TEST_P(ExtraFieldWalk, VisitsWholeBlocksAndTellsDamage) {
    const TWalkCase& C = GetParam();
    const auto* Field = reinterpret_cast<const uint8_t*>(C.Field.data());
    std::vector<uint16_t> Visited;
    const bool Complete = ExtraField::Walk(Field, C.Field.size(), [&](const TExtraBlock& B) {
        EXPECT_GE(B.Data, Field);
        EXPECT_LE(B.Data + B.Length, Field + C.Field.size());
        Visited.push_back(B.Id);
    });
    EXPECT_EQ(Visited, C.Visited);
    EXPECT_EQ(Complete, C.Complete);
    // Cut to the length that parses, the field parses, with the same blocks.
    const size_t Whole = ExtraField::WholeLength(Field, C.Field.size());
    // Zero padding counts towards the whole length, so only damage makes it shorter than the
    // field.
    EXPECT_EQ(Whole == C.Field.size(), C.Complete);
    std::vector<uint16_t> Kept;
    EXPECT_TRUE(
        ExtraField::Walk(Field, Whole, [&](const TExtraBlock& B) { Kept.push_back(B.Id); }));
    EXPECT_EQ(Kept, C.Visited);
    // A whole ZIP64 block has to be found even when damage follows it, but not one that is itself
    // cut short.
    const auto Zip64 = ExtraField::FindZip64(Field, C.Field.size());
    EXPECT_EQ(Zip64.has_value(), C.HasZip64);
    if (Zip64) {
        EXPECT_EQ(Zip64->Length, 16);
    }
}

const std::string Sizes(16, '\x07');

// The cut blocks keep their header but lose data: substr(0, 7) leaves 3 of 5 data bytes, substr(0,
// 19) leaves 15 of 16. Six zeros after a block read as one empty block with ID 0, then two bytes
// of padding.
INSTANTIATE_TEST_SUITE_P(
    Fields, ExtraFieldWalk,
    testing::Values(
        TWalkCase{"empty", "", {}, true, false},
        TWalkCase{"one ZIP64 block", Block(1, Sizes), {1}, true, true},
        TWalkCase{"ZIP64 after other blocks",
                  Block(0x5455, "\3abcd") +
                      Block(0x7875, std::string("\1\4\0\0\0\0\4\0\0\0\0", 11)) + Block(1, Sizes),
                  {0x5455, 0x7875, 1},
                  true,
                  true},
        TWalkCase{"empty block", Block(0xCAFE, ""), {0xCAFE}, true, false},
        TWalkCase{"zero padding shorter than a header",
                  Block(1, Sizes) + std::string(3, '\0'),
                  {1},
                  true,
                  true},
        TWalkCase{"zero padding of whole empty blocks",
                  Block(0x5455, "\1abcd") + std::string(6, '\0'),
                  {0x5455, 0},
                  true,
                  false},
        TWalkCase{"a partial header that is not zero", Block(1, Sizes) + "\1\0", {1}, false, true},
        TWalkCase{"a block that runs past the field",
                  Block(0x5455, "\1abcd").substr(0, 7),
                  {},
                  false,
                  false},
        TWalkCase{"a ZIP64 block that runs past the field",
                  Block(1, Sizes).substr(0, 19),
                  {},
                  false,
                  false},
        TWalkCase{"damage after the ZIP64 block",
                  Block(1, Sizes) + Block(9, "abc").substr(0, 5),
                  {1},
                  false,
                  true}),
    [](const testing::TestParamInfo<TWalkCase>& Info) {
        // GoogleTest takes only letters, digits and underscores here, so "one ZIP64 block" becomes
        // one_ZIP64_block. No two cases may end up with the same name.
        std::string Name;
        for (const char Ch : std::string(Info.param.What)) {
            // isalnum is undefined for negative values, which a plain char can hold.
            Name += std::isalnum(static_cast<unsigned char>(Ch)) ? Ch : '_';
        }
        return Name;
    });

}  // namespace
