// The trace reader on real traces: a play of 48000 Hz 16-bit stereo through
// the program, and a deliberately late fill made through hw.h.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/tonevale.h"
#include "hw/hw.h"
#include "tests/support/driver_reset.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"
#include "tools/trace_reader.h"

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
    for (const char* line : {" out 0535 5c  codec.DATA_FORMAT = 16BIT|STEREO 48000 Hz\n",
                             " out 0535 01  codec.IFACE_CONFIG = PEN\n",
                             " out 000b 59  dma.ch1.mode = single|read|autoinit|increment\n",
                             " out 0083 02  dma.ch1.page = 02\n",
                             " out 0335 9d  board.r06 = 9d (routing on: DMA 1, IRQ code 2)\n",
                             " int 0f  interrupt 0f (IRQ 7)\n",
                             " out 0020 20  pic.master EOI\n",
                             " out 0536 00  codec.status clear INT\n"})
        EXPECT_NE(annotated.out.find(line), std::string::npos) << line;
    EXPECT_EQ(annotated.out.find("  !"), std::string::npos) << "a clean run breaks no rule";

    const std::string svg_path = run.dir() + "/play.svg";
    const ProgramResult drawn = Tvtrace("timeline '" + trace + "' '" + svg_path + "'");
    ASSERT_EQ(drawn.exit_status, 0) << drawn.err;
    const std::string svg = ReadWholeFile(svg_path);
    EXPECT_EQ(XmlFault(svg), "");
    const size_t interrupts = Count(ReadWholeFile(trace), " int 0f\n");
    ASSERT_GT(interrupts, 10u);
    EXPECT_EQ(Count(svg, "<g class=\"half\""), interrupts);
    EXPECT_EQ(Count(svg, "class=\"late\""), 0u);
    EXPECT_GT(Count(svg, "class=\"margin\""), 0u);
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
            uint8_t* target = half == 1 ? DriverState.DmaBlock + (taken == DriverState.DmaBlock) * kHalfBlockBytes
                                        : taken;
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
    EXPECT_EQ(Count(svg, "class=\"late\""), 1u);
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
    const std::string path =
        dir.write("f.trace", "10 out 0534 08\n10 check codec_mce_write\n20 check codec_init_access\n"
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
    EXPECT_EQ(Tvtrace("draw x").exit_status, 2);
    TempDir dir;
    const std::string path = dir.write("odd.trace", "12 out 0534\nnot a line\n13 cli\n14 check no_such_rule\n");
    const ProgramResult r = Tvtrace("annotate '" + path + "'");
    EXPECT_EQ(r.out, "12 out 0534  ?\nnot a line  ?\n13 cli\n14 check no_such_rule  ?\n");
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
    for (int r = 0; r < sim::kRuleCount; ++r)
        events.push_back({100 + r, TraceKind::check, 0, static_cast<uint8_t>(r)});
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
