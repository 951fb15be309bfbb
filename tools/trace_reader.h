// The trace reader's parts: one trace line parsed, an access annotated with
// its register and bits, and the play's timeline per half-block. Header-only
// so that the program (tvtrace.cpp) and its fuzz harness share it.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tvtrace {

enum class Kind { in, out, cli, sti, hlt, int_enter, iret, mem, check };

struct Event {
    int64_t time = 0;
    Kind kind = Kind::in;
    uint16_t port = 0;
    uint8_t value = 0;     // in, out; the vector of int
    uint32_t address = 0;  // mem
    uint32_t length = 0;   // mem
    std::string rule;      // check
};

namespace detail {

inline bool hex_field(const std::string& s, size_t digits, uint32_t& out) {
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

inline bool dec_field(const std::string& s, uint64_t max, uint64_t& out) {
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

inline std::vector<std::string> fields(const std::string& line) {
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

inline std::string hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, v);
    return text;
}

// "A|B|C" of the named bits that are set; bits without a name as hex.
struct Bit {
    uint8_t mask;
    const char* name;
};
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

}  // namespace detail

// One line of a trace file, as the machine writes it; nullopt when it is none.
inline std::optional<Event> parse_line(const std::string& line) {
    using namespace detail;
    const std::vector<std::string> f = fields(line);
    if (f.size() < 2) return std::nullopt;
    uint64_t time;
    if (!dec_field(f[0], INT64_MAX, time)) return std::nullopt;
    Event e;
    e.time = static_cast<int64_t>(time);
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
    if (k == "check" && f.size() == 3 && !f[2].empty()) {
        e.kind = Kind::check;
        e.rule = f[2];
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

struct Ports {
    uint16_t board = 0x330;  // the controller answers at +2, +4, +5
    uint16_t codec = 0x534;
};

// Names the register of each access, following the index registers, the
// 8237s' flip-flops and the 8259s' read selection as the chips do.
class Annotator {
public:
    explicit Annotator(Ports ports) : ports_(ports) {}

    // The annotation of one access ("" for an event that is no access).
    std::string annotate(const Event& e) {
        if (e.kind == Kind::int_enter) return "interrupt " + detail::hex(e.value, 2) + irq_of(e.value);
        if (e.kind == Kind::mem)
            return "the CPU stored into " + detail::hex(e.address, 6) + "-" +
                   detail::hex(e.address + (e.length ? e.length - 1 : 0), 6);
        if (e.kind != Kind::in && e.kind != Kind::out) return "";
        const bool write = e.kind == Kind::out;
        const uint16_t p = e.port;
        if (p <= 0x0F) return dma(p, 0, write, e.value);
        if (p >= 0xC0 && p <= 0xDF && !(p & 1)) return dma(static_cast<uint16_t>((p - 0xC0) / 2), 4, write, e.value);
        if (p >= 0x80 && p <= 0x8F) return page(p, e.value);
        if (p == 0x20 || p == 0x21) return pic(0, p & 1, write, e.value);
        if (p == 0xA0 || p == 0xA1) return pic(1, p & 1, write, e.value);
        if (p >= ports_.codec && p < ports_.codec + 4) return codec(p - ports_.codec, write, e.value);
        if (p >= ports_.board + 2 && p <= ports_.board + 5) return board(p - ports_.board, write, e.value);
        return "";
    }

private:
    struct Pic {
        bool read_isr = false;
        int init = 0;  // ICW2-4 still to come
        bool icw4 = false, single = false;
    };

    static std::string irq_of(uint8_t vector) {
        if (vector >= 0x08 && vector <= 0x0F) return " (IRQ " + std::to_string(vector - 0x08) + ")";
        if (vector >= 0x70 && vector <= 0x77) return " (IRQ " + std::to_string(vector - 0x70 + 8) + ")";
        return "";
    }

    std::string dma(uint16_t offset, int first, bool write, uint8_t v) {
        using detail::Bit;
        bool& high = first ? high2_ : high1_;
        const std::string unit = first ? "dma2" : "dma";
        if (offset <= 7) {
            const int ch = first + offset / 2;
            const char* half = high ? " high" : " low";
            high = !high;
            return "dma.ch" + std::to_string(ch) + ((offset & 1) ? ".count" : ".address") + half + " = " +
                   detail::hex(v, 2);
        }
        const int ch = first + (v & 3);
        switch (offset) {
            case 8: {
                static const Bit status[] = {{0x01, "TC0"}, {0x02, "TC1"}, {0x04, "TC2"}, {0x08, "TC3"},
                                             {0x10, "REQ0"}, {0x20, "REQ1"}, {0x40, "REQ2"}, {0x80, "REQ3"}};
                static const Bit command[] = {{0x04, "DISABLE"}, {0x40, "DREQ_LOW"}, {0x80, "DACK_HIGH"}};
                return write ? unit + ".command = " + detail::bits(v, command)
                             : unit + ".status = " + detail::bits(v, status);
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
            case 15: return unit + ".mask = " + detail::hex(v & 0x0F, 1);
        }
        return "";
    }

    static std::string mode(uint8_t v) {
        static const char* const transfer[] = {"verify", "write", "read", "illegal"};
        static const char* const select[] = {"demand", "single", "block", "cascade"};
        std::string out = std::string(select[v >> 6]) + "|" + transfer[(v >> 2) & 3];
        if (v & 0x10) out += "|autoinit";
        out += (v & 0x20) ? "|decrement" : "|increment";
        return out;
    }

    static std::string page(uint16_t p, uint8_t v) {
        static const int channel[16] = {-1, 2, 3, 1, -1, -1, -1, 0, -1, 6, 7, 5, -1, -1, -1, 4};
        const int ch = channel[p - 0x80];
        if (ch < 0) return "dma.page." + detail::hex(p, 2) + " = " + detail::hex(v, 2);
        return "dma.ch" + std::to_string(ch) + ".page = " + detail::hex(v, 2);
    }

    std::string pic(int n, int a0, bool write, uint8_t v) {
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
                return name + ".icw = " + detail::hex(v, 2);
            }
            return name + ".imr = " + lines(v, n, "masked");
        }
        if (v & 0x10) {
            c.icw4 = v & 1;
            c.single = v & 2;
            c.init = 3;
            c.read_isr = false;
            return name + ".icw1 = " + detail::hex(v, 2);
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

    static std::string lines(uint8_t v, int n, const char* what) {
        std::string out = detail::hex(v, 2);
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

    std::string codec(int offset, bool write, uint8_t v) {
        using detail::Bit;
        switch (offset) {
            case 0: {
                static const Bit index[] = {{0x80, "INIT"}, {0x40, "MCE"}, {0x20, "TRD"}};
                if (write) index_ = v & 0x1F;
                return "codec.index = " + detail::bits(v & 0xE0, index) + " " + reg_name(v & 0x1F);
            }
            case 1: return "codec." + reg_name(index_) + " = " + reg_bits(index_, v);
            case 2: {
                static const Bit status[] = {{0x01, "INT"}, {0x02, "PRDY"}, {0x04, "PL/R"}, {0x08, "PU/L"},
                                             {0x10, "SER"}, {0x20, "CRDY"}, {0x40, "CL/R"}, {0x80, "CU/L"}};
                return write ? "codec.status clear INT" : "codec.status = " + detail::bits(v, status);
            }
            default: return "codec.pio";
        }
    }

    static std::string reg_name(int r) {
        static const char* const names[32] = {
            "LEFT_INPUT",  "RIGHT_INPUT",  "LEFT_AUX1",    "RIGHT_AUX1",   "LEFT_AUX2",    "RIGHT_AUX2",
            "LEFT_DAC",    "RIGHT_DAC",    "DATA_FORMAT",  "IFACE_CONFIG", "PIN_CONTROL",  "ERROR_STATUS",
            "MODE_ID",     "LOOPBACK",     "UPPER_COUNT",  "LOWER_COUNT",  "ALT_FEATURE1", "ALT_FEATURE2",
            "LEFT_LINE",   "RIGHT_LINE",   "TIMER_LOW",    "TIMER_HIGH",   "R22",          "R23",
            "ALT_STATUS",  "VERSION_ID",   "MONO_IO",      "R27",          "CAPTURE_FORMAT", "R29",
            "CAPTURE_UPPER_COUNT", "CAPTURE_LOWER_COUNT"};
        return names[r & 31];
    }

    static std::string reg_bits(int r, uint8_t v) {
        using detail::Bit;
        static const Bit config[] = {{0x01, "PEN"}, {0x02, "CEN"}, {0x04, "SDC"}, {0x08, "ACAL"},
                                     {0x40, "PPIO"}, {0x80, "CPIO"}};
        static const Bit pin[] = {{0x02, "IEN"}, {0x40, "XCTL0"}, {0x80, "XCTL1"}};
        static const Bit error[] = {{0x10, "DRS"}, {0x20, "ACI"}, {0x40, "PUR"}, {0x80, "COR"}};
        static const Bit alt[] = {{0x01, "PU"}, {0x04, "CO"}, {0x10, "PI"}, {0x20, "CI"}, {0x40, "TI"}};
        switch (r) {
            case 6:
            case 7: return detail::hex(v, 2) + ((v & 0x80) ? " (muted" : " (") + ((v & 0x80) ? ", " : "") +
                           std::to_string((v & 0x3F) * 3 / 2) + ((v & 1) ? ".5" : "") + " dB down)";
            case 8:
            case 28: {
                static const unsigned rates[16] = {8000,  5512,  16000, 11025, 27429, 18900, 32000, 22050,
                                                   54857, 37800, 64000, 44100, 48000, 33075, 9600,  6615};
                std::string out = (v & 0x40) ? "16BIT" : "8BIT";
                if (v & 0x20) out += "|COMPANDED";
                out += (v & 0x10) ? "|STEREO" : "|MONO";
                if (r == 8) out += ((v & 0x01) ? "|XTAL2 " : " ") + std::to_string(rates[v & 0x0F]) + " Hz";
                return out;
            }
            case 9: return detail::bits(v, config);
            case 10: return detail::bits(v, pin);
            case 11: return detail::bits(v & 0xF0, error) + " " + detail::hex(v & 0x0F, 1);
            case 24: return detail::bits(v, alt);
            default: return detail::hex(v, 2);
        }
    }

    std::string board(int offset, bool write, uint8_t v) {
        switch (offset) {
            case 2: return "board.status = " + detail::hex(v, 2);
            case 4:
                if (write) board_index_ = v & 0x0F;
                return "board.index = " + detail::hex(v, 2);
            case 5: {
                std::string out = "board.r" + std::string(board_index_ < 10 ? "0" : "") +
                                  std::to_string(board_index_) + " = " + detail::hex(v, 2);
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
inline std::vector<HalfMark> timeline(const std::vector<Event>& events, uint16_t codec_port) {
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
                if (e.rule == "late_fill" && !marks.empty()) marks.back().late = true;
                break;
            default: break;
        }
    }
    for (HalfMark& m : marks)
        if (m.fill_end && m.dma_back && *m.fill_end > *m.dma_back) m.late = true;
    return marks;
}

// The timeline as an SVG document: one row per half, time from its
// interrupt, scaled so that the DMA's return lies at the same place in every
// row: grey the wait for the take, blue the fill, green the margin left, red
// a late fill.
inline std::string render_svg(const std::vector<HalfMark>& marks) {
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
