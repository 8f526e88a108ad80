// Writes the fuzzer's seed archives into the folder named on the command
// line: small archives of the kinds that writers make and damage leaves
// behind, built with the tests' archive builder.
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ZipBuilder.h"

using namespace ZipTest;

namespace {

std::vector<std::pair<std::string, std::string>> Seeds() {
    TEntry Stored;
    TEntry Streamed{.Name = "dir/streamed.bin", .Data = "stream data", .Method = 8};
    Streamed.Descriptor = TDescriptor::WithSignature;
    TEntry Unsigned = Streamed;
    Unsigned.Descriptor = TDescriptor::WithoutSignature;
    TEntry Extra{.Name = "extra.txt", .Data = "x", .Extra = std::string("UT\5\0\1abcd", 9)};
    TEntry Encrypted{.Name = "secret", .Data = std::string(17, 'e'), .Flags = 1};
    Encrypted.UncompressedSize = 5;
    TEntry Empty{.Name = "empty/", .Data = ""};
    TEntry Deflated{.Name = "deflated", .Data = std::string("\3\0", 2), .Method = 8};
    Deflated.UncompressedSize = 0;
    TEntry BadName{.Name = std::string("bad\x1fname", 8)};
    TEntry LongName{.Name = std::string(80, 'n')};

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
        {"nested.zip", Archive({TEntry{.Name = "inner.zip", .Data = Two}})},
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
