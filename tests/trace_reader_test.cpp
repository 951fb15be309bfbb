// The trace reader on real traces: a play of 48000 Hz 16-bit stereo through
// the program, one on a board at other ports, and a deliberately late fill
// made through hw.h; its pictures on small traces written out here.
#include "tools/trace_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "hw/hw.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace tvtest {
namespace {

ProgramResult Tvtrace(const std::string& args) {
    ProgramOptions options;
    options.shell_command = std::string("'") + TVTRACE_BINARY + "' " + args;
    return RunProgram(options);
}

// Empty when every tag is closed in order under one <svg> root, else the fault.
std::string XmlFault(const std::string& doc) {
    std::vector<std::string> open;
    bool had_root = false;
    for (size_t p = doc.find('<'); p != std::string::npos; p = doc.find('<', p + 1)) {
        const size_t end = doc.find('>', p);
        if (end == std::string::npos) return "a tag without its >";
        const std::string tag = doc.substr(p + 1, end - p - 1);
        if (tag.empty() || tag[0] == '?') continue;
        if (std::count(tag.begin(), tag.end(), '"') % 2) return "unbalanced quotes in <" + tag + ">";
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
            open.pop_back();
            continue;
        }
        const std::string name = tag.substr(0, tag.find_first_of(" /"));
        if (open.empty() && (had_root || name != "svg")) return "<" + name + "> outside the <svg> root";
        had_root = true;
        if (tag.back() != '/') open.push_back(name);
    }
    return !had_root ? "no root" : open.empty() ? "" : "<" + open.back() + "> left open";
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// The groups of the picture that open with `open`, each up to its </g>.
std::vector<std::string> Groups(const std::string& svg, const std::string& open) {
    std::vector<std::string> out;
    for (size_t p = svg.find(open); p != std::string::npos; p = svg.find(open, p + 1))
        out.push_back(svg.substr(p, svg.find("</g>", p) - p));
    return out;
}
std::vector<std::string> Rows(const std::string& svg) { return Groups(svg, "<g class=\"half\""); }

// The texts of the elements that open with `open`.
std::vector<std::string> Texts(const std::string& svg, const std::string& open) {
    std::vector<std::string> out;
    for (size_t p = svg.find(open); p != std::string::npos; p = svg.find(open, p + 1)) {
        const size_t start = svg.find('>', p) + 1;
        out.push_back(svg.substr(start, svg.find('<', start) - start));
    }
    return out;
}

// The width of each rect of class cls in the row.
std::vector<int> Widths(const std::string& row, const std::string& cls) {
    std::vector<int> out;
    const std::string open = "<rect class=\"" + cls + "\"";
    for (size_t p = row.find(open); p != std::string::npos; p = row.find(open, p + 1))
        out.push_back(std::atoi(row.c_str() + row.find("width=\"", p) + 7));
    return out;
}

TEST(TraceReader, NamesTheRegistersAndDrawsOneMarkPerHalf) {
    PlayerRun run;
    const std::string trace = run.dir() + "/play.trace";
    run.machine({{"Trace", trace}});
    run.write("fast.wav", WaveFile(48000, 16, 2, SampleData(48000 * 4 / 5)));  // 0.2 s
    ASSERT_EQ(run.run({"fast.wav"}, "p").exit_status, 0);

    const ProgramResult annotated = Tvtrace("annotate '" + trace + "'");
    ASSERT_EQ(annotated.exit_status, 0) << annotated.err;
    // Datasheet values: 48 kHz is clock code 12 (XTAL1, divide by 512), with
    // FMT (0x40) and S/M (0x10); PEN is bit 0 of register 9; mode 0x59 is
    // single, auto-initialise, read, channel 1.
    for (const char* line :
         {" out 0535 5c  codec.DATA_FORMAT = 16BIT|STEREO 48000 Hz\n", " out 0535 01  codec.IFACE_CONFIG = PEN\n",
          " out 000b 59  dma.ch1.mode = single|read|autoinit|increment\n", " out 0083 02  dma.ch1.page = 02\n",
          " out 0335 9d  board.r06 = 9d (routing on: DMA 1, IRQ code 2)\n", " int 0f  interrupt 0f (IRQ 7)\n",
          " out 0020 20  pic.master EOI\n", " out 0536 00  codec.status clear INT\n"})
        EXPECT_NE(annotated.out.find(line), std::string::npos) << line;
    EXPECT_EQ(annotated.out.find("  !"), std::string::npos) << "a clean run breaks no rule";

    const std::string svg_path = run.dir() + "/play.svg";
    const ProgramResult drawn = Tvtrace("timeline '" + trace + "' '" + svg_path + "'");
    ASSERT_EQ(drawn.exit_status, 0) << drawn.err;
    const std::string svg = ReadWholeFile(svg_path);
    EXPECT_EQ(XmlFault(svg), "");
    const size_t interrupts = Count(ReadWholeFile(trace), " int 0f\n");
    ASSERT_GT(interrupts, 10u);
    const std::vector<std::string> rows = Rows(svg);
    EXPECT_EQ(rows.size(), interrupts);
    for (const std::string& row : rows) EXPECT_EQ(Count(row, "class=\"late\""), 0u) << row;
    EXPECT_GT(Count(svg, "class=\"margin\""), 1u);
}

TEST(TraceReader, MarksTheRuleBrokenAndTheLateFill) {
    TempDir dir;
    const std::string trace = dir.path() + "/late.trace";
    {
        ResetDriver();
        SettingsDir settings(DefaultIni());
        sim::MachineConfig config;
        config.trace = trace;
        TestMachine tm(config);
        ASSERT_EQ(OpenDriver(), 0);
        ASSERT_EQ(StartDigitalAudio(22050, 0, 0, 0), 0);
        for (int half = 0; half < 3; ++half) {
            uint8_t* taken = nullptr;
            DisableInterrupts();
            while (!(taken = TakeFreeBuffer())) {
                EnableInterruptsAndWait();
                DisableInterrupts();
            }
            EnableInterrupts();
            // The second time, into the other half: the one being played.
            uint8_t* target =
                half == 1 ? DriverState.DmaBlock + (taken == DriverState.DmaBlock) * kHalfBlockBytes : taken;
            std::memset(target, 0x40 + half, kHalfBlockBytes);
        }
        StopDigitalAudio();
        CloseDriver();
        std::string error;
        ASSERT_TRUE(tm.machine().shutdown(error)) << error;
    }
    const ProgramResult annotated = Tvtrace("annotate '" + trace + "'");
    ASSERT_EQ(annotated.exit_status, 0) << annotated.err;
    ASSERT_EQ(Count(annotated.out, "  ! late_fill\n"), 1u);
    const size_t end = annotated.out.find("  ! late_fill\n");
    const size_t start = annotated.out.rfind('\n', end) + 1;
    EXPECT_EQ(annotated.out.substr(start, end - start).substr(annotated.out.find(' ', start) - start),
              " mem 02a000 2756  the CPU stored into 02a000-02aac3");

    const std::string svg_path = dir.path() + "/late.svg";
    ASSERT_EQ(Tvtrace("timeline '" + trace + "' '" + svg_path + "'").exit_status, 0);
    const std::string svg = ReadWholeFile(svg_path);
    EXPECT_EQ(XmlFault(svg), "");
    size_t late = 0;
    for (const std::string& row : Rows(svg)) late += Count(row, "class=\"late\"");
    EXPECT_EQ(late, 1u);
    EXPECT_NE(svg.find(", 1 late;"), std::string::npos);
}

// The 8259's initialisation words follow ICW1 (11h: edge, cascade, ICW4);
// OCW2 60h+n is the specific EOI of level n; the second 8237's registers sit
// at even ports (channel 5's address at C4h, its flip-flop clear at D8h).
TEST(TraceReader, FollowsTheChipsSequences) {
    const struct {
        const char* line;
        const char* says;
    } steps[] = {
        {"0 out 0020 11", "pic.master.icw1 = 11"},
        {"1 out 0021 08", "pic.master.icw = 08"},
        {"2 out 0021 04", "pic.master.icw = 04"},
        {"3 out 0021 01", "pic.master.icw = 01"},
        {"4 out 0021 fb", "pic.master.imr = fb (IRQ0 IRQ1 IRQ3 IRQ4 IRQ5 IRQ6 IRQ7 masked)"},
        {"5 out 00a0 0b", "pic.slave.ocw3 read ISR"},
        {"6 in 00a0 02", "pic.slave.isr = 02 (IRQ9)"},
        {"7 out 0020 63", "pic.master specific EOI IR3"},
        {"8 out 00d8 00", "dma2.flip_flop clear"},
        {"9 out 00c4 34", "dma.ch5.address low = 34"},
        {"10 out 00c4 12", "dma.ch5.address high = 12"},
        {"11 out 0534 49", "codec.index = MCE IFACE_CONFIG"},
        {"12 out 0535 0c", "codec.IFACE_CONFIG = SDC|ACAL"},
        {"13 in 0534 89", "codec.index = INIT IFACE_CONFIG"},
        {"14 int 72", "interrupt 72 (IRQ 10)"},
    };
    tvtrace::Annotator annotator(tvtrace::Ports{});
    for (const auto& step : steps) {
        const auto e = tvtrace::parse_line(step.line);
        ASSERT_TRUE(e.has_value()) << step.line;
        EXPECT_EQ(annotator.annotate(*e), step.says) << step.line;
    }
}

// A write's finding follows its line; a read's comes before it, since the
// read's line waits for its value; a finding of no access stands alone.
TEST(TraceReader, PutsEachFindingOnTheAccessThatMadeIt) {
    TempDir dir;
    const std::string path = dir.write("f.trace",
                                       "10 out 0534 08\n10 check codec_mce_write\n20 check codec_init_access\n"
                                       "20 in 0535 80\n30 check underrun\n40 cli\n");
    const ProgramResult r = Tvtrace("annotate '" + path + "'");
    EXPECT_EQ(r.out,
              "10 out 0534 08  codec.index = 0 DATA_FORMAT  ! codec_mce_write\n"
              "20 in 0535 80  codec.DATA_FORMAT = 8BIT|MONO 8000 Hz  ! codec_init_access\n"
              "30 check underrun  ! protocol finding, see the report\n"
              "40 cli\n");
}

TEST(TraceReader, RefusesWhatItCannotRead) {
    EXPECT_EQ(Tvtrace("annotate /nonexistent/trace").exit_status, 1);
    EXPECT_EQ(Tvtrace("annotate /").exit_status, 1);
    EXPECT_EQ(Tvtrace("draw x").exit_status, 2);
    TempDir dir;
    const std::string path = dir.write("odd.trace", "11 cli\n12 out 0534\nnot a line\n13 cli\n14 check no_such_rule\n");
    const ProgramResult r = Tvtrace("annotate '" + path + "'");
    EXPECT_EQ(r.out, "11 cli\n12 out 0534  ?\nnot a line  ?\n13 cli\n14 check no_such_rule  ?\n");

    // A file that does not begin as a trace is refused, not read as one
    // without a half.
    const std::string svg = dir.path() + "/x.svg";
    for (const std::string& name : {dir.write("song.wav", WaveFile(8000, 8, 1, SampleData(64))),
                                    dir.write("m.ini", "Trace=play.trace\n"), dir.write("blank.trace", "\n12 cli\n")})
        for (const std::string& command : {"annotate '" + name + "'", "timeline '" + name + "' '" + svg + "'"}) {
            const ProgramResult refused = Tvtrace(command);
            EXPECT_EQ(refused.exit_status, 2) << command;
            EXPECT_EQ(refused.out, "") << command;
            EXPECT_EQ(Count(refused.err, "\n"), 1u) << refused.err;
            EXPECT_NE(refused.err.find("\"" + name + "\" is not a trace"), std::string::npos) << refused.err;
            EXPECT_FALSE(std::ifstream(svg).good()) << command;
        }
    // An empty trace is that of a run that made no access.
    const std::string empty = dir.write("empty.trace", "");
    const ProgramResult annotated = Tvtrace("annotate '" + empty + "'");
    EXPECT_EQ(annotated.exit_status, 0);
    EXPECT_EQ(annotated.out, "");
    ASSERT_EQ(Tvtrace("timeline '" + empty + "' '" + svg + "'").exit_status, 0);
    EXPECT_NE(ReadWholeFile(svg).find(">0 halves, 0 taken, 0 late; margin none"), std::string::npos);
}

// A play's halves as the machine traces them, times in ns: each interrupt's
// routine acknowledges the codec at its status port (534 + 2), the main line
// takes the half with a CLI, STI pair and fills it; a late one has the
// checker's finding.
struct Half {
    int64_t interrupt, take, fill_end;
    bool late = false;
};

std::string TraceOf(const std::vector<Half>& halves) {
    std::string text;
    char line[128];
    for (const Half& h : halves) {
        std::snprintf(line, sizeof line, "%" PRId64 " int 0f\n%" PRId64 " out 0536 00\n%" PRId64 " iret\n", h.interrupt,
                      h.interrupt + 1000, h.interrupt + 2000);
        text += line;
        std::snprintf(line, sizeof line, "%" PRId64 " cli\n%" PRId64 " sti\n%" PRId64 " mem 02a000 2756\n", h.take,
                      h.take, h.fill_end);
        text += line;
        if (h.late) text += std::to_string(h.fill_end) + " check late_fill\n";
    }
    return text;
}

constexpr int64_t kMs = 1000000;

std::string Ms(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", ns / kMs);
    return text;
}

// Each half's margin runs from its fill's end to the next interrupt, when
// the DMA comes back to it; the last half's DMA never came back.
TEST(TraceReader, DrawsEveryHalfOnAMillisecondAxisUnderItsMargins) {
    const std::vector<Half> halves = {{10 * kMs, 10 * kMs + kMs / 2, 11 * kMs},
                                      {20 * kMs, 21 * kMs, 26 * kMs},
                                      {30 * kMs, 32 * kMs, 33 * kMs},
                                      {40 * kMs, 41 * kMs, 44 * kMs},
                                      {50 * kMs, 50 * kMs + kMs / 5, 50 * kMs + kMs / 5}};  // an instant's fill
    std::vector<int64_t> margins;
    for (size_t k = 0; k + 1 < halves.size(); ++k) margins.push_back(halves[k + 1].interrupt - halves[k].fill_end);
    std::sort(margins.begin(), margins.end());
    const double median = (margins[1] + margins[2]) / 2.0;
    TempDir dir;
    const std::string svg_path = dir.path() + "/t.svg";
    ASSERT_EQ(Tvtrace("timeline '" + dir.write("t.trace", TraceOf(halves)) + "' '" + svg_path + "'").exit_status, 0);
    const std::string svg = ReadWholeFile(svg_path);
    ASSERT_EQ(XmlFault(svg), "");

    const std::string first_rect = svg.substr(svg.find("<rect"), svg.find("/>", svg.find("<rect")) - svg.find("<rect"));
    EXPECT_NE(first_rect.find("width=\"100%\" height=\"100%\" fill=\"#fff\""), std::string::npos) << first_rect;

    const std::vector<std::string> heading = Texts(svg, "<text class=\"heading\"");
    ASSERT_EQ(heading.size(), 1u);
    EXPECT_EQ(heading[0], "5 halves, 5 taken, 0 late; margin smallest " + Ms(margins.front()) + ", median " +
                              Ms(median) + ", largest " + Ms(margins.back()) +
                              " (over 4 halves with fill and return seen)");

    // Evenly spaced millisecond ticks from 0 past the DMA's return.
    const std::vector<std::string> ticks = Texts(svg, "<text class=\"tick\"");
    ASSERT_GE(ticks.size(), 3u);
    std::vector<double> at;
    for (const std::string& t : ticks) {
        ASSERT_TRUE(t.ends_with(" ms")) << t;
        at.push_back(std::strtod(t.c_str(), nullptr));
    }
    EXPECT_EQ(at.front(), 0.0);
    EXPECT_GE(at.back(), 10.0);
    for (size_t k = 2; k < at.size(); ++k) EXPECT_DOUBLE_EQ(at[k] - at[k - 1], at[1] - at[0]) << ticks[k];

    // A swatch in the legend for each colour a row uses.
    std::vector<std::string> keys;
    for (const std::string& swatch : Groups(svg, "<g class=\"swatch\"")) {
        const size_t cls = swatch.find("<rect class=\"") + 13;
        keys.push_back(swatch.substr(cls, swatch.find('"', cls) - cls));
        EXPECT_EQ(Count(swatch, "<text"), 1u) << swatch;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"wait", "fill", "margin", "late"}));

    const std::vector<std::string> rows = Rows(svg);
    ASSERT_EQ(rows.size(), halves.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(Widths(rows[k], "wait").size(), 1u) << rows[k];
        ASSERT_EQ(Widths(rows[k], "fill").size(), 1u) << rows[k];
        EXPECT_GE(Widths(rows[k], "wait")[0], 2) << rows[k];
        EXPECT_GE(Widths(rows[k], "fill")[0], 2) << rows[k];
        EXPECT_EQ(Widths(rows[k], "margin").size(), k + 1 < rows.size() ? 1u : 0u) << rows[k];
    }
    EXPECT_GT(Widths(rows[1], "fill")[0], 5 * Widths(rows[0], "fill")[0]);  // 5 ms against 0.5 ms
}

