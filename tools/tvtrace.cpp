// Reads a port trace of the simulated machine:
//   tvtrace annotate TRACE [--board HEX] [--codec HEX]
//       every access with its register, the bits set and the rule broken
//   tvtrace timeline TRACE OUT.svg [--codec HEX]
//       the play's timeline per half-block as an SVG picture
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/trace_reader.h"

namespace {

const cli::Program kProgram = {
    "tvtrace",
    "usage: tvtrace annotate TRACE [--board HEX] [--codec HEX]\n"
    "       tvtrace timeline TRACE OUT.svg [--codec HEX]\n",
    "Reads a port trace of the simulated machine (the machine file's Trace=).\n"
    "  annotate      every access with its register, the bits set and the rule broken\n"
    "  timeline      the play's timeline per half-block as an SVG picture\n"
    "  --board HEX   the board's base port (default 330)\n"
    "  --codec HEX   the codec's port (default 534)\n"
    "  --help, --version\n"
    "See tvtrace(1).\n",
};

cli::Take port(uint16_t& out) {
    return [&out](const std::string& text) -> std::string {
        if (!tvtrace::parse_port(text.c_str(), out)) return cli::shown(text) + " is not a port of 1 to 4 hex digits";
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
        if (!rules.empty()) std::printf("%lld check %s  ! protocol finding, see the report\n",
                                        static_cast<long long>(rules_time), rules.c_str());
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
int parse(int argc, char** argv, std::string& command, std::vector<std::string>& files, tvtrace::Ports& ports) {
    if (argc < 2) return cli::usage_error(kProgram, "no command named (annotate or timeline)");
    if (argv[1][0] == '-' && argv[1][1] != '\0') {
        const cli::Parsed p = cli::parse(kProgram, 2, argv, 1, {});
        return p.exit >= 0 ? p.exit : cli::usage_error(kProgram, "no command named");
    }
    command = argv[1];
    size_t wanted = 0;
    std::vector<cli::Option> options = {{"--codec", port(ports.codec)}};
    if (command == "annotate") {
        wanted = 1;
        options.push_back({"--board", port(ports.board)});
    } else if (command == "timeline") {
        wanted = 2;
    } else {
        return cli::usage_error(kProgram, cli::shown(command) + " is not a command: annotate or timeline");
    }
    const cli::Parsed p = cli::parse(kProgram, argc, argv, 2, options, cli::Operands::anywhere, command);
    if (p.exit >= 0) return p.exit;
    if (p.operands.size() < wanted)
        return cli::usage_error(kProgram, command + (wanted == 1 ? " needs TRACE" : " needs TRACE and OUT.svg"));
    if (p.operands.size() > wanted)
        return cli::usage_error(kProgram, command + " takes " + std::to_string(wanted) + (wanted == 1 ? " file" : " files") +
                                              ", not also " + cli::shown(p.operands[wanted]));
    files = p.operands;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    std::vector<std::string> positional;
    tvtrace::Ports ports;
    if (const int status = parse(argc, argv, command, positional, ports); status >= 0) return status;
    const bool annotating = command == "annotate";
    std::ifstream in(positional[0]);
    if (!in) {
        std::fprintf(stderr, "tvtrace: cannot read trace \"%s\"\n", positional[0].c_str());
        return 1;
    }
    if (annotating) {
        annotate(in, ports);
        return cli::finish(kProgram, 0);
    }
    std::vector<tvtrace::Event> events;
    std::string line;
    while (std::getline(in, line))
        if (auto e = tvtrace::parse_line(line)) events.push_back(*e);
    const std::string svg = tvtrace::render_svg(tvtrace::timeline(events, ports.codec));
    std::FILE* out = std::fopen(positional[1].c_str(), "w");
    if (!out || std::fwrite(svg.data(), 1, svg.size(), out) != svg.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "tvtrace: cannot write \"%s\"\n", positional[1].c_str());
        return 1;
    }
    return 0;
}
