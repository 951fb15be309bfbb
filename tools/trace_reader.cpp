#include "tools/trace_reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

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
            static const Bit status[] = {{0x01, "TC0"}, {0x02, "TC1"}, {0x04, "TC2"}, {0x08, "TC3"},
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
    static const char* const ocw2[] = {"rotate in AEOI clear", "EOI",         "no operation",
                                       "specific EOI",        "rotate in AEOI set", "rotate on EOI",
                                       "set priority",        "rotate on specific EOI"};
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

std::string render_svg(const std::vector<HalfMark>& marks) {
    constexpr int kLeft = 90, kWidth = 600, kRow = 6, kTop = 40;
    const int height = kTop + kRow * static_cast<int>(marks.size()) + 20;
    size_t late = 0, taken = 0;
    std::optional<int64_t> smallest;
    for (const HalfMark& m : marks) {
        late += m.late;
        taken += m.take.has_value();
        if (m.fill_end && m.dma_back) {
            const int64_t margin = *m.dma_back - *m.fill_end;
            if (!smallest || margin < *smallest) smallest = margin;
        }
    }
    char buf[512];
    std::string out;
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"monospace\" "
                  "font-size=\"10\">\n"
                  "<style>.wait{fill:#bbb}.fill{fill:#36c}.margin{fill:#3a3}.late{fill:#d22}</style>\n",
                  kLeft + kWidth + 140, height);
    out += buf;
    std::snprintf(buf, sizeof buf,
                  "<text x=\"4\" y=\"14\">%zu halves, %zu taken, %zu late; smallest margin %s</text>\n"
                  "<text x=\"4\" y=\"28\">per half from its interrupt: wait for the take (grey), fill (blue), "
                  "margin before the DMA returns (green), late (red)</text>\n",
                  marks.size(), taken, late,
                  smallest ? (std::to_string(*smallest / 1000) + " us").c_str() : "none");
    out += buf;
    const auto x = [&](const HalfMark& m, int64_t t) {
        const int64_t period = m.dma_back ? std::max<int64_t>(*m.dma_back - m.interrupt, 1) : 1;
        const double f = std::clamp(static_cast<double>(t - m.interrupt) / static_cast<double>(period), 0.0, 1.2);
        return kLeft + static_cast<int>(f * kWidth / 1.2);
    };
    const auto rect = [&](const char* cls, int a, int b, int y) {
        if (b <= a) b = a + 1;
        std::snprintf(buf, sizeof buf, "<rect class=\"%s\" x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\"/>", cls, a, y,
                      b - a, kRow - 1);
        out += buf;
    };
    for (size_t k = 0; k < marks.size(); ++k) {
        const HalfMark& m = marks[k];
        const int y = kTop + kRow * static_cast<int>(k);
        std::snprintf(buf, sizeof buf, "<g class=\"half\" data-interrupt-ns=\"%" PRId64 "\">", m.interrupt);
        out += buf;
        if (k % 10 == 0) {
            std::snprintf(buf, sizeof buf, "<text x=\"4\" y=\"%d\">%" PRId64 " ms</text>", y + kRow,
                          m.interrupt / 1000000);
            out += buf;
        }
        if (m.take && m.dma_back) {
            rect("wait", x(m, m.interrupt), x(m, *m.take), y);
            if (m.fill_end) {
                rect(m.late ? "late" : "fill", x(m, *m.take), x(m, *m.fill_end), y);
                if (!m.late) rect("margin", x(m, *m.fill_end), x(m, *m.dma_back), y);
            } else if (m.late) {
                rect("late", x(m, *m.take), x(m, *m.dma_back), y);
            }
        } else if (m.late) {
            rect("late", kLeft, kLeft + kWidth, y);
        }
        out += "</g>\n";
    }
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#000\"/>"
                  "<text x=\"%d\" y=\"%d\">DMA returns</text>\n</svg>\n",
                  kLeft + static_cast<int>(kWidth / 1.2), kTop - 4, kLeft + static_cast<int>(kWidth / 1.2),
                  height - 16, kLeft + static_cast<int>(kWidth / 1.2) + 4, height - 6);
    out += buf;
    return out;
}

}  // namespace tvtrace