// Past the row limit the halves fold into a histogram of their margins, and
// each late half still has its row.
TEST(TraceReader, FoldsALongPlayButListsEveryLateHalf) {
    std::vector<Half> halves;
    const size_t count = tvtrace::kDefaultRowLimit + 100, late[] = {50, count - 1};
    for (size_t k = 0; k < count; ++k) {
        const int64_t t = static_cast<int64_t>(k + 1) * 10 * kMs;
        halves.push_back({t, t + kMs, t + 2 * kMs + static_cast<int64_t>(k % 7) * kMs / 10,
                          std::find(std::begin(late), std::end(late), k) != std::end(late)});
    }
    TempDir dir;
    const std::string trace = dir.write("long.trace", TraceOf(halves)), svg_path = dir.path() + "/long.svg";
    ASSERT_EQ(Tvtrace("timeline '" + trace + "' '" + svg_path + "'").exit_status, 0);
    const std::string folded = ReadWholeFile(svg_path);
    ASSERT_EQ(XmlFault(folded), "");
    EXPECT_EQ(Texts(folded, "<text class=\"heading\"")[0].find(std::to_string(count) + " halves, " +
                                                               std::to_string(count) + " taken, 2 late; "),
              0u);
    const std::vector<std::string> rows = Rows(folded);
    ASSERT_EQ(rows.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_NE(rows[k].find("data-interrupt-ns=\"" + std::to_string(halves[late[k]].interrupt) + "\""),
                  std::string::npos)
            << rows[k];
        EXPECT_EQ(Widths(rows[k], "late").size(), 1u) << rows[k];
    }
    size_t counted = 0;
    const std::vector<std::string> bins = Groups(folded, "<g class=\"bin\"");
    EXPECT_GT(bins.size(), 1u);
    for (const std::string& bin : bins) counted += std::stoul(bin.substr(bin.find("data-count=\"") + 12));
    EXPECT_EQ(counted, count - 1);  // every half whose DMA came back

    ASSERT_EQ(Tvtrace("timeline '" + trace + "' '" + svg_path + "' --rows " + std::to_string(count)).exit_status, 0);
    const std::string unfolded = ReadWholeFile(svg_path);
    EXPECT_EQ(Rows(unfolded).size(), count);
    EXPECT_EQ(Count(unfolded, "<g class=\"bin\""), 0u);
}

