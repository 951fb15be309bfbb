// DOS's critical errors for tvdos's --critical-error N,AH: the Nth read or
// write of a file on drive C: fails as a drive not ready, DOS calls the
// program's INT 24h handler from inside that call, and carries out its
// answer as DOS does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/processor.h"

namespace tvdos {

struct CriticalErrorPlan {
    uint32_t operation = 0;  // the Nth read or write, from 1
    uint8_t ah = 0;          // as INT 24h gets it: error type and allowed actions
};

// "N,AH": N in decimal from 1, AH in hex; false for anything else.
bool ParseCriticalError(const std::string& text, CriticalErrorPlan& plan);

class CriticalError {
public:
    // AH's allowed actions (DOS 3.0 on).
    static constexpr uint8_t kFailAllowed = 0x08;
    static constexpr uint8_t kRetryAllowed = 0x10;
    static constexpr uint8_t kIgnoreAllowed = 0x20;
    // What the handler gets: drive C:, "drive not ready", and BP:SI at the
    // drive's device header, which lies in DOS's data at kDeviceHeader.
    static constexpr uint8_t kDriveC = 2;
    static constexpr uint16_t kDriveNotReady = 0x02;
    static constexpr sim::FarPtr kDeviceHeader{0x0050, 0x00C0};
    // Where the handler's IRET returns into DOS: the entry of INT 21h,
    // reached through another segment, so that DOS knows the call it was in.
    static constexpr sim::FarPtr kReturn{0xF100, 0x0108};

    enum class Action : uint8_t { ignore, retry, fail, abort };

    explicit CriticalError(std::optional<CriticalErrorPlan> plan) : plan_(plan) {}

    // Writes the drive's device header into DOS's data.
    void install(sim::Processor& cpu) const;
    // One more read or write of a file on drive C:: true for the one that fails.
    bool strikes() { return plan_ && ++operations_ == plan_->operation; }
    // Calls the handler from inside the INT 21h call that r holds, as the
    // program made it: the program's registers and the handler's frame go on
    // its stack, above a frame that the firmware's IRET takes into the
    // handler, and r is set as DOS sets the registers for it.
    void enter_handler(sim::Processor& cpu, sim::X86Registers& r);
    // Whether the firmware was entered through kReturn by the handler's IRET.
    bool returning(const sim::X86Registers& r) const { return awaiting_ && r.cs == kReturn.segment; }
    // The handler's answer as DOS carries it out: an action it does not
    // allow becomes Fail, a Fail it does not allow Abort, and so does any
    // answer besides 0 to 3. r gets back the registers of the INT 21h call,
    // with SS:SP at its frame.
    Action take_answer(sim::Processor& cpu, sim::X86Registers& r);

private:
    std::optional<CriticalErrorPlan> plan_;
    uint32_t operations_ = 0;
    bool awaiting_ = false;
};

}  // namespace tvdos
