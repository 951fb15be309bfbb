// Fuzz harness for the x86 core's interpreting tier (sim/x86_interpreter.*),
// which executes whatever bytes a DOS program holds: any real-mode state and
// instruction bytes, run by the interpreter and by the engine it stands in
// for (tests/tvdos/x86_differential.h). Either the interpreter leaves the
// instruction to the engine and changes nothing, or its outcome is the
// engine's to the bit: registers, flags, memory, port accesses, the stop.
#include <algorithm>
#include <cstdint>
#include <string>

#include "sim/x86_decode.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/tvdos/x86_differential.h"

namespace {

constexpr int kCs = 1;
// The flags a real-mode program sets, the trap flag left out: the engine
// would single-step.
constexpr uint32_t kSettableFlags = 0x7ED5;
constexpr uint32_t kFixedFlags = 0x0002;
constexpr uint16_t kCodeSegments = 0xF000;
constexpr uint8_t kStopBit = 0x01;

// The state's bytes first (registers, EIP, flags, segments, whether the
// bus stops it), then the instruction's.
tvtest::X86Case ReadCase(fuzz::ByteReader& in, bool& stop) {
    tvtest::X86Case c;
    for (uint32_t& g : c.state.gpr) g = in.u32();
    c.state.eip = in.u16() % (tvtest::kX86CaseMaxIp + 1);
    c.state.eflags = kFixedFlags | (in.u32() & kSettableFlags);
    for (uint16_t& s : c.state.sreg) s = in.u16();
    c.state.sreg[kCs] %= kCodeSegments;
    stop = (in.byte() & kStopBit) != 0;
    const std::string_view code = in.rest();
    c.code.assign(code.begin(), code.begin() + std::min(code.size(), sim::kMaxInstructionBytes));
    if (c.code.empty()) c.code.push_back(0x90);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One engine for the whole run: opening one costs more than a case.
    static tvtest::X86Differential diff;
    FUZZ_CHECK(diff.error().empty(), diff.error());
    fuzz::ByteReader in(data, size);
    bool stop = false;
    const tvtest::X86Case c = ReadCase(in, stop);
    const tvtest::X86Verdict verdict = diff.run(c, stop);
    FUZZ_CHECK(verdict.kind != tvtest::X86Verdict::Kind::differs, tvtest::DescribeX86Case(c) + " | " + verdict.what);
    return 0;
}

// Unicorn loses a small block of its own once a process; the sanitizer's
// leak checker is told so by the library's name, as the x86 core tells it
// (sim/x86_core_unicorn.cpp), whose definition wins where both are linked.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
extern "C" __attribute__((weak)) const char* __lsan_default_options() { return "print_suppressions=0"; }