// The board's index and data ports at +4 and +5 beside its status at +2, the
// codec's index, data and status at +0, +1, +2: the accesses show where each
// sits, whatever else is near.
TEST(TraceReader, FindsThePortsFromTheAccesses) {
    const auto board = [](int x) {
        return std::vector<std::pair<int, bool>>{{x + 2, false}, {x + 4, true}, {x + 5, false}, {x + 5, true}};
    };
    const auto codec = [](int b) {
        return std::vector<std::pair<int, bool>>{{b, true},     {b + 1, false}, {b + 1, true}, {b + 2, false},
                                                 {b + 2, true}, {b, true},      {b + 1, true}};
    };
    const struct {
        std::vector<int> boards, codecs;  // the devices in the trace
        std::optional<uint16_t> given_codec;
        uint16_t board, codec;
        tvtrace::PortSource board_from, codec_from;
    } cases[] = {
        {{0x330}, {0x534}, {}, 0x330, 0x534, tvtrace::PortSource::found, tvtrace::PortSource::found},
        {{0x220}, {0xE84}, {}, 0x220, 0xE84, tvtrace::PortSource::found, tvtrace::PortSource::found},
        {{0x530}, {0x536}, {}, 0x530, 0x536, tvtrace::PortSource::found, tvtrace::PortSource::found},  // side by side
        {{}, {0x604}, {}, 0x330, 0x604, tvtrace::PortSource::assumed, tvtrace::PortSource::found},
        {{0x240}, {0xE84}, 0x534, 0x240, 0x534, tvtrace::PortSource::found, tvtrace::PortSource::given},
        {{}, {}, {}, 0x330, 0x534, tvtrace::PortSource::assumed, tvtrace::PortSource::assumed},
    };
    for (const auto& c : cases) {
        tvtrace::PortSurvey survey;
        const auto add = [&survey](const std::vector<std::pair<int, bool>>& accesses) {
            for (const auto& [port, write] : accesses)
                survey.add({0, write ? tvtrace::Kind::out : tvtrace::Kind::in, static_cast<uint16_t>(port), 0});
        };
        add({{0x20, true}, {0x21, true}, {0x0a, true}, {0x0b, true}, {0x83, true}});  // the PC's own chips
        for (int x : c.boards) add(board(x));
        for (int b : c.codecs) add(codec(b));
        const tvtrace::FoundPorts found = survey.infer(std::nullopt, c.given_codec);
        EXPECT_EQ(found.ports.board, c.board) << std::hex << c.board << " " << c.codec;
        EXPECT_EQ(found.ports.codec, c.codec) << std::hex << c.board << " " << c.codec;
        EXPECT_EQ(found.board, c.board_from) << std::hex << c.board << " " << c.codec;
        EXPECT_EQ(found.codec, c.codec_from) << std::hex << c.board << " " << c.codec;
    }
}

