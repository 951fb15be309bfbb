// The trace reader: one trace line parsed into the machine's own trace
// event, an access annotated with its register and bits, and the play's
// timeline per half-block. tvtrace, its fuzz harness and the tests share it;
// the lines are the ones sim/trace.h formats, the ports those of the
// machine's wiring (sim/pc_at.h), the codec's names those of
// sim/codec_regs.h.
#pragma once

#include <cstdint>
#include <map>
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

// Where a port of Ports came from.
enum class PortSource { given, found, assumed };
struct FoundPorts {
    Ports ports;
    PortSource board = PortSource::assumed, codec = PortSource::assumed;
};

// Finds the board's and the codec's ports from the accesses a trace makes
// outside the PC's own chips. An index port is a port written whose next
// port, the data port, is reached too: the codec's index at +0 with its
// status at +2, the board's at +4 with its status at +2. Of the pairs of
// candidates that share no port, the one that reaches the most of the index,
// data and status ports wins, then the one whose ports take in the most
// accesses, the default ports on a tie. A port that is given stays as given;
// one that no access points to stays at its default.
class PortSurvey {
public:
    void add(const Event& e);
    FoundPorts infer(std::optional<uint16_t> board, std::optional<uint16_t> codec) const;

private:
    struct Use {
        uint64_t accesses = 0;
        bool written = false;
    };
    // The ports that show a device: its index, data and status ports, and the
    // first of its four ports, from its base.
    struct Shape {
        int index, data, status, first;
    };
    struct Candidate {
        uint16_t port;
        int reached;  // of its index, data and status ports
        uint64_t accesses;
    };

    uint64_t accesses(int first, int count) const;
    bool index_pair(int index) const;
    std::vector<Candidate> candidates(const Shape& shape, uint16_t preferred) const;

    std::map<uint16_t, Use> uses_;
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

// How many halves get a row each before the picture folds them.
constexpr size_t kDefaultRowLimit = 250;  // 3.6 s at 48000 Hz 16-bit stereo, 1500 pixels tall

struct Drawing {
    size_t row_limit = kDefaultRowLimit;
    std::string ports;  // the heading's account of where the ports came from
};

// The timeline as an SVG document on a white ground, under a heading with
// the smallest, median and largest margin, a legend and a millisecond axis of
// the time since each half's interrupt: one row per half, grey the wait for
// the take, blue the fill, green the margin left until the DMA came back, red
// a late fill. More halves than the row limit fold into a histogram of the
// margins, followed by a row for every late half.
std::string render_svg(const std::vector<HalfMark>& marks, const Drawing& drawing = {});

// The text that the heading gives for a time ("12.345 ms").
std::string milliseconds(int64_t ns, int decimals = 3);

}  // namespace tvtrace
