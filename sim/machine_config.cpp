/*
 * Turns the text of a machine file into a MachineConfig, one Key=Value line at a time.
 * load_machine_file() reads a bounded amount and hands it to parse_machine_file(), which cuts it
 * into lines; parse_line() finds each key in a table whose setters check and store the value.
 * Lines are applied straight to the caller's config, so a later line overrides an earlier one,
 * keys left out keep their value, and a failure leaves the lines before it applied. Setters return
 * a fault's text or nullptr, and parse_line() adds file and line. Output and Clock depend on each
 * other and are judged together at the end.
 */
#include "sim/machine_config.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "sim/text.h"

namespace sim {

namespace {

// An all-blank view comes back empty. The carriage return of a CRLF line counts as space, and the
// cast is needed because isspace() is undefined for a negative char.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Whole-string numbers only: "33O" is a fault, not 0x33.
bool parse_number(std::string_view text, int base, uint64_t max, uint64_t& out) {
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
    if (text.empty() || text.size() > 16) return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // value is at most max before each step, so with the limits used in this file the product
        // cannot overflow. In base 16 with max FFFF, "12345" passes at 1234 and is refused at
        // 12345.
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > max) return false;
    }
    out = value;
    return true;
}

bool has_prefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A path is opened as a C string, which ends at the first NUL, so the file opened would not be the
// one named.
constexpr const char* kNulInPath = "a path holds no NUL byte";

// A sink or source: a fixed word or "wav:" followed by a path.
const char* audio_value(std::string_view value, std::string_view word, std::string& out, const char* fault) {
    // More than 4 characters means that a path follows "wav:". out keeps the prefix, and the
    // comparison, unlike the iequals() ones in the table, minds case.
    if (value != word && !(has_prefix(value, "wav:") && value.size() > 4)) return fault;
    if (value.find('\0') != std::string_view::npos) return kNulInPath;
    out = std::string(value);
    return nullptr;
}

const char* path_value(std::string_view value, std::string& out) {
    // An empty string in the config stands for no trace or no report, so a blank value is refused
    // rather than taken as off.
    if (value.empty()) return "expected a path";
    if (value.find('\0') != std::string_view::npos) return kNulInPath;
    out = std::string(value);
    return nullptr;
}

// Bytes from the file as an error line shows them: printable ASCII as it
// is, anything else escaped, so that the line stays one whole line.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Escaping the backslash keeps the output unambiguous: a tab shows as \x09, while those
        // four characters in the file show as \\x09.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

using Setter = std::function<const char*(std::string_view, MachineConfig&)>;

struct Key {
    const char* name;
    Setter set;  // returns the fault, or nullptr
};

const char* hex16(std::string_view v, uint16_t& out) {
    uint64_t n;
    if (!parse_number(v, 16, 0xFFFF, n)) return "expected a hexadecimal port 0 to FFFF";
    out = static_cast<uint16_t>(n);
    return nullptr;
}

const char* decimal_in(std::string_view v, int lo, int hi, int& out, const char* fault) {
    uint64_t n;
    // A sign is no digit, so "-1" fails in the parse. hi is the parse's limit, so n fits an int
    // before it is compared with lo.
    if (!parse_number(v, 10, static_cast<uint64_t>(hi), n) || static_cast<int>(n) < lo) return fault;
    out = static_cast<int>(n);
    return nullptr;
}