// A real play on the board at 220 with its codec at E84 reads as such with
// no option; an option still overrides what the trace shows.
TEST(TraceReader, ReadsATraceOfABoardAtOtherPorts) {
    PlayerRun run;
    const std::string trace = run.dir() + "/p220.trace";
    run.machine({{"BoardPort", "220"}, {"CodecPort", "E84"}, {"Trace", trace}});
    run.settings_variable(SourcePath("examples/boards/ports220"));
    run.write("fast.wav", WaveFile(48000, 16, 2, SampleData(48000 * 4 / 5)));
    ASSERT_EQ(run.run({"fast.wav"}, "p").exit_status, 0);

    const ProgramResult annotated = Tvtrace("annotate '" + trace + "'");
    ASSERT_EQ(annotated.exit_status, 0) << annotated.err;
    for (const char* line :
         {" out 0e85 5c  codec.DATA_FORMAT = 16BIT|STEREO 48000 Hz\n",
          " out 0225 bf  board.r06 = bf (routing on: DMA 3, IRQ code 3)\n", " out 0e86 00  codec.status clear INT\n"})
        EXPECT_NE(annotated.out.find(line), std::string::npos) << line;

    const std::string svg_path = run.dir() + "/p220.svg";
    ASSERT_EQ(Tvtrace("timeline '" + trace + "' '" + svg_path + "'").exit_status, 0);
    std::string svg = ReadWholeFile(svg_path);
    const size_t interrupts = Count(ReadWholeFile(trace), " int 72\n");  // IRQ 10
    ASSERT_GT(interrupts, 10u);
    EXPECT_EQ(Rows(svg).size(), interrupts);
    EXPECT_NE(svg.find(">codec at e84, found in the trace<"), std::string::npos);

    ASSERT_EQ(Tvtrace("timeline '" + trace + "' '" + svg_path + "' --codec 534").exit_status, 0);
    svg = ReadWholeFile(svg_path);
    EXPECT_EQ(Rows(svg).size(), 0u);
    EXPECT_NE(svg.find(">codec at 534, as given<"), std::string::npos);
}

