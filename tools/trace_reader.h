// The trace reader: one trace line parsed into the machine's own trace
// event, an access annotated with its register and bits, and the play's
// timeline per half-block. tvtrace, its fuzz harness and the tests share it;
// the lines are the ones sim/trace.h formats, the ports those of the
// machine's wiring (sim/pc_at.h), the codec's names those of
// sim/codec_regs.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine_config.h"
#include "sim/trace.h"

namespace tvtrace {

using Event = sim::TraceEvent;
using Kind = sim::TraceKind;

// One line of a trace file, as the machine writes it; nullopt when it is
// none. Hex fields may be shorter than the machine writes them and in
// either case; a check names one of the checker's rules.
std::optional<Event> parse_line(const std::string& line);
// The rule that a check event names.
const char* rule_of(const Event& e);
// A port given as up to four hex digits.
bool parse_port(const char* text, uint16_t& out);

struct Ports {
    uint16_t board = sim::kDefaultBoardPort;  // the controller answers at +2, +4, +5
    uint16_t codec = sim::kDefaultCodecPort;
};

// Names the register of each access, following the index registers, the
// 8237s' flip-flops and the 8259s' read selection as the chips do.
class Annotator {
public:
    explicit Annotator(Ports ports) : ports_(ports) {}

    // The annotation of one access ("" for an event that is no access).
    std::string annotate(const Event& e);

private:
    struct Pic {
        bool read_isr = false;
        int init = 0;  // ICW2-4 still to come
        bool icw4 = false, single = false;
    };

    std::string dma(uint16_t offset, int first, bool write, uint8_t v);
    std::string pic(int n, int a0, bool write, uint8_t v);
    std::string codec(int offset, bool write, uint8_t v);
    std::string board(int offset, bool write, uint8_t v);

    Ports ports_;
    bool high1_ = false, high2_ = false;
    Pic pics_[2];
    int index_ = 0;
    int board_index_ = 0;
};

// One half-block as the timeline draws it: when the codec's interrupt came
// (the half before it finished), when the player took the finished half,
// when its stores into it ended, and when the DMA came back to it.
struct HalfMark {
    int64_t interrupt = 0;
    std::optional<int64_t> take;
    std::optional<int64_t> fill_end;
    std::optional<int64_t> dma_back;  // the next interrupt
    bool late = false;                // a late_fill finding, or stores ending after the DMA came back
};

// A codec interrupt is one whose routine acknowledges the codec (a write to
// its status port); a take is a CLI, STI pair that no HLT follows.
std::vector<HalfMark> timeline(const std::vector<Event>& events, uint16_t codec_port);

// The timeline as an SVG document: one row per half, time from its
// interrupt, scaled so that the DMA's return lies at the same place in every
// row: grey the wait for the take, blue the fill, green the margin left, red
// a late fill.
std::string render_svg(const std::vector<HalfMark>& marks);

}  // namespace tvtrace
