// libFuzzer harness for the trace reader (tools/trace_reader.*), run on the
// host: a trace made of the input, either as raw text or as lines built from
// it, goes through the parser, the annotator, the port survey, the timeline
// and the SVG writer. Each parsed line must read back the same after the
// machine's own formatter writes it out again, the ports found must not
// overlap, and the picture must hold one balanced group per half drawn: every
// half up to the row limit, else every late one.
//
// Input: byte 0 bit 0 clear: the rest is the trace's text; set: each 6 bytes
// make one line. Bits 1-6: the picture's row limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/trace_reader.h"

namespace {

void Expect(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "trace_reader_fuzz: %s\n", what);
        std::abort();
    }
}

// Lines of every kind, with ports where the reader names registers.
std::string BuiltTrace(const uint8_t* data, size_t size) {
    static const char* const kinds[] = {"in", "out", "cli", "sti", "hlt", "int", "iret", "mem", "check"};
    static const uint16_t ports[] = {0x00, 0x02, 0x0b,  0x0c,  0x83,  0x20,  0x21,  0xa0,  0xa1,
                                     0xc4, 0xd6, 0x332, 0x334, 0x335, 0x534, 0x535, 0x536, 0x537};
    std::string text;
    long long time = 0;
    for (size_t i = 0; i + 6 <= size; i += 6) {
        const uint8_t* b = data + i;
        time += b[0] * 1000;
        const char* kind = kinds[b[1] % 9];
        char line[80];
        const uint16_t port = ports[b[2] % (sizeof ports / sizeof ports[0])];
        if (b[1] % 9 <= 1) std::snprintf(line, sizeof line, "%lld %s %04x %02x", time, kind, port, b[3]);
        else if (b[1] % 9 == 5) std::snprintf(line, sizeof line, "%lld int %02x", time, b[3]);
        else if (b[1] % 9 == 7) std::snprintf(line, sizeof line, "%lld mem %06x %u", time, b[3] << 8 | b[4], b[5]);
        else if (b[1] % 9 == 8) std::snprintf(line, sizeof line, "%lld check %s", time, b[3] % 2 ? "late_fill" : "x");
        else std::snprintf(line, sizeof line, "%lld %s", time, kind);
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text =
        (data[0] & 1) ? BuiltTrace(data + 1, size - 1) : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<tvtrace::Event> events;
    bool in_time_order = true;  // as every trace the machine writes
    tvtrace::Annotator annotator(tvtrace::Ports{});
    tvtrace::PortSurvey survey;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto e = tvtrace::parse_line(line);
        if (!e) continue;
        const auto again = tvtrace::parse_line(sim::format_trace_event(*e));
        Expect(again.has_value(), "a parsed line does not parse once written out");
        Expect(sim::format_trace_event(*again) == sim::format_trace_event(*e), "a parsed line reads back different");
        annotator.annotate(*e);
        survey.add(*e);
        if (!events.empty() && e->time < events.back().time) in_time_order = false;
        events.push_back(*e);
    }
    const tvtrace::FoundPorts found = survey.infer(std::nullopt, std::nullopt);
    if (found.board == tvtrace::PortSource::found && found.codec == tvtrace::PortSource::found) {
        const int board_first = found.ports.board + 2, codec = found.ports.codec;
        Expect(codec + 4 <= board_first || board_first + 4 <= codec, "the ports found overlap");
    }
    const std::vector<tvtrace::HalfMark> marks = tvtrace::timeline(events, found.ports.codec);
    for (const tvtrace::HalfMark& m : marks) {
        if (!in_time_order) break;
        if (m.take) Expect(*m.take >= m.interrupt, "a take before its interrupt");
        if (m.fill_end) Expect(m.take && *m.fill_end >= *m.take, "a fill end before its take");
    }
    const size_t row_limit = data[0] >> 1 & 0x3F;
    const std::string svg = tvtrace::render_svg(marks, tvtrace::Drawing{row_limit, "ports"});
    const auto count = [&svg](const char* what) {
        size_t n = 0;
        for (size_t p = svg.find(what); p != std::string::npos; p = svg.find(what, p + 1)) ++n;
        return n;
    };
    size_t late = 0;
    for (const tvtrace::HalfMark& m : marks) late += m.late;
    Expect(count("<g class=\"half\"") == (marks.size() > row_limit ? late : marks.size()),
           "the picture's rows do not match the halves");
    Expect(count("<g ") == count("</g>"), "the picture's groups are not closed");
    Expect(svg.rfind("</svg>\n") == svg.size() - 7, "the picture is not closed");
    return 0;
}
