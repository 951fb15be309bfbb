// Runs a libFuzzer harness without libFuzzer, for the ordinary test suite:
// every file named on the command line, then COUNT inputs from a fixed
// pseudo-random sequence (the same on every run).
//   dos_runtime_fuzz_replay COUNT [FILE...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint64_t Next(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNT [FILE...]\n", argv[0]);
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 2;
        }
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<uint8_t> input;
    for (long n = 0; n < count; ++n) {
        // Mostly short inputs, some long enough for reads past a buffer.
        const size_t size = Next(state) % 8 == 0 ? Next(state) % 4000 : Next(state) % 300;
        input.resize(size);
        // A narrow alphabet now and then, so that CR, LF, Ctrl-Z, blanks,
        // NULs and "=" meet often.
        const bool narrow = Next(state) % 2 == 0;
        static const uint8_t alphabet[] = {'\r', '\n', 0x1A, ' ', '\t', 0, '=', 'A', 'B', 'x'};
        for (uint8_t& b : input)
            b = narrow ? alphabet[Next(state) % sizeof alphabet] : static_cast<uint8_t>(Next(state));
        if (size > 0) input[0] = static_cast<uint8_t>(n % 4);  // every part in turn
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld generated inputs and %d files: no mismatch\n", count, argc - 2);
    return 0;
}
