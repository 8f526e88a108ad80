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

TEntry Entry(std::string Name, std::string Data, uint16_t Method = 0, uint16_t Flags = 0) {
    TEntry Result;
    Result.Name = std::move(Name);
    Result.Data = std::move(Data);
    Result.Method = Method;
    Result.Flags = Flags;
    return Result;
}

std::vector<std::pair<std::string, std::string>> Seeds() {
    const TEntry Stored;
    TEntry Streamed = Entry("dir/streamed.bin", "stream data", 8);
    Streamed.Descriptor = TDescriptor::WithSignature;
    TEntry Unsigned = Streamed;
    Unsigned.Descriptor = TDescriptor::WithoutSignature;
    TEntry Extra = Entry("extra.txt", "x");
    Extra.Extra = std::string("UT\5\0\1abcd", 9);
    TEntry Encrypted = Entry("secret", std::string(17, 'e'), 0, 1);
    Encrypted.UncompressedSize = 5;
    const TEntry Empty = Entry("empty/", "");
    TEntry Deflated = Entry("deflated", std::string("\3\0", 2), 8);
    Deflated.UncompressedSize = 0;
    const TEntry BadName = Entry(std::string("bad\x1fname", 8), "hello");
    const TEntry LongName = Entry(std::string(80, 'n'), "hello");

    // ZIP64: sizes in the local ZIP64 block, behind other blocks as bsdtar
    // writes them, a 24-byte descriptor, a size past 4 GiB that the
    // directory's ZIP64 field must carry, and a ZIP64 block cut short.
    TEntry Zip64 = Entry("zip64.bin", "zip64 data");
    Zip64.Zip64 = TZip64::Masked;
    Zip64.VersionNeeded = 45;
    TEntry Zip64Behind = Zip64;
    Zip64Behind.Extra =
        ExtraBlock(0x5455, "\1abcd") + ExtraBlock(0x7875, std::string("\1\1\0\1\0", 5));
    TEntry Zip64Streamed = Entry("zip64/streamed", "streamed zip64 data", 8);
    Zip64Streamed.Zip64 = TZip64::Masked;
    Zip64Streamed.Descriptor = TDescriptor::WithSignature;
    TEntry Zip64Huge = Entry("huge", std::string("\1\0\0\xff\xff", 5), 8);
    Zip64Huge.Zip64 = TZip64::Masked;
    Zip64Huge.UncompressedSize = uint64_t{5} << 32;
    TEntry Zip64Short = Entry("short-zip64", "x");
    Zip64Short.CompressedSize = 0xFFFFFFFF;
    Zip64Short.Extra = ExtraBlock(1, std::string(8, '\1'));

    // Entries for verification: each method it decodes, with its real data.
    const std::string Text = "compressed seed text, compressed seed text, compressed seed text\n";
    std::vector<TEntry> Methods;
    for (const auto& [Method, Data] :
         std::vector<std::pair<uint16_t, std::string>>{{8, ZipTest::Deflate(Text)},
                                                       {12, ZipTest::Bzip2(Text)},
                                                       {14, ZipTest::Lzma(Text, false)},
                                                       {93, ZipTest::Zstd(Text)},
                                                       {95, ZipTest::Xz(Text)}}) {
        TEntry E = Entry("m" + std::to_string(Method), Data, Method);
        E.Crc = ZipTest::Crc32(Text);
        E.UncompressedSize = static_cast<uint32_t>(Text.size());
        Methods.push_back(E);
    }

    const std::string Two = Archive({Stored, Streamed});
    return {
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
        {"nested.zip", Archive({Entry("inner.zip", Two)})},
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
