// One instruction executed twice from the same state and memory: by the x86
// core's interpreting tier (sim/x86_interpreter.h) and by the translating
// engine that tier stands in for, each over a machine of its own, both laid
// out as the core lays its memory out (1 MB, and its first 64 KB again
// above it). The interpreter's promise is the engine's outcome to the bit,
// or unsupported with nothing changed; a verdict says which it kept, and
// where it broke it, what differs, in one line.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/x86_interpreter.h"

namespace tvtest {

struct X86Case {
    // The instruction's bytes; whatever its length leaves over is not run.
    std::vector<uint8_t> code;
    // CS:EIP is where the code goes: within the first megabyte, EIP up to
    // kX86CaseMaxIp so that its bytes never wrap.
    sim::X86State state;
};

constexpr uint32_t kX86CaseMaxIp = 0xFFEF;
constexpr uint32_t kX86CaseMaxCodeLinear = 0xFFFEF;

struct X86Verdict {
    enum class Kind : uint8_t {
        same,         // both executed it, with the same outcome
        unsupported,  // the interpreter left it to the engine, and changed nothing
        refused,      // a 386 refuses it (or it is no case): the interpreter left it alone
        differs,      // what: the differences
    };
    Kind kind = Kind::same;
    std::string what;
    // Where an earlier case of the batch made the difference: its bytes.
    std::vector<uint8_t> culprit;
};

class X86Differential {
public:
    // All of memory is compared after every full_check_every cases; in
    // between only the bytes that either side stored, and the code's.
    explicit X86Differential(size_t full_check_every = 1);
    ~X86Differential();
    X86Differential(const X86Differential&) = delete;
    X86Differential& operator=(const X86Differential&) = delete;

    // Empty where the engine started.
    const std::string& error() const { return error_; }

    // stop: the bus stops the interpreter at the boundary, which must then
    // change nothing.
    X86Verdict run(const X86Case& c, bool stop = false);
    // The check of all of memory for the cases since the last.
    X86Verdict finish();

private:
    X86Verdict run_one(const X86Case& c, bool stop, bool full);
    bool same_memory(const std::set<uint32_t>& touched, bool full) const;

    struct Engine;
    struct Interpreter;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Interpreter> interpreter_;
    std::vector<uint8_t> pattern_;  // what both memories hold between cases
    std::string error_;
    size_t full_check_every_;
    std::vector<std::pair<X86Case, bool>> batch_;
};

// The bytes and the state, for a verdict's line.
std::string DescribeX86Case(const X86Case& c);

}  // namespace tvtest