// parse_line() looks a key up here by name, so the order of the rows does not matter as long as
// the names differ.
const Key kKeys[] = {
    {"BoardPort", [](std::string_view v, MachineConfig& c) { return hex16(v, c.board_port); }},
    {"CodecPort", [](std::string_view v, MachineConfig& c) { return hex16(v, c.codec_port); }},
    {"BoardClass",
     [](std::string_view v, MachineConfig& c) { return decimal_in(v, 0, 2, c.board_class, "expected 0, 1 or 2"); }},
    {"BoardFamily",
     [](std::string_view v, MachineConfig& c) -> const char* {
         if (iequals(v, "default")) c.family = BoardFamily::standard;
         else if (iequals(v, "alt")) c.family = BoardFamily::alt;
         else return "expected default or alt";
         return nullptr;
     }},
    {"WaveIrq", [](std::string_view v,
                   MachineConfig& c) { return decimal_in(v, 0, 15, c.wave_irq, "expected an IRQ line 0 to 15"); }},
    {"Dma",
     [](std::string_view v, MachineConfig& c) { return decimal_in(v, 0, 3, c.dma, "expected a DMA channel 0 to 3"); }},
    {"DmaBufferPhys",
     [](std::string_view v, MachineConfig& c) -> const char* {
         uint64_t n;
         if (!parse_number(v, 16, 0xFFFFFF, n)) return "expected a hexadecimal physical address 0 to FFFFFF";
         c.dma_buffer_phys = static_cast<uint32_t>(n);
         return nullptr;
     }},
    {"SpuriousIrq",
     [](std::string_view v, MachineConfig& c) -> const char* {
         int n;
         // decimal_in() leaves n unset when it fails, so it has to stand first. Its own message is
         // dropped: "3" is in range yet refused with the same words as "99".
         if (decimal_in(v, 0, 15, n, "") || (n != 0 && n != 7 && n != 15)) return "expected 0, 7 or 15";
         c.spurious_irq = n;
         return nullptr;
     }},
    {"Clock",
     [](std::string_view v, MachineConfig& c) -> const char* {
         if (iequals(v, "virtual")) c.clock = ClockKind::virtual_time;
         else if (iequals(v, "realtime")) c.clock = ClockKind::realtime;
         else return "expected realtime or virtual";
         return nullptr;
     }},
    {"Output",
     [](std::string_view v, MachineConfig& c) -> const char* {
         // Only the exact word sdl is stored, which sound_without_realtime() relies on;
         // audio_value() takes just one fixed word, so this one is tested apart.
         if (v == "sdl") {
             c.output = "sdl";
             return nullptr;
         }
         return audio_value(v, "null", c.output, "expected null, sdl or wav:PATH");
     }},
    {"Input",
     [](std::string_view v, MachineConfig& c) -> const char* {
         return audio_value(v, "silence", c.input, "expected silence or wav:PATH");
     }},
    {"Trace", [](std::string_view v, MachineConfig& c) { return path_value(v, c.trace); }},
    {"Report", [](std::string_view v, MachineConfig& c) { return path_value(v, c.report); }},
    {"Check",
     [](std::string_view v, MachineConfig& c) -> const char* {
         if (iequals(v, "off")) c.check = CheckMode::off;
         else if (iequals(v, "report")) c.check = CheckMode::report;
         else if (iequals(v, "strict")) c.check = CheckMode::strict;
         else return "expected off, report or strict";
         return nullptr;
     }},
    {"CodecInitTime",
     [](std::string_view v, MachineConfig& c) -> const char* {
         uint64_t n;
         if (!parse_number(v, 10, 60'000'000'000ULL, n)) return "expected nanoseconds, 0 to 60000000000";
         c.codec_init_time = static_cast<Nanos>(n);
         return nullptr;
     }},
    {"CpuSpeed",
     [](std::string_view v, MachineConfig& c) -> const char* {
         if (!parse_cpu_speed(v, c.instruction_time))
             return "expected 386SX-16, 386DX-25, 386DX-33, 486DX2-66, Pentium-100 or nanoseconds an instruction, "
                    "1ns to 1000000000ns";
         return nullptr;
     }},
    {"DiskRate",
     [](std::string_view v, MachineConfig& c) -> const char* {
         uint64_t n;
         // The message spells out the limit that kMaxDiskRate sets, so the two change together,
         // and the limit has to fit uint32_t for the cast.
         if (!parse_number(v, 10, kMaxDiskRate, n)) return "expected bytes a second, 0 to 1000000000";
         c.disk_rate = static_cast<uint32_t>(n);
         return nullptr;
     }},
    {"DiskAccessTime",
     [](std::string_view v, MachineConfig& c) -> const char* {
         uint64_t n;
         if (!parse_number(v, 10, kMaxDiskAccessTime, n)) return "expected nanoseconds, 0 to 1000000000";
         c.disk_access_time = static_cast<Nanos>(n);
         return nullptr;
     }},
};

// One line: its faults, or its key and value set in config.
bool parse_line(std::string_view line, const std::string& where, MachineConfig& config, std::string& error) {
    // Cuts at the first #, inside a value too: Trace=a#b sets the path a.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim(line);
    if (line.empty()) return true;
    // The first = divides, so a value may hold more: Trace=a=b gives the path a=b.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        error = where + "expected Key=Value, found \"" + escaped(line) + "\"";
        return false;
    }
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    const Key* found = nullptr;
    for (const Key& k : kKeys)
        if (iequals(key, k.name)) found = &k;
    if (!found) {
        error = where + "unknown key \"" + escaped(key) + "\"";
        return false;
    }
    if (const char* fault = found->set(value, config)) {
        error = where + "bad value \"" + escaped(value) + "\" for " + found->name + ": " + fault;
        return false;
    }
    return true;
}

// Up to limit + 1 bytes of the file, so that a longer one shows; false, with
// errno set, on a read error.
bool read_bounded(const std::string& path, size_t limit, std::string& text) {
    std::FILE* file = nullptr;
    do {
        errno = 0;
        file = std::fopen(path.c_str(), "rb");
    } while (!file && errno == EINTR);  // a signal is no fault of the file
    if (!file) return false;
    // A file of exactly limit bytes leaves the last byte unfilled and a longer one fills it, which
    // is how the parser tells them apart.
    text.resize(limit + 1);
    size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
        got += std::fread(text.data() + got, 1, text.size() - got, file);
        if (std::feof(file)) break;
        if (std::ferror(file)) {
            if (errno != EINTR) {
                failed = true;
                break;
            }
            // The error flag stays set until cleared, and the next turn would take it for a new
            // fault. Bytes already read stay counted in got.
            std::clearerr(file);
        }
    }
    // fclose() may change errno, which load_machine_file() turns into the reason.
    const int saved = errno;
    std::fclose(file);
    errno = saved;
    text.resize(got);
    return !failed;
}

}  // namespace

