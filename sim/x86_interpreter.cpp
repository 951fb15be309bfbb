#include "sim/x86_interpreter.h"

namespace sim {

X86Interpreter::Result X86Interpreter::step(X86State& /*state*/, const X86Instruction& /*insn*/) {
    return Result::unsupported;
}

}  // namespace sim
