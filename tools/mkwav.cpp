// mkwav: writes small PCM .WAV files for tests and examples.
//
//   mkwav OUT.wav [--rate R] [--bits 8|16] [--channels N]
//                 [--frames N | --bytes N | --ms N]
//                 [--pattern count|tone|chime|silence] [--tag N]
//
// The header is the plain 44-byte form (a 16-byte format chunk, then the data
// chunk). --tag sets wFormatTag (1 = PCM) to make files a player must refuse.
// Patterns: count (byte i of the data is i mod 256: easy to check by eye),
// tone (a 440 Hz sine), chime (three falling-off notes, the first on the
// left, the last on the right), silence.
//
// examples/tst8s22.wav was made with:
//   mkwav examples/tst8s22.wav --rate 22050 --bits 8 --channels 2 --ms 1500 --pattern chime
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/little_endian.h"
#include "audio/wav_header.h"
#include "tools/command_line.h"

namespace {

struct Options {
    std::string out;
    uint32_t rate = 22050;
    unsigned bits = 8;
    unsigned channels = 1;
    long long frames = -1;
    long long bytes = -1;
    long long ms = -1;
    std::string pattern = "count";
    unsigned tag = 1;
};

constexpr double kPi = 3.14159265358979323846;
constexpr unsigned kMaxChannels = 8;
constexpr unsigned long long kMaxRate = 0xFFFFFFFFULL;
constexpr unsigned long long kMaxTag = 0xFFFF;
// What the 32-bit sizes of the RIFF header can describe after its 36 bytes.
constexpr unsigned long long kMaxDataBytes = 0xFFFFFFFFULL - 36;

const cli::Program kProgram = {
    "mkwav",
    "usage: mkwav OUT.wav [--rate R] [--bits 8|16] [--channels N]\n"
    "             [--frames N | --bytes N | --ms N]\n"
    "             [--pattern count|tone|chime|silence] [--tag N]\n",
    "Writes OUT.wav: the plain 44-byte header, then the data of the pattern.\n"
    "  --rate R       frames per second (default 22050)\n"
    "  --bits 8|16    bits per sample (default 8)\n"
    "  --channels N   1 to 8 (default 1)\n"
    "  --frames N, --bytes N, --ms N\n"
    "                 the length, in one of them (default 1000 ms)\n"
    "  --pattern P    count (byte i is i mod 256), tone (440 Hz), chime, silence\n"
    "                 (default count)\n"
    "  --tag N        the format tag, 1 for PCM (default 1)\n"
    "  --help, --version\n"
    "See mkwav(1).\n",
};

// One sample of a chime: three notes, each sounding from its start and dying away.
double chime(double t, unsigned channel, unsigned channels) {
    static const double notes[3] = {1568.0, 1318.5, 1046.5};  // G6, E6, C6
    const double note_length = 0.5;
    double sum = 0.0;
    for (int n = 0; n < 3; ++n) {
        double start = n * note_length;
        if (t < start) continue;
        double age = t - start;
        double pan = channels < 2 ? 1.0 : (channel == 0 ? 1.0 - 0.4 * n : 0.2 + 0.4 * n);
        sum += pan * std::exp(-4.0 * age) * std::sin(2.0 * kPi * notes[n] * age);
    }
    return 0.45 * sum;
}

// Rises and falls over the first and last 20 ms, so that the sound starts
// and ends without a click.
double edge_fade(double t, double length) {
    const double ramp = 0.02;
    double left = length - t;
    double gain = 1.0;
    if (t < ramp) gain = t / ramp;
    if (left < ramp) gain = std::min(gain, left / ramp);
    return gain < 0.0 ? 0.0 : gain;
}

double sample_value(const Options& options, long long frame, unsigned channel, double length) {
    double t = static_cast<double>(frame) / options.rate;
    if (options.pattern == "tone") return edge_fade(t, length) * 0.5 * std::sin(2.0 * kPi * 440.0 * t);
    if (options.pattern == "chime") return edge_fade(t, length) * chime(t, channel, options.channels);
    return 0.0;
}

void put_sample(std::vector<uint8_t>& data, const Options& options, double value) {
    if (value > 1.0) value = 1.0;
    if (value < -1.0) value = -1.0;
    if (options.bits == 8) {
        data.push_back(static_cast<uint8_t>(std::lround(128.0 + 127.0 * value)));
    } else {
        audio::le::append16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767.0 * value))));
    }
}

long long data_bytes(const Options& options) {
    const long long frame_bytes = static_cast<long long>(options.channels * (options.bits / 8));
    if (options.bytes >= 0) return options.bytes;
    if (options.frames >= 0) return options.frames * frame_bytes;
    const long long ms = options.ms >= 0 ? options.ms : 1000;
    // rate * ms / 1000 in two parts, so that no product passes 64 bits.
    const long long rate = options.rate;
    return (rate * (ms / 1000) + rate * (ms % 1000) / 1000) * frame_bytes;
}

