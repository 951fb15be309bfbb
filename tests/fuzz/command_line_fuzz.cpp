// libFuzzer harness for the command line that every program reads
// (tools/command_line.h): arguments made of the input go through the reader
// with a table of options like the programs' (values, a flag, a repeatable
// option, a group that excludes itself). A refusal is one printable line
// that names an argument as given; an answer to --help or --version was
// asked; otherwise every operand is an argument, in order, and every value
// an option took is an argument or the part of one after "=".
//
// Input: byte 0 chooses where the options end (odd: at the first operand);
// the rest is the arguments, separated by NUL bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"
#include "tools/command_line.h"

namespace {

// A value that an option's take refuses, so that refusals of values are seen.
constexpr std::string_view kRefused = "bad";

bool Printable(const std::string& line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Whether text is an argument, or its part after the first "=".
bool FromArguments(const std::string& text, const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == text) return true;
        const size_t eq = a.find('=');
        if (eq != std::string::npos && a.substr(eq + 1) == text) return true;
    }
    return false;
}

// Whether the refusal names an argument: the whole of one, or the part of
// one before its "=", as shown.
bool NamesAnArgument(const std::string& error, const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        const std::string name = cli::shown(a.substr(0, a.find('=')));
        if (error.find(name) != std::string::npos || error.find(cli::shown(a)) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto operands = data[0] & 1 ? cli::Operands::end_options : cli::Operands::anywhere;
    std::vector<std::string> args{"prog"};
    std::string current;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());

    std::vector<std::string> taken;
    const cli::Take take = [&taken](const std::string& v) -> std::string {
        taken.push_back(v);
        return v == kRefused ? "bad is refused" : "";
    };
    const cli::Option table[] = {
        {"--rate", take},
        {"--flag", take, false},
        {"--env", take, true, true},
        {"--frames", take, true, false, "length"},
        {"--ms", take, true, false, "length"},
    };
    const int argc = static_cast<int>(argv.size());
    const cli::detail::Reading r = cli::detail::read(argc, argv.data(), 1, table, operands, {});
    const std::vector<std::string> given(args.begin() + 1, args.end());

    if (!r.error.empty()) {
        FUZZ_CHECK(Printable(r.error), "a refusal is one printable line: " + r.error);
        FUZZ_CHECK(NamesAnArgument(r.error, given), "a refusal names an argument: " + r.error);
        return 0;
    }
    if (!r.asked.empty()) {
        FUZZ_CHECK(std::find(given.begin(), given.end(), r.asked) != given.end(), "answered unasked: " + r.asked);
        return 0;
    }
    size_t at = 0;
    for (const std::string& o : r.operands) {
        while (at < given.size() && given[at] != o) ++at;
        FUZZ_CHECK(at < given.size(), "an operand that is no argument, or out of order: " + o);
        ++at;
    }
    for (const std::string& v : taken) {
        FUZZ_CHECK(v.empty() || FromArguments(v, given), "a value from nowhere: " + v);
        FUZZ_CHECK(v != kRefused, "a refused value was let through");
    }
    return 0;
}
