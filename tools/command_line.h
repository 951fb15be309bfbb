// The command line as every program of ours reads it: --help and --version
// print to standard output and end with status 0; a usage error is one line
// on standard error that names the option or value at fault, then the hint
// to --help, and status 2.
//
// A program lists its options in a table; each row's take() checks a value
// and stores it, and says what is wrong with it otherwise. An option is
// given once unless it is repeatable, and options of one group exclude each
// other. "--name value" and "--name=value" are the same; "--" ends the
// options, and "-" alone is an operand.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef TVPLAY_VERSION
#error "TVPLAY_VERSION comes from the build (the tvcli target)"
#endif

namespace cli {

constexpr int kUsageError = 2;
// What the program printed on standard output was lost (EX_IOERR of sysexits.h).
constexpr int kOutputLost = 74;
constexpr char kPackage[] = "tvplay";
constexpr char kVersion[] = TVPLAY_VERSION;

struct Program {
    const char* name;
    const char* usage;  // the synopsis, "usage: NAME ...\n", for --help
    const char* help;   // what --help prints after it: the options, one a line
};

// Checks a value and stores it: empty when it is taken, else what is wrong
// with it ("12 is not 8 or 16"), which the usage error puts after "--name: ".
using Take = std::function<std::string(const std::string& value)>;

struct Option {
    std::string_view name;  // with its dashes: "--rate"
    Take take;              // a flag's take gets ""
    bool takes_value = true;
    bool repeatable = false;
    std::string_view group = {};  // options of one group exclude each other
};

// Whether options may stand after operands, or end at the first one (whose
// own arguments follow it, as a program's after tvdos's PROGRAM.COM).
enum class Operands { anywhere, end_options };

struct Parsed {
    int exit = -1;                      // -1: run; else the status to end with
    std::vector<std::string> operands;  // the arguments that are no options
};

// A value as a usage error shows it: on one line, and visible when empty.
inline std::string shown(std::string_view value) {
    if (value.empty()) return "\"\"";
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        out += escape;
    }
    return out;
}

// Flushes standard output: status, or kOutputLost with one line when what
// was printed did not all reach it.
inline int finish(const Program& program, int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    const int reason = errno;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", program.name,
                 reason ? std::strerror(reason) : "write error");
    return kOutputLost;
}

// Prints one line naming the fault, and the hint; returns kUsageError.
inline int usage_error(const Program& program, const std::string& what) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.name, what.c_str(), program.name);
    return kUsageError;
}

// For --help and --version: their status, or -1 for any other argument.
inline int help_or_version(const Program& program, std::string_view arg) {
    if (arg == "--help") {
        std::fputs(program.usage, stdout);
        std::fputs(program.help, stdout);
        return finish(program, 0);
    }
    if (arg == "--version") {
        if (program.name == std::string_view(kPackage)) std::printf("%s %s\n", kPackage, kVersion);
        else std::printf("%s (%s) %s\n", program.name, kPackage, kVersion);
        return finish(program, 0);
    }
    return -1;
}

// A whole number in base (0: with C's 0x and 0 prefixes), from low to high.
inline bool whole_number(const std::string& text, int base, unsigned long long low, unsigned long long high,
                         unsigned long long& out) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno == ERANGE || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// A real number above 0, as strtod writes it, and finite.
inline bool positive_real(const std::string& text, double& out) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno == ERANGE || *end != '\0' || !(v > 0.0) || v > 1e300) return false;
    out = v;
    return true;
}

namespace detail {

inline const Option* find(std::span<const Option> options, std::string_view name) {
    for (const Option& o : options)
        if (o.name == name) return &o;
    return nullptr;
}

// Empty when the option may be given now, else why not.
inline std::string conflict(const Option& option, const std::vector<const Option*>& seen) {
    for (const Option* earlier : seen) {
        if (earlier == &option && !option.repeatable) return std::string(option.name) + ": given twice";
        if (earlier != &option && !option.group.empty() && earlier->group == option.group)
            return std::string(option.name) + " cannot be given with " + std::string(earlier->name);
    }
    return {};
}

// What the arguments ask, before anything is printed.
struct Reading {
    std::vector<std::string> operands;
    std::string asked;  // "--help" or "--version"
    std::string error;  // a usage error's line, after "NAME: "
};

inline Reading read(int argc, char** argv, int first, std::span<const Option> options, Operands operands,
                    std::string_view command) {
    Reading r;
    const auto refuse = [&r](std::string why) {
        r.error = std::move(why);
        return r;
    };
    std::vector<const Option*> seen;
    bool options_end = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            r.operands.push_back(arg);
            if (operands == Operands::end_options) options_end = true;
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "--help" || arg == "--version") return {{}, arg, {}};
        const size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const Option* option = arg.rfind("--", 0) == 0 ? find(options, name) : nullptr;
        if (!option)
            return refuse(command.empty() ? "unknown option " + shown(name)
                                          : std::string(command) + " has no option " + shown(name));
        if (std::string why = conflict(*option, seen); !why.empty()) return refuse(why);
        seen.push_back(option);
        std::string value;
        if (eq != std::string::npos) {
            if (!option->takes_value) return refuse(name + " takes no value");
            value = arg.substr(eq + 1);
        } else if (option->takes_value) {
            if (i + 1 >= argc) return refuse(name + " needs a value");
            value = argv[++i];
        }
        if (std::string why = option->take(value); !why.empty()) return refuse(name + ": " + why);
    }
    return r;
}

}  // namespace detail

// Reads argv[first..argc), answers --help and --version, and prints a usage
// error. command names the subcommand whose options these are, for the line
// that refuses any other.
inline Parsed parse(const Program& program, int argc, char** argv, int first, std::span<const Option> options,
                    Operands operands = Operands::anywhere, std::string_view command = {}) {
    detail::Reading r = detail::read(argc, argv, first, options, operands, command);
    if (!r.asked.empty()) return {help_or_version(program, r.asked), {}};
    if (!r.error.empty()) return {usage_error(program, r.error), {}};
    return {-1, std::move(r.operands)};
}

}  // namespace cli
