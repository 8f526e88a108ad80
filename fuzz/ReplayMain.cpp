// Runs the fuzz target once on each file named on the command line, so that
// builds without libFuzzer (any compiler) check the seeds and saved crashes.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

int main(int argc, char** argv) {
    for (int I = 1; I < argc; ++I) {
        std::ifstream In(argv[I], std::ios::binary);
        if (!In) {
            std::fprintf(stderr, "cannot read %s\n", argv[I]);
            return 1;
        }
        const std::string Bytes{std::istreambuf_iterator<char>(In),
                                std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size());
    }
    std::printf("%d inputs passed the repair checks\n", argc - 1);
    return 0;
}
