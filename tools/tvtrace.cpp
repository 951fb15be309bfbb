// Reads a port trace of the simulated machine:
//   tvtrace annotate TRACE [--board HEX] [--codec HEX]
//       every access with its register, the bits set and the rule broken
//   tvtrace timeline TRACE OUT.svg [--codec HEX] [--rows N]
//       the play's timeline per half-block as an SVG picture
// The ports are found in the trace; the options only override them.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/trace_reader.h"

namespace {

const cli::Program kProgram = {
    "tvtrace",
    "usage: tvtrace annotate TRACE [--board HEX] [--codec HEX]\n"
    "       tvtrace timeline TRACE OUT.svg [--codec HEX] [--rows N]\n",
    "Reads a port trace of the simulated machine (the machine file's Trace=).\n"
    "  annotate      every access with its register, the bits set and the rule broken\n"
    "  timeline      the play's timeline per half-block as an SVG picture\n"
    "  --board HEX   the board's base port (default: found in the trace, else 330)\n"
    "  --codec HEX   the codec's port (default: found in the trace, else 534)\n"
    "  --rows N      halves drawn one row each before the picture folds (default 250)\n"
    "  --help, --version\n"
    "See tvtrace(1).\n",
};

constexpr int kNotATrace = 2;
constexpr size_t kMostRows = 1000000;

struct Request {
    std::string command;
    std::vector<std::string> files;
    std::optional<uint16_t> board, codec;  // given
    size_t rows = tvtrace::kDefaultRowLimit;
};

cli::Take port(std::optional<uint16_t>& out) {
    return [&out](const std::string& text) -> std::string {
        uint16_t p;
        if (!tvtrace::parse_port(text.c_str(), p)) return cli::shown(text) + " is not a port of 1 to 4 hex digits";
        out = p;
        return {};
    };
}

cli::Take count(size_t& out) {
    return [&out](const std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end || errno || n > kMostRows)
            return cli::shown(text) + " is not a number of rows from 0 to " + std::to_string(kMostRows);
        out = static_cast<size_t>(n);
        return {};
    };
}

// Prints each line with its annotation. A finding goes onto the access that
// caused it: the line before it at the same time (a write, a store), or the
// one after it (a read, whose line follows once its value is known); else it
// stands on its own line.
void annotate(std::ifstream& in, const tvtrace::Ports& ports) {
    tvtrace::Annotator annotator(ports);
    std::string line, pending, rules;
    int64_t pending_time = -1, rules_time = -1;
    const auto flush = [&] {
        if (!pending.empty()) std::printf("%s\n", pending.c_str());
        pending.clear();
    };
    const auto flush_rules = [&] {
        if (!rules.empty())
            std::printf("%lld check %s  ! protocol finding, see the report\n", static_cast<long long>(rules_time),
                        rules.c_str());
        rules.clear();
    };
    while (std::getline(in, line)) {
        const auto e = tvtrace::parse_line(line);
        if (!e) {
            flush();
            flush_rules();
            std::printf("%s  ?\n", line.c_str());
            continue;
        }
        if (e->kind == tvtrace::Kind::check) {
            if (!pending.empty() && pending_time == e->time && rules.empty()) {
                pending += std::string("  ! ") + tvtrace::rule_of(*e);
            } else {
                flush();
                if (!rules.empty() && rules_time != e->time) flush_rules();
                rules += rules.empty() ? std::string(tvtrace::rule_of(*e)) : std::string(" ") + tvtrace::rule_of(*e);
                rules_time = e->time;
            }
            continue;
        }
        flush();
        const std::string note = annotator.annotate(*e);
        pending = note.empty() ? line : line + "  " + note;
        pending_time = e->time;
        if (!rules.empty() && rules_time == e->time) {
            pending += "  ! " + rules;
            rules.clear();
        }
        flush_rules();
    }
    flush();
    flush_rules();
}