MachineConfig builtin_machine() {
    MachineConfig c;
    c.clock = ClockKind::realtime;
    return c;
}

MachineConfig with_checks_that_show(const MachineConfig& config) {
    MachineConfig run = config;
    // Report mode needs a place for its findings: with neither a report nor a trace asked for, the
    // checks are turned off. Strict mode stays on regardless.
    if (run.check == CheckMode::report && run.report.empty() && run.trace.empty()) run.check = CheckMode::off;
    return run;
}

namespace {

// The host's audio device plays in real time: under the virtual clock it
// would be fed at the simulation's pace.
bool sound_without_realtime(const MachineConfig& c) { return c.output == "sdl" && c.clock != ClockKind::realtime; }

}  // namespace

bool parse_machine_file(std::string_view text, const std::string& name, MachineConfig& config, std::string& error) {
    const bool too_long = text.size() > kMaxMachineFileBytes;
    // The line at which Output and Clock came to contradict each other.
    int contradiction = 0;
    int line_no = 1;
    for (size_t start = 0; start < text.size(); ++line_no) {
        const size_t eol = text.find('\n', start);
        const size_t end = eol == std::string_view::npos ? text.size() : eol;
        const std::string where = name + ":" + std::to_string(line_no) + ": ";
        if (end - start > kMaxMachineLineBytes) {
            error = where + "line longer than " + std::to_string(kMaxMachineLineBytes) + " bytes";
            return false;
        }
        // Earlier lines are still parsed, so their faults come first. The >= matters when the one
        // byte too many is a newline: its line then ends exactly at the limit.
        if (too_long && end >= kMaxMachineFileBytes) {
            error = where + "the machine file is longer than " + std::to_string(kMaxMachineFileBytes) + " bytes";
            return false;
        }
        const bool contradicted = sound_without_realtime(config);
        if (!parse_line(text.substr(start, end - start), where, config, error)) return false;
        if (!sound_without_realtime(config)) contradiction = 0;
        else if (!contradicted) contradiction = line_no;
        start = end + 1;
    }
    // Judged after the last line, so the two keys may come in either order.
    if (contradiction) {
        error = name + ":" + std::to_string(contradiction) + ": Output=sdl needs Clock=realtime";
        return false;
    }
    return true;
}

bool load_machine_file(const std::string& path, MachineConfig& config, std::string& error) {
    std::string text;
    if (!read_bounded(path, kMaxMachineFileBytes, text)) {
        error = path + ": cannot read machine file: " + std::strerror(errno);
        return false;
    }
    return parse_machine_file(text, path, config, error);
}

}  // namespace sim
