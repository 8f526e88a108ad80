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