std::vector<uint8_t> make_data(const Options& options) {
    const long long length = data_bytes(options);
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(length) + 2);
    if (options.pattern == "count") {
        for (long long i = 0; i < length; ++i) data.push_back(static_cast<uint8_t>(i & 0xFF));
        return data;
    }
    const long long frame_bytes = static_cast<long long>(options.channels * (options.bits / 8));
    const double seconds = static_cast<double>(length / frame_bytes) / options.rate;
    for (long long frame = 0; static_cast<long long>(data.size()) < length; ++frame)
        for (unsigned ch = 0; ch < options.channels; ++ch)
            put_sample(data, options, sample_value(options, frame, ch, seconds));
    data.resize(static_cast<size_t>(length));  // --bytes may cut a frame
    return data;
}

std::vector<uint8_t> make_header(const Options& options, uint32_t length) {
    audio::WavHeader h;
    h.format_tag = static_cast<uint16_t>(options.tag);
    h.channels = static_cast<uint16_t>(options.channels);
    h.rate = options.rate;
    h.bits = static_cast<uint16_t>(options.bits);
    h.data_bytes = length;
    const auto bytes = audio::encode_wav_header(h);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A number option's take: a whole number from low to high into out.
template <typename T>
cli::Take number(T& out, unsigned long long low, unsigned long long high, const char* what) {
    return [&out, low, high, what](const std::string& v) -> std::string {
        unsigned long long n = 0;
        if (!cli::whole_number(v, 0, low, high, n)) return cli::shown(v) + " is not " + what;
        out = static_cast<T>(n);
        return {};
    };
}

std::string take_bits(Options& o, const std::string& v) {
    if (v != "8" && v != "16") return cli::shown(v) + " is not 8 or 16";
    o.bits = v == "8" ? 8 : 16;
    return {};
}

std::string take_pattern(Options& o, const std::string& v) {
    if (v != "count" && v != "tone" && v != "chime" && v != "silence")
        return cli::shown(v) + " is not count, tone, chime or silence";
    o.pattern = v;
    return {};
}

// The name says what the file is, as the synopsis asks: a mistyped option
// or a stray word is not taken for a file to write.
bool ends_in_wav(const std::string& name) {
    constexpr char kExtension[] = ".wav";
    constexpr size_t kLength = sizeof kExtension - 1;
    if (name.size() <= kLength) return false;
    for (size_t i = 0; i < kLength; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - kLength + i])) != kExtension[i]) return false;
    return true;
}

// The options into o: -1 to go on, else the status to end with.
int parse(int argc, char** argv, Options& o) {
    const cli::Option table[] = {
        {"--rate", number(o.rate, 1, kMaxRate, "a rate of 1 to 4294967295 Hz")},
        {"--bits", [&o](const std::string& v) { return take_bits(o, v); }},
        {"--channels", number(o.channels, 1, kMaxChannels, "1 to 8 channels")},
        {"--frames", number(o.frames, 0, kMaxDataBytes, "a number of frames up to 4294967259"), true, false, "length"},
        {"--bytes", number(o.bytes, 0, kMaxDataBytes, "a number of bytes up to 4294967259"), true, false, "length"},
        {"--ms", number(o.ms, 0, kMaxDataBytes, "a number of milliseconds up to 4294967259"), true, false, "length"},
        {"--pattern", [&o](const std::string& v) { return take_pattern(o, v); }},
        {"--tag", number(o.tag, 0, kMaxTag, "a format tag of 0 to 65535")},
    };
    const cli::Parsed parsed = cli::parse(kProgram, argc, argv, 1, table);
    if (parsed.exit >= 0) return parsed.exit;
    if (parsed.operands.empty()) return cli::usage_error(kProgram, "no output file named");
    if (parsed.operands.size() > 1)
        return cli::usage_error(kProgram, "one output file, not also " + cli::shown(parsed.operands[1]));
    o.out = parsed.operands[0];
    if (!ends_in_wav(o.out))
        return cli::usage_error(kProgram, cli::shown(o.out) + ": the output's name does not end in .wav");
    if (const long long bytes = data_bytes(o); bytes > static_cast<long long>(kMaxDataBytes))
        return cli::usage_error(kProgram, "the data would take " + std::to_string(bytes) +
                                              " bytes; a .WAV file holds at most " + std::to_string(kMaxDataBytes));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const int status = parse(argc, argv, options); status >= 0) return status;
    std::vector<uint8_t> data = make_data(options);
    std::vector<uint8_t> header = make_header(options, static_cast<uint32_t>(data.size()));
    FILE* out = std::fopen(options.out.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "mkwav: cannot create \"%s\": %s\n", options.out.c_str(), std::strerror(errno));
        return 1;
    }
    bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size() &&
              std::fwrite(data.data(), 1, data.size(), out) == data.size();
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) {
        std::fprintf(stderr, "mkwav: cannot write \"%s\"\n", options.out.c_str());
        return 1;
    }
    return 0;
}