// Every kind of event the machine traces, every rule of the checker among
// them, reads back from the line the machine's formatter writes as the same
// event, at the extremes of each field.
TEST(TraceReader, ReadsBackEveryLineTheMachineWrites) {
    using sim::TraceKind;
    std::vector<sim::TraceEvent> events = {
        {0, TraceKind::in, 0x0534, 0x80},
        {INT64_MAX, TraceKind::out, 0xFFFF, 0xFF},
        {7, TraceKind::cli, 0, 0},
        {8, TraceKind::sti, 0, 0},
        {9, TraceKind::hlt, 0, 0},
        {10, TraceKind::int_enter, 0, 0x77},
        {11, TraceKind::iret, 0, 0},
        {12, TraceKind::mem, 0, 0, 0x02a000, 2756},
        {13, TraceKind::mem, 0, 0, 0xFFFFFF, 0xFFFFFF},
    };
    for (int r = 0; r < sim::kRuleCount; ++r) events.push_back({100 + r, TraceKind::check, 0, static_cast<uint8_t>(r)});
    for (const sim::TraceEvent& e : events) {
        const std::string line = sim::format_trace_event(e);
        const auto read = tvtrace::parse_line(line);
        ASSERT_TRUE(read) << line;
        EXPECT_EQ(read->time, e.time) << line;
        EXPECT_EQ(read->kind, e.kind) << line;
        EXPECT_EQ(read->port, e.port) << line;
        EXPECT_EQ(read->value, e.value) << line;
        EXPECT_EQ(read->address, e.address) << line;
        EXPECT_EQ(read->length, e.length) << line;
        EXPECT_EQ(sim::format_trace_event(*read), line);
    }
}

}  // namespace
}  // namespace tvtest
