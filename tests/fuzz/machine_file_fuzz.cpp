// The machine file: parse_machine_file on fuzzed text. A fault is one
// printable line that names the file and a line the file has; a file that
// is taken gives values inside their documented ranges, and the same
// machine once it is written back out as a machine file and read again.
#include <algorithm>
#include <string>

#include "sim/machine_config.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr char kName[] = "machine.ini";

bool Printable(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

size_t LineCount(std::string_view text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
           (text.empty() || text.back() == '\n' ? 0 : 1);
}

bool ValidValue(const std::string& value, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (value == word) return true;
    return value.rfind("wav:", 0) == 0 && value.size() > 4 && value.find('\0') == std::string::npos;
}

bool ValidPath(const std::string& path) { return path.find('\0') == std::string::npos; }

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Every key, with the value it has in config.
std::string WrittenOut(const sim::MachineConfig& c) {
    std::string out;
    out += "BoardPort=" + Hex(c.board_port) + "\n";
    out += "CodecPort=" + Hex(c.codec_port) + "\n";
    out += "BoardClass=" + std::to_string(c.board_class) + "\n";
    out += std::string("BoardFamily=") + (c.family == sim::BoardFamily::alt ? "alt" : "default") + "\n";
    out += "WaveIrq=" + std::to_string(c.wave_irq) + "\n";
    out += "Dma=" + std::to_string(c.dma) + "\n";
    out += "DmaBufferPhys=" + Hex(c.dma_buffer_phys) + "\n";
    out += "SpuriousIrq=" + std::to_string(c.spurious_irq) + "\n";
    out += std::string("Clock=") + (c.clock == sim::ClockKind::realtime ? "realtime" : "virtual") + "\n";
    if (!c.output.empty()) out += "Output=" + c.output + "\n";
    out += "Input=" + c.input + "\n";
    if (!c.trace.empty()) out += "Trace=" + c.trace + "\n";
    if (!c.report.empty()) out += "Report=" + c.report + "\n";
    out += "CodecInitTime=" + std::to_string(c.codec_init_time) + "\n";
    return out;
}

bool Same(const sim::MachineConfig& a, const sim::MachineConfig& b) {
    return a.board_port == b.board_port && a.codec_port == b.codec_port && a.board_class == b.board_class &&
           a.family == b.family && a.wave_irq == b.wave_irq && a.dma == b.dma &&
           a.dma_buffer_phys == b.dma_buffer_phys && a.spurious_irq == b.spurious_irq && a.clock == b.clock &&
           a.output == b.output && a.input == b.input && a.trace == b.trace && a.report == b.report &&
           a.codec_init_time == b.codec_init_time;
}

void CheckFault(std::string_view text, const std::string& error) {
    FUZZ_CHECK(Printable(error), "a fault is one printable line: " + error);
    const std::string prefix = std::string(kName) + ":";
    FUZZ_CHECK(error.rfind(prefix, 0) == 0, "a fault names the file: " + error);
    const size_t colon = error.find(": ", prefix.size());
    FUZZ_CHECK(colon != std::string::npos, "a fault names the line: " + error);
    const std::string number = error.substr(prefix.size(), colon - prefix.size());
    FUZZ_CHECK(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos,
               "the line is a number: " + error);
    const size_t line = std::stoul(number);
    FUZZ_CHECK(line >= 1 && line <= LineCount(text), "a line the file has: " + error);
}

void CheckTaken(const sim::MachineConfig& c) {
    FUZZ_CHECK(c.board_class >= 0 && c.board_class <= 2, "BoardClass 0-2");
    FUZZ_CHECK(c.wave_irq >= 0 && c.wave_irq <= 15, "WaveIrq 0-15");
    FUZZ_CHECK(c.dma >= 0 && c.dma <= 3, "Dma 0-3");
    FUZZ_CHECK(c.dma_buffer_phys <= 0xFFFFFF, "DmaBufferPhys 0-FFFFFF");
    FUZZ_CHECK(c.spurious_irq == 0 || c.spurious_irq == 7 || c.spurious_irq == 15, "SpuriousIrq 0, 7, 15");
    FUZZ_CHECK(c.codec_init_time >= 0 && c.codec_init_time <= 60'000'000'000LL, "CodecInitTime 0-60 s");
    FUZZ_CHECK(c.output.empty() || ValidValue(c.output, {"null", "sdl"}), "Output: " + c.output);
    FUZZ_CHECK(ValidValue(c.input, {"silence"}), "Input: " + c.input);
    FUZZ_CHECK(ValidPath(c.trace) && ValidPath(c.report), "paths without NUL");

    const std::string again = WrittenOut(c);
    sim::MachineConfig read_back = sim::builtin_machine();
    std::string error;
    FUZZ_CHECK(sim::parse_machine_file(again, kName, read_back, error), "written out, it reads back: " + error);
    FUZZ_CHECK(Same(c, read_back), "written out and read back, the same machine:\n" + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sim::MachineConfig config = sim::builtin_machine();
    std::string error;
    if (sim::parse_machine_file(text, kName, config, error)) CheckTaken(config);
    else CheckFault(text, error);
    return 0;
}
