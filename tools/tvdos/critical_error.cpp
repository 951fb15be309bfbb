#include "tools/tvdos/critical_error.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tvdos {

using sim::Processor;
using sim::X86Registers;
namespace flags = sim::x86_flags;

namespace {

constexpr uint8_t kCriticalErrorVector = 0x24;
constexpr uint8_t kAnswerIgnore = 0, kAnswerRetry = 1, kAnswerAbort = 2, kAnswerFail = 3;
constexpr uint32_t kMaxOperation = 1'000'000'000;

// A block device of one unit, as a device header starts.
constexpr uint16_t kNoNextDevice = 0xFFFF;
constexpr uint16_t kBlockDevice = 0x0000;
constexpr uint8_t kOneUnit = 1;

void push(Processor& cpu, X86Registers& r, uint16_t word) {
    r.sp = static_cast<uint16_t>(r.sp - 2);
    cpu.write16(r.ss, r.sp, word);
}

uint16_t pop(Processor& cpu, X86Registers& r) {
    const uint16_t word = cpu.read16(r.ss, r.sp);
    r.sp = static_cast<uint16_t>(r.sp + 2);
    return word;
}

bool all_hex(const std::string& s) {
    if (s.empty() || s.size() > 2) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

bool ParseCriticalError(const std::string& text, CriticalErrorPlan& plan) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos || comma == 0) return false;
    const std::string n = text.substr(0, comma), ah = text.substr(comma + 1);
    for (char c : n)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    errno = 0;
    const unsigned long operation = std::strtoul(n.c_str(), nullptr, 10);
    if (errno != 0 || operation == 0 || operation > kMaxOperation || !all_hex(ah)) return false;
    plan.operation = static_cast<uint32_t>(operation);
    plan.ah = static_cast<uint8_t>(std::strtoul(ah.c_str(), nullptr, 16));
    return true;
}

void CriticalError::install(Processor& cpu) const {
    const auto [segment, offset] = kDeviceHeader;
    cpu.write16(segment, offset, kNoNextDevice);
    cpu.write16(segment, static_cast<uint16_t>(offset + 2), kNoNextDevice);
    cpu.write16(segment, static_cast<uint16_t>(offset + 4), kBlockDevice);
    cpu.write8(segment, static_cast<uint16_t>(offset + 10), kOneUnit);
}

// The stack as DOS leaves it for the handler, from SS:SP up: the frame of
// its INT 24h (into DOS at kReturn), AX BX CX DX SI DI BP DS ES of the
// program's INT 21h, and that call's own frame.
void CriticalError::enter_handler(Processor& cpu, X86Registers& r) {
    const uint16_t caller_flags = cpu.read16(r.ss, static_cast<uint16_t>(r.sp + 4));
    for (uint16_t reg : {r.es, r.ds, r.bp, r.di, r.si, r.dx, r.cx, r.bx, r.ax}) push(cpu, r, reg);
    push(cpu, r, caller_flags);
    push(cpu, r, kReturn.segment);
    push(cpu, r, kReturn.offset);
    const sim::FarPtr handler = cpu.machine().get_vector(kCriticalErrorVector);
    push(cpu, r, static_cast<uint16_t>(caller_flags & ~(flags::kInterrupt | flags::kTrap)));
    push(cpu, r, handler.segment);
    push(cpu, r, handler.offset);
    r.ax = static_cast<uint16_t>(plan_->ah << 8 | kDriveC);
    r.di = kDriveNotReady;
    r.bp = kDeviceHeader.segment;
    r.si = kDeviceHeader.offset;
    awaiting_ = true;
}

CriticalError::Action CriticalError::take_answer(Processor& cpu, X86Registers& r) {
    awaiting_ = false;
    const uint8_t answer = static_cast<uint8_t>(r.ax);
    r.ax = pop(cpu, r);
    r.bx = pop(cpu, r);
    r.cx = pop(cpu, r);
    r.dx = pop(cpu, r);
    r.si = pop(cpu, r);
    r.di = pop(cpu, r);
    r.bp = pop(cpu, r);
    r.ds = pop(cpu, r);
    r.es = pop(cpu, r);
    const uint8_t allowed = plan_->ah;
    Action action = Action::abort;
    if (answer == kAnswerIgnore) action = allowed & kIgnoreAllowed ? Action::ignore : Action::fail;
    else if (answer == kAnswerRetry) action = allowed & kRetryAllowed ? Action::retry : Action::fail;
    else if (answer == kAnswerFail) action = Action::fail;
    else if (answer == kAnswerAbort) action = Action::abort;
    if (action == Action::fail && !(allowed & kFailAllowed)) action = Action::abort;
    return action;
}

}  // namespace tvdos
