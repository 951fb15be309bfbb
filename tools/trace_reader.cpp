#include "tools/trace_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/board_controller.h"
#include "sim/checker.h"
#include "sim/codec_regs.h"
#include "sim/dma_page.h"
#include "sim/pc_at.h"

namespace tvtrace {

namespace {

using namespace sim::pc_at;
namespace regs = sim::codec_regs;

bool hex_field(const std::string& s, size_t digits, uint32_t& out) {
    if (s.empty() || s.size() > digits) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

bool dec_field(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size() && out.size() < 5) {
        const size_t j = line.find(' ', i);
        out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

std::optional<uint8_t> rule_named(const std::string& name) {
    for (int r = 0; r < sim::kRuleCount; ++r)
        if (name == sim::rule_name(static_cast<sim::Rule>(r))) return static_cast<uint8_t>(r);
    return std::nullopt;
}

std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, v);
    return text;
}

// "A|B|C" of the named bits that are set; bits without a name as hex.
using Bit = regs::NamedBit;
template <size_t N>
std::string bits(uint8_t value, const Bit (&names)[N]) {
    std::string out;
    uint8_t rest = value;
    for (const Bit& b : names)
        if ((value & b.mask) == b.mask && b.mask) {
            if (!out.empty()) out += '|';
            out += b.name;
            rest &= static_cast<uint8_t>(~b.mask);
        }
    if (rest) {
        if (!out.empty()) out += '|';
        out += hex(rest, 2);
    }
    return out.empty() ? "0" : out;
}

bool within(int port, int first, int count) { return port >= first && port - first < count; }

std::string irq_of(uint8_t vector) {
    if (vector >= kMasterVectorBase && vector < kMasterVectorBase + 8)
        return " (IRQ " + std::to_string(vector - kMasterVectorBase) + ")";
    if (vector >= kSlaveVectorBase && vector < kSlaveVectorBase + 8)
        return " (IRQ " + std::to_string(vector - kSlaveVectorBase + 8) + ")";
    return "";
}

std::string mode(uint8_t v) {
    static const char* const transfer[] = {"verify", "write", "read", "illegal"};
    static const char* const select[] = {"demand", "single", "block", "cascade"};
    std::string out = std::string(select[v >> 6]) + "|" + transfer[(v >> 2) & 3];
    if (v & 0x10) out += "|autoinit";
    out += (v & 0x20) ? "|decrement" : "|increment";
    return out;
}

std::string page(uint16_t p, uint8_t v) {
    const int ch = sim::DmaPageRegisters::channel_of_latch(p - kDmaPagePorts);
    if (ch < 0) return "dma.page." + hex(p, 2) + " = " + hex(v, 2);
    return "dma.ch" + std::to_string(ch) + ".page = " + hex(v, 2);
}

std::string lines(uint8_t v, int n, const char* what) {
    std::string out = hex(v, 2);
    if (!v) return out;
    out += " (";
    bool first = true;
    for (int b = 0; b < 8; ++b)
        if (v >> b & 1) {
            out += first ? "" : " ";
            out += "IRQ" + std::to_string(b + 8 * n);
            first = false;
        }
    if (*what) out += std::string(" ") + what;
    return out + ")";
}

std::string reg_name(int r) { return regs::kRegisterNames[static_cast<size_t>(r & 31)]; }

std::string reg_bits(int r, uint8_t v) {
    switch (r) {
        case regs::kLeftDacControl:
        case regs::kRightDacControl:
            return hex(v, 2) + ((v & regs::kDacMute) ? " (muted" : " (") + ((v & regs::kDacMute) ? ", " : "") +
                   std::to_string((v & regs::kDacAttenuation) * 3 / 2) + ((v & 1) ? ".5" : "") + " dB down)";
        case regs::kClockDataFormat:
        case regs::kCaptureDataFormat: {
            std::string out = (v & regs::kSixteen) ? "16BIT" : "8BIT";
            if (v & regs::kCompanded) out += "|COMPANDED";
            out += (v & regs::kStereo) ? "|STEREO" : "|MONO";
            if (r == regs::kClockDataFormat)
                out += ((v & regs::kClockSource) ? "|XTAL2 " : " ") + std::to_string(regs::kNominalRates[v & 0x0F]) +
                       " Hz";
            return out;
        }
        case regs::kInterfaceConfig: return bits(v, regs::kConfigBits);
        case regs::kPinControl: return bits(v, regs::kPinBits);
        case regs::kErrorStatusInit: return bits(v & 0xF0, regs::kErrorBits) + " " + hex(v & 0x0F, 1);
        case regs::kAltFeatureStatus: return bits(v, regs::kAltStatusBits);
        default: return hex(v, 2);
    }
}

}  // namespace

std::optional<Event> parse_line(const std::string& line) {
    const std::vector<std::string> f = fields(line);
    if (f.size() < 2) return std::nullopt;
    uint64_t time;
    if (!dec_field(f[0], INT64_MAX, time)) return std::nullopt;
    Event e{static_cast<sim::Nanos>(time), Kind::in, 0, 0};
    const std::string& k = f[1];
    uint32_t a = 0, b = 0;
    if ((k == "in" || k == "out") && f.size() == 4 && hex_field(f[2], 4, a) && hex_field(f[3], 2, b)) {
        e.kind = k == "in" ? Kind::in : Kind::out;
        e.port = static_cast<uint16_t>(a);
        e.value = static_cast<uint8_t>(b);
        return e;
    }
    if (k == "int" && f.size() == 3 && hex_field(f[2], 2, a)) {
        e.kind = Kind::int_enter;
        e.value = static_cast<uint8_t>(a);
        return e;
    }
    uint64_t length;
    if (k == "mem" && f.size() == 4 && hex_field(f[2], 6, a) && dec_field(f[3], 0xFFFFFF, length)) {
        e.kind = Kind::mem;
        e.address = a;
        e.length = static_cast<uint32_t>(length);
        return e;
    }
    if (k == "check" && f.size() == 3) {
        const auto rule = rule_named(f[2]);
        if (!rule) return std::nullopt;
        e.kind = Kind::check;
        e.value = *rule;
        return e;
    }
    if (f.size() != 2) return std::nullopt;
    if (k == "cli") e.kind = Kind::cli;
    else if (k == "sti") e.kind = Kind::sti;
    else if (k == "hlt") e.kind = Kind::hlt;
    else if (k == "iret") e.kind = Kind::iret;
    else return std::nullopt;
    return e;
}

const char* rule_of(const Event& e) { return sim::rule_name(static_cast<sim::Rule>(e.value)); }

bool parse_port(const char* text, uint16_t& out) {
    uint32_t v;
    if (!hex_field(text, 4, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

// ---- the annotator ------------------------------------------------------------------

std::string Annotator::annotate(const Event& e) {
    if (e.kind == Kind::int_enter) return "interrupt " + hex(e.value, 2) + irq_of(e.value);
    if (e.kind == Kind::mem)
        return "the CPU stored into " + hex(e.address, 6) + "-" + hex(e.address + (e.length ? e.length - 1 : 0), 6);
    if (e.kind != Kind::in && e.kind != Kind::out) return "";
    const bool write = e.kind == Kind::out;
    const uint16_t p = e.port;
    const int board_first = ports_.board + sim::BoardController::kFirstOffset;
    if (within(p, kDmaPorts, kDmaPortCount)) return dma(static_cast<uint16_t>(p - kDmaPorts), 0, write, e.value);
    if (within(p, kDma2Ports, kDma2PortCount) && !(p & 1))
        return dma(static_cast<uint16_t>((p - kDma2Ports) / 2), 4, write, e.value);
    if (within(p, kDmaPagePorts, kDmaPagePortCount)) return page(p, e.value);
    if (within(p, kPicMasterPorts, kPicPortCount)) return pic(0, p & 1, write, e.value);
    if (within(p, kPicSlavePorts, kPicPortCount)) return pic(1, p & 1, write, e.value);
    if (within(p, ports_.codec, kCodecPortCount)) return codec(p - ports_.codec, write, e.value);
    if (within(p, board_first, sim::BoardController::kPortCount)) return board(p - ports_.board, write, e.value);
    return "";
}

std::string Annotator::dma(uint16_t offset, int first, bool write, uint8_t v) {
    bool& high = first ? high2_ : high1_;
    const std::string unit = first ? "dma2" : "dma";
    if (offset <= 7) {
        const int ch = first + offset / 2;
        const char* half = high ? " high" : " low";
        high = !high;
        return "dma.ch" + std::to_string(ch) + ((offset & 1) ? ".count" : ".address") + half + " = " + hex(v, 2);
    }
    const int ch = first + (v & 3);
    switch (offset) {
        case 8: {
            static const Bit status[] = {{0x01, "TC0"},  {0x02, "TC1"},  {0x04, "TC2"},  {0x08, "TC3"},
                                         {0x10, "REQ0"}, {0x20, "REQ1"}, {0x40, "REQ2"}, {0x80, "REQ3"}};
            static const Bit command[] = {{0x04, "DISABLE"}, {0x40, "DREQ_LOW"}, {0x80, "DACK_HIGH"}};
            return write ? unit + ".command = " + bits(v, command) : unit + ".status = " + bits(v, status);
        }
        case 9: return "dma.ch" + std::to_string(ch) + ".request " + ((v & 4) ? "set" : "clear");
        case 10: return "dma.ch" + std::to_string(ch) + ".mask " + ((v & 4) ? "set" : "clear");
        case 11: return "dma.ch" + std::to_string(ch) + ".mode = " + mode(v);
        case 12: high = false; return unit + ".flip_flop clear";
        case 13:
            if (!write) return unit + ".temporary";
            high = false;
            return unit + ".master_clear";
        case 14: return unit + ".mask clear all";
        case 15: return unit + ".mask = " + hex(v & 0x0F, 1);
    }
    return "";
}

std::string Annotator::pic(int n, int a0, bool write, uint8_t v) {
    Pic& c = pics_[n];
    const std::string name = n ? "pic.slave" : "pic.master";
    if (!write) {
        if (a0) return name + ".imr = " + lines(v, n, "masked");
        return name + (c.read_isr ? ".isr = " : ".irr = ") + lines(v, n, "");
    }
    if (a0) {
        if (c.init > 0) {
            const int step = c.init--;
            if (step == 3 && c.single) c.init = c.icw4 ? 1 : 0;
            if (step == 2 && !c.icw4) c.init = 0;
            return name + ".icw = " + hex(v, 2);
        }
        return name + ".imr = " + lines(v, n, "masked");
    }
    if (v & 0x10) {
        c.icw4 = v & 1;
        c.single = v & 2;
        c.init = 3;
        c.read_isr = false;
        return name + ".icw1 = " + hex(v, 2);
    }
    if (v & 0x08) {
        std::string out = name + ".ocw3";
        if (v & 0x02) {
            c.read_isr = v & 1;
            out += c.read_isr ? " read ISR" : " read IRR";
        }
        if (v & 0x04) out += " poll";
        if (v & 0x40) out += (v & 0x20) ? " special mask on" : " special mask off";
        return out;
    }
    static const char* const ocw2[] = {
        "rotate in AEOI clear", "EOI",           "no operation", "specific EOI",
        "rotate in AEOI set",   "rotate on EOI", "set priority", "rotate on specific EOI"};
    std::string out = name + " " + ocw2[v >> 5];
    if ((v >> 5) >= 3 && (v >> 5) != 4 && (v >> 5) != 5) out += " IR" + std::to_string(v & 7);
    return out;
}

std::string Annotator::codec(int offset, bool write, uint8_t v) {
    switch (offset) {
        case regs::kIndexPort:
            if (write) index_ = v & regs::kIndexAddress;
            return "codec.index = " + bits(v & 0xE0, regs::kIndexBits) + " " + reg_name(v & regs::kIndexAddress);
        case regs::kDataPort: return "codec." + reg_name(index_) + " = " + reg_bits(index_, v);
        case regs::kStatusPort:
            return write ? "codec.status clear INT" : "codec.status = " + bits(v, regs::kStatusBits);
        default: return "codec.pio";
    }
}

std::string Annotator::board(int offset, bool write, uint8_t v) {
    switch (offset) {
        case 2: return "board.status = " + hex(v, 2);
        case 4:
            if (write) board_index_ = v & 0x0F;
            return "board.index = " + hex(v, 2);
        case 5: {
            std::string out = "board.r" + std::string(board_index_ < 10 ? "0" : "") + std::to_string(board_index_) +
                              " = " + hex(v, 2);
            // Register 6 routes the codec: bit 7 on, DMA channel in bits 5-4, IRQ code in bits 2-1.
            if (board_index_ == 6)
                out += (v & 0x80) ? " (routing on: DMA " + std::to_string(v >> 4 & 3) + ", IRQ code " +
                                        std::to_string(v >> 1 & 3) + ")"
                                  : " (routing by the jumpers)";
            return out;
        }
    }
    return "board.r" + std::to_string(offset);
}

// ---- the ports ----------------------------------------------------------------------

namespace {

bool pc_chip_port(uint16_t p) {
    return within(p, kDmaPorts, kDmaPortCount) || within(p, kDma2Ports, kDma2PortCount) ||
           within(p, kDmaPagePorts, kDmaPagePortCount) || within(p, kPicMasterPorts, kPicPortCount) ||
           within(p, kPicSlavePorts, kPicPortCount) || within(p, kTimerPorts, kTimerPortCount);
}

constexpr size_t kCandidatesPaired = 8;  // of each device, the best by their own accesses
constexpr int kPortSpace = 0x10000;

}  // namespace

void PortSurvey::add(const Event& e) {
    if ((e.kind != Kind::in && e.kind != Kind::out) || pc_chip_port(e.port)) return;
    Use& u = uses_[e.port];
    ++u.accesses;
    u.written |= e.kind == Kind::out;
}

uint64_t PortSurvey::accesses(int first, int count) const {
    uint64_t n = 0;
    for (auto it = uses_.lower_bound(static_cast<uint16_t>(first)); it != uses_.end() && it->first < first + count;
         ++it)
        n += it->second.accesses;
    return n;
}

bool PortSurvey::index_pair(int index) const {
    const auto at = uses_.find(static_cast<uint16_t>(index));
    return at != uses_.end() && at->second.written && index + 1 < kPortSpace &&
           uses_.count(static_cast<uint16_t>(index + 1));
}

// A device's bases whose index port pairs with its data port, best first:
// by how many of its index, data and status ports are reached, then by the
// accesses its ports take in, the preferred base first among equals.
std::vector<PortSurvey::Candidate> PortSurvey::candidates(const Shape& shape, uint16_t preferred) const {
    std::vector<Candidate> out;
    for (const auto& [port, use] : uses_) {
        const int base = port - shape.index;
        if (base < 0 || base + shape.first + 4 > kPortSpace || !index_pair(port)) continue;
        int reached = 0;
        for (int offset : {shape.index, shape.data, shape.status})
            reached += uses_.count(static_cast<uint16_t>(base + offset)) ? 1 : 0;
        out.push_back({static_cast<uint16_t>(base), reached, accesses(base + shape.first, 4)});
    }
    std::stable_sort(out.begin(), out.end(), [preferred](const Candidate& a, const Candidate& b) {
        if (a.reached != b.reached) return a.reached > b.reached;
        if (a.accesses != b.accesses) return a.accesses > b.accesses;
        return a.port == preferred && b.port != preferred;
    });
    if (out.size() > kCandidatesPaired) out.resize(kCandidatesPaired);
    return out;
}

FoundPorts PortSurvey::infer(std::optional<uint16_t> board, std::optional<uint16_t> codec) const {
    constexpr Shape kCodecShape{0, 1, 2, 0};
    constexpr Shape kBoardShape{4, 5, 2, sim::BoardController::kFirstOffset};
    constexpr int kBoardFirst = kBoardShape.first;
    std::vector<std::optional<Candidate>> codecs{std::nullopt}, boards{std::nullopt};
    if (codec) {
        codecs = {Candidate{*codec, 0, 0}};
    } else {
        for (const Candidate& c : candidates(kCodecShape, sim::kDefaultCodecPort)) codecs.push_back(c);
    }
    if (board) {
        boards = {Candidate{*board, 0, 0}};
    } else {
        for (const Candidate& c : candidates(kBoardShape, sim::kDefaultBoardPort)) boards.push_back(c);
    }
    FoundPorts best;
    std::optional<std::pair<int, uint64_t>> best_score;
    for (const auto& c : codecs)
        for (const auto& b : boards) {
            // The machine maps no two chips onto one port.
            if (c && b && c->port < b->port + kBoardFirst + 4 && b->port + kBoardFirst < c->port + 4) continue;
            const std::pair<int, uint64_t> score{(c ? c->reached : 0) + (b ? b->reached : 0),
                                                 (c ? c->accesses : 0) + (b ? b->accesses : 0)};
            if (best_score && score <= *best_score) continue;
            best_score = score;
            best = FoundPorts{};
            if (c) {
                best.ports.codec = c->port;
                best.codec = codec ? PortSource::given : PortSource::found;
            }
            if (b) {
                best.ports.board = b->port;
                best.board = board ? PortSource::given : PortSource::found;
            }
        }
    return best;
}

// ---- the timeline ----------------------------------------------------------------------

std::vector<HalfMark> timeline(const std::vector<Event>& events, uint16_t codec_port) {
    std::vector<HalfMark> marks;
    const uint16_t status = static_cast<uint16_t>(codec_port + 2);
    int depth = 0;
    std::optional<int64_t> entered;
    bool acknowledged = false;
    bool taken = false;  // the current mark's take is known
    for (size_t i = 0; i < events.size(); ++i) {
        const Event& e = events[i];
        switch (e.kind) {
            case Kind::int_enter:
                if (depth++ == 0) {
                    entered = e.time;
                    acknowledged = false;
                }
                break;
            case Kind::out:
                if (depth > 0 && e.port == status) acknowledged = true;
                break;
            case Kind::iret:
                if (depth > 0 && --depth == 0 && acknowledged && entered) {
                    if (!marks.empty()) marks.back().dma_back = *entered;
                    marks.push_back(HalfMark{*entered, {}, {}, {}, false});
                    taken = false;
                }
                break;
            case Kind::cli:
                if (depth == 0 && !marks.empty() && !taken && i + 1 < events.size() &&
                    events[i + 1].kind == Kind::sti && (i + 2 >= events.size() || events[i + 2].kind != Kind::hlt)) {
                    marks.back().take = events[i + 1].time;
                    taken = true;
                }
                break;
            case Kind::mem:
                if (taken && !marks.empty()) marks.back().fill_end = e.time;
                break;
            case Kind::check:
                if (static_cast<sim::Rule>(e.value) == sim::Rule::late_fill && !marks.empty()) marks.back().late = true;
                break;
            default: break;
        }
    }
    for (HalfMark& m : marks)
        if (m.fill_end && m.dma_back && *m.fill_end > *m.dma_back) m.late = true;
    return marks;
}

std::string milliseconds(int64_t ns, int decimals) {
    static constexpr uint64_t kUnit[] = {1000000, 100000, 10000, 1000};  // of the last digit, per decimals
    decimals = std::clamp(decimals, 0, 3);
    const uint64_t magnitude = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    const uint64_t whole = magnitude / 1000000, part = magnitude % 1000000 / kUnit[decimals];
    char text[48];
    if (decimals == 0) std::snprintf(text, sizeof text, "%s%" PRIu64 " ms", ns < 0 ? "-" : "", whole);
    else std::snprintf(text, sizeof text, "%s%" PRIu64 ".%0*" PRIu64 " ms", ns < 0 ? "-" : "", whole, decimals, part);
    return text;
}

namespace {

constexpr int kLeft = 90;        // the rows' labels
constexpr int kPlot = 600;       // the time axis
constexpr int kRight = 130;      // the axis's name
constexpr int kCharWidth = 6;    // of the monospace font at its size
constexpr int kRow = 6;          // a row's pitch, its bar one pixel less
constexpr int kLateRow = 12;     // that of a late half's row in the folded view, with its label
constexpr int kMinBar = 2;       // the narrowest wait or fill drawn, so that an instant shows
constexpr int kLine = 14;        // a line of text
constexpr int kLabelEvery = 10;  // rows between time labels
constexpr int kSwatch = 10;
constexpr int kBins = 24;        // of the folded view's histogram
constexpr int kHistogram = 100;  // its tallest bar
constexpr int kMaxTicks = 10;
constexpr int64_t kMicro = 1000, kMilli = 1000000;
// Far beyond any real period or margin (13 days): keeps the scales' arithmetic in range.
constexpr int64_t kFar = int64_t{1} << 50;

class Svg {
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char buf[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        text += buf;
    }
    void text_at(int x, int y, const std::string& what, const char* cls = nullptr) {
        right = std::max(right, x + kCharWidth * static_cast<int>(what.size()));
        if (cls) add("<text class=\"%s\" x=\"%d\" y=\"%d\">", cls, x, y);
        else add("<text x=\"%d\" y=\"%d\">", x, y);
        text += what + "</text>";
    }
    void rect(const char* cls, int a, int b, int y, int height = kRow - 1) {
        add("<rect class=\"%s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", cls, a, y, std::max(b - a, 1), height);
    }
    std::string text;
    int right = 0;  // of the widest text
};

// The time scale of an axis: from..to across the plot.
struct Scale {
    int64_t from, to;
    int x(int64_t t) const {
        const double f = std::clamp(static_cast<double>(t - from) / static_cast<double>(to - from), 0.0, 1.0);
        return kLeft + static_cast<int>(f * kPlot);
    }
};

// The 1, 2, 5 step that puts at most kMaxTicks ticks on span, and the
// decimals its labels need.
std::pair<int64_t, int> tick_step(int64_t span) {
    int64_t decade = kMicro;
    for (;;) {
        for (int64_t m : {1, 2, 5})
            if (decade * m >= span / kMaxTicks) {
                const int64_t step = decade * m;
                return {step, step >= kMilli ? 0 : step >= kMilli / 10 ? 1 : step >= kMilli / 100 ? 2 : 3};
            }
        decade *= 10;
    }
}

// A labelled millisecond axis at y, its grid lines down to grid_bottom.
void axis(Svg& svg, const Scale& s, int y, int grid_bottom, const char* label) {
    const auto [step, decimals] = tick_step(s.to - s.from);
    svg.add("<g class=\"axis\"><line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000\"/>", kLeft, y,
            kLeft + kPlot, y);
    for (int64_t t = s.from / step * step; t <= s.to; t += step) {
        if (t < s.from) continue;
        const int x = s.x(t);
        svg.add("<g class=\"tick\"><line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#ddd\"/>", x, y, x,
                std::max(grid_bottom, y + 3));
        svg.text_at(x, y - 3, milliseconds(t, decimals), "tick");
        svg.add("</g>");
        if (t > s.to - step) break;  // the next would pass the end, or overflow
    }
    svg.text_at(kLeft + kPlot + 6, y + 3, label);
    svg.add("</g>\n");
}

void legend(Svg& svg, int y) {
    static const struct {
        const char* cls;
        const char* says;
    } keys[] = {{"wait", "wait for the take"},
                {"fill", "fill"},
                {"margin", "margin until the DMA came back"},
                {"late", "late fill"}};
    svg.add("<g class=\"legend\">");
    int x = kLeft;
    for (const auto& k : keys) {
        svg.add("<g class=\"swatch\">");
        svg.rect(k.cls, x, x + kSwatch, y - kSwatch + 1, kSwatch);
        svg.text_at(x + kSwatch + 4, y, k.says);
        svg.add("</g>");
        x += kSwatch + 16 + kCharWidth * static_cast<int>(std::strlen(k.says));
    }
    svg.add("</g>\n");
}

// One half's row from its interrupt: the wait for the take, the fill, the
// margin left; a late fill red. Wait and fill are at least kMinBar wide.
void row(Svg& svg, const Scale& s, const HalfMark& m, int y, const std::string& label, int pitch = kRow) {
    svg.add("<g class=\"half\" data-interrupt-ns=\"%" PRId64 "\">", m.interrupt);
    if (!label.empty()) svg.text_at(4, y + pitch, label);
    const int bar = pitch - 1;
    const auto at = [&](int64_t t) { return s.x(t - m.interrupt); };
    const char* const filled = m.late ? "late" : "fill";
    if (!m.take) {
        // Never taken: it waited until the DMA came back, if it did.
        const int end = m.dma_back ? at(*m.dma_back) : kLeft;
        svg.rect(m.late ? "late" : "wait", kLeft, std::max(end, kLeft + kMinBar), y, bar);
    } else {
        const int taken = std::max(at(*m.take), kLeft + kMinBar);
        svg.rect("wait", kLeft, taken, y, bar);
        int filled_to = taken;
        if (m.fill_end || m.late) {
            const std::optional<int64_t> end = m.fill_end ? m.fill_end : m.dma_back;
            filled_to = std::max(end ? at(*end) : taken, taken + kMinBar);
            svg.rect(filled, taken, filled_to, y, bar);
        }
        if (m.fill_end && m.dma_back && !m.late && at(*m.dma_back) > filled_to)
            svg.rect("margin", filled_to, at(*m.dma_back), y, bar);
    }
    svg.add("</g>\n");
}

struct Summary {
    size_t taken = 0, late = 0;
    std::vector<int64_t> margins;  // sorted, of the halves whose fill and return are known
    std::vector<int64_t> periods;  // sorted, interrupt to the DMA's return
    int64_t extent = 0;            // the latest event of a row, from its interrupt
};

Summary summarise(const std::vector<HalfMark>& marks) {
    Summary s;
    for (const HalfMark& m : marks) {
        s.taken += m.take.has_value();
        s.late += m.late;
        if (m.fill_end && m.dma_back) s.margins.push_back(*m.dma_back - *m.fill_end);
        if (m.dma_back) s.periods.push_back(*m.dma_back - m.interrupt);
        for (const auto& t : {m.take, m.fill_end, m.dma_back})
            if (t) s.extent = std::max(s.extent, *t - m.interrupt);
    }
    std::sort(s.margins.begin(), s.margins.end());
    std::sort(s.periods.begin(), s.periods.end());
    return s;
}

int64_t median(const std::vector<int64_t>& sorted) {
    const size_t n = sorted.size();
    if (n % 2) return sorted[n / 2];
    return sorted[n / 2 - 1] + (sorted[n / 2] - sorted[n / 2 - 1]) / 2;
}

std::string heading(const std::vector<HalfMark>& marks, const Summary& s) {
    std::string out = std::to_string(marks.size()) + (marks.size() == 1 ? " half, " : " halves, ") +
                      std::to_string(s.taken) + " taken, " + std::to_string(s.late) + " late; margin ";
    if (s.margins.empty()) return out + "none: no fill seen";
    out += "smallest " + milliseconds(s.margins.front()) + ", median " + milliseconds(median(s.margins)) +
           ", largest " + milliseconds(s.margins.back());
    if (s.margins.size() < marks.size())
        out += " (over " + std::to_string(s.margins.size()) + " halves with fill and return seen)";
    return out;
}

// The rows' scale: up to the longest period and a quarter, so that a fill
// that ends after the DMA came back shows past the return.
Scale row_scale(const Summary& s) {
    int64_t span = std::min(s.extent, kFar);
    if (!s.periods.empty()) {
        const int64_t longest = std::min(s.periods.back(), kFar);
        span = std::clamp(span, longest + longest / 10, longest + longest / 4);
    }
    return Scale{0, std::max(span, kMicro)};
}

// The dashed line at the median period, below the rows from top to bottom;
// the y below its label.
int return_line(Svg& svg, const Scale& scale, const Summary& s, int top, int bottom) {
    if (s.periods.empty()) return bottom + kLine;
    const int x = scale.x(median(s.periods));
    svg.add(
        "<line class=\"return\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000\" "
        "stroke-dasharray=\"3,2\"/>",
        x, top, x, bottom + 4);
    svg.text_at(x + 4, bottom + kLine, "DMA returns (median)");
    svg.add("\n");
    return bottom + kLine + 6;
}

int draw_rows(Svg& svg, const std::vector<HalfMark>& marks, const Summary& s, int y) {
    if (marks.empty()) {
        svg.text_at(4, y, "no half: no interrupt routine in the trace acknowledged the codec");
        return y + kLine;
    }
    const Scale scale = row_scale(s);
    const int bottom = y + kLine + kRow * static_cast<int>(marks.size());
    axis(svg, scale, y, bottom, "since the interrupt");
    y += 4;
    for (size_t k = 0; k < marks.size(); ++k) {
        const HalfMark& m = marks[k];
        row(svg, scale, m, y, k % kLabelEvery ? "" : milliseconds(m.interrupt, 0));
        y += kRow;
    }
    return return_line(svg, scale, s, y - kRow * static_cast<int>(marks.size()), y);
}

// The folded view: how the margins spread from the smallest to the largest,
// in kBins bins; bins below zero red.
int draw_histogram(Svg& svg, const Summary& s, int y) {
    if (s.margins.empty()) {
        svg.text_at(4, y, "no margin to count: no fill seen");
        return y + 2 * kLine;
    }
    const auto bounded = [](int64_t m) { return std::clamp(m, -kFar, kFar); };
    const int64_t lo = bounded(s.margins.front());
    const int64_t width = (bounded(s.margins.back()) - lo) / kBins + 1;
    std::vector<size_t> counts(kBins);
    for (int64_t m : s.margins) ++counts[static_cast<size_t>(std::min<int64_t>((bounded(m) - lo) / width, kBins - 1))];
    const size_t tallest = *std::max_element(counts.begin(), counts.end());
    svg.text_at(4, y,
                "margins of " + std::to_string(s.margins.size()) + " halves, in bins of " + milliseconds(width) + ":");
    const int base = y + kLine + kHistogram;
    const Scale scale{lo, lo + width * kBins};
    for (int k = 0; k < kBins; ++k) {
        const size_t n = counts[static_cast<size_t>(k)];
        const int64_t from = lo + width * k;
        svg.add("<g class=\"bin\" data-from-ns=\"%" PRId64 "\" data-count=\"%zu\">", from, n);
        if (n) {
            const int h = std::max(1, static_cast<int>(n * kHistogram / tallest));
            svg.rect(from + width <= 0 ? "late" : "margin", scale.x(from), scale.x(from + width) - 1, base - h, h);
            svg.text_at(scale.x(from), base - h - 2, std::to_string(n));
        }
        svg.add("</g>\n");
    }
    axis(svg, scale, base + kLine, base + kLine, "margin");
    return base + 3 * kLine;
}

int draw_late_rows(Svg& svg, const std::vector<HalfMark>& marks, const Summary& s, int y) {
    if (!s.late) {
        svg.text_at(4, y, "no half was late");
        return y + kLine;
    }
    svg.text_at(4, y, "every late half, by its number and the time of its interrupt:");
    y += 2 * kLine;
    const Scale scale = row_scale(s);
    axis(svg, scale, y, y + 4 + kLateRow * static_cast<int>(s.late), "since the interrupt");
    y += 4;
    const int top = y;
    for (size_t k = 0; k < marks.size(); ++k)
        if (marks[k].late) {
            char label[64];
            std::snprintf(label, sizeof label, "#%zu %s", k + 1, milliseconds(marks[k].interrupt, 0).c_str());
            row(svg, scale, marks[k], y, label, kLateRow);
            y += kLateRow;
        }
    return return_line(svg, scale, s, top, y);
}

}  // namespace

std::string render_svg(const std::vector<HalfMark>& marks, const Drawing& drawing) {
    const Summary s = summarise(marks);
    const bool folded = marks.size() > drawing.row_limit;
    Svg body;
    int y = kLine;
    body.text_at(4, y, heading(marks, s), "heading");
    body.add("\n");
    y += kLine;
    std::string second = drawing.ports;
    if (folded)
        second += (second.empty() ? "" : "; ") + std::string("more halves than the ") +
                  std::to_string(drawing.row_limit) + " rows drawn one by one: folded";
    if (!second.empty()) {
        body.text_at(4, y, second);
        body.add("\n");
    }
    y += kLine + 4;
    legend(body, y);
    y += 2 * kLine + 4;
    if (folded) {
        y = draw_histogram(body, s, y - kLine / 2);
        y = draw_late_rows(body, marks, s, y);
    } else {
        y = draw_rows(body, marks, s, y);
    }
    const int height = y + 4;
    Svg doc;
    doc.add(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"monospace\" "
        "font-size=\"10\">\n"
        "<style>.wait{fill:#bbb}.fill{fill:#36c}.margin{fill:#3a3}.late{fill:#d22}"
        "text.tick{text-anchor:middle}</style>\n"
        "<rect class=\"background\" width=\"100%%\" height=\"100%%\" fill=\"#fff\"/>\n",
        std::max(kLeft + kPlot + kRight, body.right + 4), height);
    return doc.text + body.text + "</svg>\n";
}

}  // namespace tvtrace