// The command, its files and ports: -1 to go on, else the status to end with.
int parse(int argc, char** argv, Request& r) {
    if (argc < 2) return cli::usage_error(kProgram, "no command named (annotate or timeline)");
    if (argv[1][0] == '-' && argv[1][1] != '\0') {
        const cli::Parsed p = cli::parse(kProgram, 2, argv, 1, {});
        return p.exit >= 0 ? p.exit : cli::usage_error(kProgram, "no command named");
    }
    const std::string& command = r.command = argv[1];
    size_t wanted = 0;
    std::vector<cli::Option> options = {{"--codec", port(r.codec)}};
    if (command == "annotate") {
        wanted = 1;
        options.push_back({"--board", port(r.board)});
    } else if (command == "timeline") {
        wanted = 2;
        options.push_back({"--rows", count(r.rows)});
    } else {
        return cli::usage_error(kProgram, cli::shown(command) + " is not a command: annotate or timeline");
    }
    const cli::Parsed p = cli::parse(kProgram, argc, argv, 2, options, cli::Operands::anywhere, command);
    if (p.exit >= 0) return p.exit;
    if (p.operands.size() < wanted)
        return cli::usage_error(kProgram, command + (wanted == 1 ? " needs TRACE" : " needs TRACE and OUT.svg"));
    if (p.operands.size() > wanted)
        return cli::usage_error(kProgram, command + " takes " + std::to_string(wanted) +
                                              (wanted == 1 ? " file" : " files") + ", not also " +
                                              cli::shown(p.operands[wanted]));
    r.files = p.operands;
    return -1;
}

// The trace's events and the ports its accesses point to; the status to end
// with when the file is no trace or cannot be read. An empty file is the
// trace of a run that made no access.
std::optional<int> read_trace(const Request& r, std::vector<tvtrace::Event>& events, tvtrace::FoundPorts& found) {
    const char* path = r.files[0].c_str();
    std::ifstream in(path, std::ios::binary);
    tvtrace::PortSurvey survey;
    std::string line;
    while (in && std::getline(in, line)) {
        const auto e = tvtrace::parse_line(line);
        if (!e && events.empty()) {
            std::fprintf(stderr, "tvtrace: \"%s\" is not a trace: its first line is not one that the machine writes\n",
                         path);
            return kNotATrace;
        }
        if (!e) continue;
        survey.add(*e);
        events.push_back(*e);
    }
    if (!in.is_open() || in.bad()) {
        std::fprintf(stderr, "tvtrace: cannot read trace \"%s\"\n", path);
        return 1;
    }
    found = survey.infer(r.board, r.codec);
    return std::nullopt;
}

std::string account(const tvtrace::FoundPorts& f) {
    static const char* const from[] = {"as given", "found in the trace", "the default, none found in the trace"};
    char text[96];
    std::snprintf(text, sizeof text, "codec at %03x, %s", f.ports.codec, from[static_cast<int>(f.codec)]);
    return text;
}

int draw(const Request& r, const std::vector<tvtrace::Event>& events, const tvtrace::FoundPorts& found) {
    const std::string svg =
        tvtrace::render_svg(tvtrace::timeline(events, found.ports.codec), tvtrace::Drawing{r.rows, account(found)});
    std::FILE* out = std::fopen(r.files[1].c_str(), "w");
    if (!out || std::fwrite(svg.data(), 1, svg.size(), out) != svg.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "tvtrace: cannot write \"%s\"\n", r.files[1].c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Request request;
    if (const int status = parse(argc, argv, request); status >= 0) return status;
    std::vector<tvtrace::Event> events;
    tvtrace::FoundPorts found;
    if (const auto status = read_trace(request, events, found)) return *status;
    if (request.command == "timeline") return draw(request, events, found);
    std::ifstream in(request.files[0], std::ios::binary);
    annotate(in, found.ports);
    return cli::finish(kProgram, 0);
}
