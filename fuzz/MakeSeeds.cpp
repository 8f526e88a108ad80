// Writes the fuzzer's seed archives into the folder named on the command
// line: small archives of the kinds that writers make and damage leaves
// behind, built with the tests' archive builder.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Compress.h"
#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

std::vector<std::pair<std::string, std::string>> Seeds() {
    const TEntry Stored;
    const TEntry Streamed{.Name = "dir/streamed.bin",
                          .Data = "stream data",
                          .Method = 8,
                          .Descriptor = TDescriptor::WithSignature};
    const TEntry Unsigned =
        With(Streamed, [](TEntry& E) { E.Descriptor = TDescriptor::WithoutSignature; });
    const TEntry Extra{.Name = "extra.txt", .Data = "x", .Extra = std::string("UT\5\0\1abcd", 9)};
    const TEntry Encrypted{
        .Name = "secret", .Data = std::string(17, 'e'), .Flags = 1, .UncompressedSize = 5};
    const TEntry Empty{.Name = "empty/", .Data = ""};
    const TEntry Deflated{
        .Name = "deflated", .Data = std::string("\3\0", 2), .Method = 8, .UncompressedSize = 0};
    const TEntry BadName{.Name = std::string("bad\x1fname", 8)};
    const TEntry LongName{.Name = std::string(80, 'n')};

    // ZIP64: sizes in the local ZIP64 block, behind other blocks as bsdtar
    // writes them, a 24-byte descriptor, a size past 4 GiB that the
    // directory's ZIP64 field must carry, and a ZIP64 block cut short.
    const TEntry Zip64{
        .Name = "zip64.bin", .Data = "zip64 data", .VersionNeeded = 45, .Zip64 = TZip64::Masked};
    const TEntry Zip64Behind = With(Zip64, [](TEntry& E) {
        E.Extra = ExtraBlock(0x5455, "\1abcd") + ExtraBlock(0x7875, std::string("\1\1\0\1\0", 5));
    });
    const TEntry Zip64Streamed{.Name = "zip64/streamed",
                               .Data = "streamed zip64 data",
                               .Method = 8,
                               .Descriptor = TDescriptor::WithSignature,
                               .Zip64 = TZip64::Masked};
    const TEntry Zip64Huge{.Name = "huge",
                           .Data = std::string("\1\0\0\xff\xff", 5),
                           .Method = 8,
                           .UncompressedSize = uint64_t{5} << 32,
                           .Zip64 = TZip64::Masked};
    const TEntry Zip64Short{.Name = "short-zip64",
                            .Data = "x",
                            .Extra = ExtraBlock(1, std::string(8, '\1')),
                            .CompressedSize = 0xFFFFFFFF};

    // Entries for verification: each method it decodes, with its real data.
    const std::string Text = "compressed seed text, compressed seed text, compressed seed text\n";
    std::vector<TEntry> Methods;
    for (const auto& [Method, Data] :
         std::vector<std::pair<uint16_t, std::string>>{{8, ZipTest::Deflate(Text)},
                                                       {12, ZipTest::Bzip2(Text)},
                                                       {14, ZipTest::Lzma(Text, false)},
                                                       {93, ZipTest::Zstd(Text)},
                                                       {95, ZipTest::Xz(Text)}}) {
        Methods.push_back(CompressedEntry("m" + std::to_string(Method), Method, Data, Text));
    }

    // The input's directory as a witness: long names it confirms or not, a
    // Unicode-path block, an archive comment, a directory cut in the middle,
    // and a deflated stream that a descriptor without signature follows.
    const TEntry LongerName{.Name = std::string(200, 'n')};
    const TEntry Unicode{.Name = "caf\x82.txt",
                         .Extra = ExtraBlock(0x7075, "\1abcdcaf\xC3\xA9.txt")};
    const std::string Commented = [&] {
        std::string Bytes = Archive({Unicode, LongerName});
        Bytes[Bytes.size() - 2] = 7;  // the end record's comment length
        return Bytes + "comment";
    }();
    const std::string Three = Archive({Stored, LongerName, Unicode});
    const TEntry DeflatedUnsigned = With(Methods.front(), [](TEntry& E) {
        E.Name = "deflated-unsigned";
        E.Descriptor = TDescriptor::WithoutSignature;
    });

    // Local blocks that have a central form, and a Unicode path that names
    // its header, with no directory to take them from; a duplicate name.
    const TEntry Blocks{.Name = "blocks.txt",
                        .Extra = ExtraBlock(0x5455, "\3mmmmaaaa") +
                                 ExtraBlock(0x7875, std::string("\1\4\xE8\3\0\0\4\xE8\3\0\0", 11)) +
                                 ExtraBlock(0x7075, "\1" + LittleEndian(Crc32("blocks.txt"), 4) +
                                                        "bl\xC3\xB6"
                                                        "cks.txt")};

    const std::string Two = Archive({Stored, Streamed});
    // An archive stored inside an entry, whose directory speaks of the outer
    // archive's entries, and a search that the unsigned descriptor widens.
    const std::string Nested = Archive({Stored, Unsigned});
    const TEntry Inner{.Name = "inner.zip", .Data = Nested};
    // A cut entry whose ZIP64 block records a huge size: the companion of
    // --partial gives back no more than its bytes can hold.
    const TEntry Cut = With(Zip64Huge, [](TEntry& E) { E.Name = "cut-huge"; });
    const std::string CutHuge = Archive({Stored, Cut}, false);
    return {
        {"nested-witness.zip", Archive({Stored, Inner, Unsigned})},
        {"companion-huge.zip", CutHuge.substr(0, CutHuge.size() - 2)},
        {"long-names.zip", Archive({LongerName, Stored}, false) + "junk" + Archive({LongName})},
        {"commented.zip", Commented},
        {"carried-blocks.zip", Archive({Blocks, Stored, Blocks}, false) + "junk"},
        // Kept by the scan, dropped by its check, given back by the directory.
        {"damaged-crc.zip",
         [&] {
             std::string Bytes = Archive({Stored, LongerName, Blocks});
             Bytes[LocalPart(Stored).size() + ZipLayout::LocalCrc32Offset] ^= 1;
             return Bytes;
         }()},
        // Kept under its Unicode path's name, dropped by its check under its own.
        {"unicode-crc.zip",
         [&] {
             std::string Bytes = Archive({Blocks, Stored}, false);
             Bytes[ZipLayout::LocalCrc32Offset] ^= 1;
             return Bytes;
         }()},
        {"duplicates.zip", Archive({Blocks, Stored, Blocks}) + "junk after the end record"},
        {"cut-directory.zip", Three.substr(0, Three.size() - 60)},
        {"deflated-unsigned.zip", Archive({DeflatedUnsigned, Stored}, false)},
        {"stored.zip", Archive({Stored})},
        {"streamed.zip", Archive({Streamed, Stored}, false)},
        {"unsigned-descriptor.zip", Archive({Unsigned, Streamed})},
        {"extra-field.zip", Archive({Extra, Stored})},
        {"encrypted.zip", Archive({Encrypted})},
        {"empty-and-deflated.zip", Archive({Empty, Deflated})},
        {"bad-name.zip", Archive({BadName, LongName})},
        {"prefixed.exe", Archive({Stored, Extra}, true, std::string(64, 'M'))},
        {"truncated.zip", Two.substr(0, Two.size() - 30)},
        {"concatenated.zip", Two + Two},
        {"nested.zip", Archive({{.Name = "inner.zip", .Data = Two}})},
        {"zip64.zip", Archive({Zip64, Zip64Behind})},
        {"zip64-streamed.zip", Archive({Zip64Streamed, Zip64Huge}, false)},
        {"zip64-damaged.zip", Archive({Zip64Short, Zip64Streamed, Stored})},
        {"methods.zip", Archive(Methods, false)},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (const auto& [Name, Bytes] : Seeds()) {
        std::ofstream(std::string(argv[1]) + "/" + Name, std::ios::binary) << Bytes;
    }
    return 0;
}
