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

#include "tools/trace_reader.h"

namespace {

int usage() {
    std::fputs("usage: tvtrace annotate TRACE [--board HEX] [--codec HEX]\n"
               "       tvtrace timeline TRACE OUT.svg [--codec HEX]\n",
               stderr);
    return 2;
}

bool port_option(const char* text, uint16_t& out) {
    uint32_t v;
    if (!tvtrace::detail::hex_field(text, 4, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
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
                pending += "  ! " + e->rule;
            } else {
                flush();
                if (!rules.empty() && rules_time != e->time) flush_rules();
                rules += rules.empty() ? e->rule : " " + e->rule;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string command = argv[1];
    tvtrace::Ports ports;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--board") && i + 1 < argc) {
            if (!port_option(argv[++i], ports.board)) return usage();
        } else if (!std::strcmp(argv[i], "--codec") && i + 1 < argc) {
            if (!port_option(argv[++i], ports.codec)) return usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    const bool annotating = command == "annotate" && positional.size() == 1;
    if (!annotating && (command != "timeline" || positional.size() != 2)) return usage();
    std::ifstream in(positional[0]);
    if (!in) {
        std::fprintf(stderr, "tvtrace: cannot read trace \"%s\"\n", positional[0].c_str());
        return 1;
    }
    if (annotating) {
        annotate(in, ports);
        return 0;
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
