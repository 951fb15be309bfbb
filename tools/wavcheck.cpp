// wavcheck: makes test sounds and checks recordings of them.
//
//   wavcheck make-count OUT.wav --frames N [--rate R]
//       16-bit stereo; frame i holds i (low 16 bits) on the left and its
//       complement on the right, so that any frame lost, inserted or altered
//       shows, and silence is never mistaken for the pattern.
//   wavcheck make-tone OUT.wav --rate R --bits 8|16 --freq F --seconds S
//       a mono sine at F Hz when played at the exact rate R, which may be
//       fractional (5512.5); the header names R rounded down, as a rate table
//       does.
//   wavcheck count REC.wav --frames N
//       finds the pattern's first frame in a 16-bit stereo recording and
//       checks N frames, one by one: none lost, none inserted, all exact.
//   wavcheck tone REC.wav --freq F --seconds S [--pitch-tolerance P] [--length-tolerance L]
//       measures the tone in a 16-bit recording: its pitch from zero
//       crossings and its length from its envelope, each within a relative
//       tolerance (0.005 and 0.02 unless told).
//
// The recording may have any chunk layout, an extensible format header and
// data sizes left unfinished by a recorder that was stopped: the data chunk
// then runs to the end of the file. Exit status 0 when the check passes,
// 1 when it fails, 2 on a usage or file fault.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/little_endian.h"
#include "audio/wav_header.h"
#include "tools/command_line.h"

namespace {

constexpr int kPass = 0, kFail = 1, kFault = 2;
constexpr double kPi = 3.14159265358979323846;

struct Recording {
    uint32_t rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / static_cast<size_t>(channels) : 0; }
    int16_t at(size_t frame, int channel) const { return samples[frame * static_cast<size_t>(channels) + channel]; }
};

int fault(const std::string& text) {
    std::fprintf(stderr, "wavcheck: %s\n", text.c_str());
    return kFault;
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buffer[1 << 16];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

bool format_is_pcm16(const audio::WavLayout& l) {
    return l.format_tag == audio::kWavFormatPcm && l.bits == 16 && l.channels >= 1;
}

// The chunks in order; the data chunk may claim more than the file holds.
bool load_wav(const std::string& path, Recording& rec, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes)) return error = "cannot read \"" + path + "\"", false;
    audio::WavLayout l;
    switch (audio::walk_wav(bytes.data(), bytes.size(), l)) {
        case audio::WavWalk::ok: break;
        case audio::WavWalk::not_wave: return error = "\"" + path + "\" is not a .WAV file", false;
        case audio::WavWalk::format_too_short: return error = "\"" + path + "\": format chunk too short", false;
        case audio::WavWalk::no_data:
            if (l.have_format && !format_is_pcm16(l)) return error = "\"" + path + "\": not 16-bit PCM", false;
            return error = "\"" + path + "\" has no data", false;
    }
    if (!l.have_format) return error = "\"" + path + "\": data before format", false;
    if (!format_is_pcm16(l)) return error = "\"" + path + "\": not 16-bit PCM", false;
    rec.channels = l.channels;
    rec.rate = l.rate;
    const size_t left = bytes.size() - static_cast<size_t>(l.data_offset);
    const size_t size = l.data_size == 0 || l.data_size > left ? left : l.data_size;
    const size_t count = size / 2;
    rec.samples.resize(count);
    for (size_t i = 0; i < count; ++i)
        rec.samples[i] = static_cast<int16_t>(audio::le::get16(bytes, static_cast<size_t>(l.data_offset) + 2 * i));
    return true;
}

// ---- making -------------------------------------------------------------------

bool write_wav(const std::string& path, uint32_t rate, int channels, int bits, const std::vector<uint8_t>& data) {
    audio::WavHeader h;
    h.channels = static_cast<uint16_t>(channels);
    h.rate = rate;
    h.bits = static_cast<uint16_t>(bits);
    h.data_bytes = static_cast<uint32_t>(data.size());
    const auto header = audio::encode_wav_header(h);
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    return std::fclose(f) == 0 && ok;
}

int16_t count_left(uint64_t i) { return static_cast<int16_t>(static_cast<uint16_t>(i)); }
int16_t count_right(uint64_t i) { return static_cast<int16_t>(static_cast<uint16_t>(~i)); }

int make_count(const std::string& out, long frames, long rate) {
    std::vector<uint8_t> data;
    data.reserve(static_cast<size_t>(frames) * 4);
    for (long i = 0; i < frames; ++i) {
        audio::le::append16(data, static_cast<uint16_t>(count_left(static_cast<uint64_t>(i))));
        audio::le::append16(data, static_cast<uint16_t>(count_right(static_cast<uint64_t>(i))));
    }
    if (!write_wav(out, static_cast<uint32_t>(rate), 2, 16, data)) return fault("cannot write \"" + out + "\"");
    return kPass;
}

int make_tone(const std::string& out, double rate, int bits, double freq, double seconds) {
    const long frames = std::lround(seconds * rate);
    std::vector<uint8_t> data;
    for (long i = 0; i < frames; ++i) {
        const double v = 0.5 * std::sin(2.0 * kPi * freq * static_cast<double>(i) / rate);
        if (bits == 8) data.push_back(static_cast<uint8_t>(std::lround(128.0 + 127.0 * v)));
        else audio::le::append16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767.0 * v))));
    }
    if (!write_wav(out, static_cast<uint32_t>(rate), 1, bits, data)) return fault("cannot write \"" + out + "\"");
    return kPass;
}

// ---- checking -----------------------------------------------------------------

std::optional<size_t> find_count_start(const Recording& rec) {
    for (size_t f = 0; f + 2 < rec.frames(); ++f) {
        bool match = true;
        for (size_t k = 0; k < 3 && match; ++k)
            match = rec.at(f + k, 0) == count_left(k) && rec.at(f + k, 1) == count_right(k);
        if (match) return f;
    }
    return std::nullopt;
}

// What a wrong frame says about the fault, as far as one frame can.
std::string describe(const Recording& rec, size_t frame, uint64_t expected) {
    const int16_t l = rec.at(frame, 0), r = rec.at(frame, 1);
    char text[160];
    if (l == 0 && r == 0) {
        size_t n = 0;
        while (frame + n < rec.frames() && rec.at(frame + n, 0) == 0 && rec.at(frame + n, 1) == 0) ++n;
        std::snprintf(text, sizeof text, "%zu frames of silence inserted", n);
    } else if (static_cast<uint16_t>(r) == static_cast<uint16_t>(~l)) {
        const auto delta = static_cast<int16_t>(static_cast<uint16_t>(l) - static_cast<uint16_t>(expected));
        if (delta > 0) std::snprintf(text, sizeof text, "%d frames lost", delta);
        else std::snprintf(text, sizeof text, "%d earlier frames repeated", -delta);
    } else {
        std::snprintf(text, sizeof text, "not a pattern frame (%d, %d): samples altered", l, r);
    }
    return text;
}

int check_count(const Recording& rec, long frames) {
    if (rec.channels != 2) return fault("the count check needs a stereo recording");
    const auto start = find_count_start(rec);
    if (!start) {
        std::printf("FAIL count: the pattern's first frames are nowhere in the recording\n");
        return kFail;
    }
    for (uint64_t i = 0; i < static_cast<uint64_t>(frames); ++i) {
        const size_t f = *start + i;
        if (f >= rec.frames()) {
            std::printf("FAIL count: the recording ends %llu frames into the pattern of %ld\n",
                        static_cast<unsigned long long>(i), frames);
            return kFail;
        }
        if (rec.at(f, 0) != count_left(i) || rec.at(f, 1) != count_right(i)) {
            std::printf("FAIL count: pattern frame %llu (recording frame %zu): %s\n",
                        static_cast<unsigned long long>(i), f, describe(rec, f, i).c_str());
            return kFail;
        }
    }
    std::printf("count: %ld frames exact, from recording frame %zu (%.3f s)\n", frames, *start,
                static_cast<double>(*start) / rec.rate);
    return kPass;
}

struct ToneMeasure {
    size_t first = 0, last = 0;  // frames of the envelope
    double frequency = 0.0;
    long crossings = 0;
};

// Rising zero crossings, each placed between its two samples; a crossing
// counts only after the wave has been well below zero since the last one.
bool measure_tone(const Recording& rec, ToneMeasure& m) {
    int peak = 0;
    for (size_t f = 0; f < rec.frames(); ++f) peak = std::max(peak, std::abs(static_cast<int>(rec.at(f, 0))));
    if (peak < 256) return false;
    const int threshold = peak / 10;
    bool found = false;
    for (size_t f = 0; f < rec.frames(); ++f) {
        if (std::abs(static_cast<int>(rec.at(f, 0))) < threshold) continue;
        if (!found) m.first = f;
        m.last = f;
        found = true;
    }
    bool armed = false;
    double t_first = 0.0, t_last = 0.0;
    for (size_t f = m.first + 1; f <= m.last; ++f) {
        const double a = rec.at(f - 1, 0), b = rec.at(f, 0);
        if (a < -threshold) armed = true;
        if (!armed || !(a < 0.0 && b >= 0.0)) continue;
        const double t = static_cast<double>(f - 1) + (-a) / (b - a);
        if (m.crossings == 0) t_first = t;
        t_last = t;
        ++m.crossings;
        armed = false;
    }
    if (m.crossings < 2) return false;
    m.frequency = static_cast<double>(m.crossings - 1) * rec.rate / (t_last - t_first);
    return true;
}

int check_tone(const Recording& rec, double freq, double seconds, double pitch_tol, double length_tol) {
    for (size_t f = 0; f < rec.frames() && rec.channels >= 2; ++f) {
        if (rec.at(f, 0) != rec.at(f, 1)) {
            std::printf("FAIL tone: the channels differ at recording frame %zu\n", f);
            return kFail;
        }
    }
    ToneMeasure m;
    if (!measure_tone(rec, m)) {
        std::printf("FAIL tone: no tone in the recording\n");
        return kFail;
    }
    const double length = static_cast<double>(m.last - m.first + 1) / rec.rate;
    const double pitch_error = m.frequency / freq - 1.0;
    const double length_error = length / seconds - 1.0;
    const bool ok = std::abs(pitch_error) <= pitch_tol && std::abs(length_error) <= length_tol;
    std::printf("%stone: %.4f Hz (expected %.4f, %+.1f ppm), %.4f s (expected %.4f, %+.3f%%)\n", ok ? "" : "FAIL ",
                m.frequency, freq, pitch_error * 1e6, length, seconds, length_error * 100.0);
    return ok ? kPass : kFail;
}

// ---- the command line ---------------------------------------------------------

const cli::Program kProgram = {
    "wavcheck",
    "usage: wavcheck make-count OUT.wav --frames N [--rate R]\n"
    "       wavcheck make-tone OUT.wav [--rate R] --bits 8|16 --freq F --seconds S\n"
    "       wavcheck count REC.wav --frames N\n"
    "       wavcheck tone REC.wav --freq F --seconds S [--pitch-tolerance P] [--length-tolerance L]\n",
    "Makes test sounds and checks recordings of them.\n"
    "  make-count  16-bit stereo: frame i holds i on the left, its complement on the right\n"
    "  make-tone   a mono sine at F Hz when played at exactly R Hz (default 48000)\n"
    "  count       checks N frames of the count pattern in a recording: none lost,\n"
    "              none inserted, all exact\n"
    "  tone        checks the tone's pitch and length within the tolerances\n"
    "              (default 0.005 and 0.02)\n"
    "  --help, --version\n"
    "Exit status: 0 the check passes or the file was written, 1 the check fails,\n"
    "2 a usage or file fault. See wavcheck(1).\n",
};

// A .WAV file's data takes at most this many bytes after its 44-byte header.
constexpr double kMaxDataBytes = 4294967295.0 - 36.0;

struct Values {
    double frames = 0, rate = 48000, bits = 0, freq = 0, seconds = 0, pitch_tol = 0.005, length_tol = 0.02;
};

cli::Take real(double& out) {
    return [&out](const std::string& v) -> std::string {
        if (!cli::positive_real(v, out)) return cli::shown(v) + " is not a number above 0";
        return {};
    };
}

cli::Take whole(double& out) {
    return [&out](const std::string& v) -> std::string {
        unsigned long long n = 0;
        if (!cli::whole_number(v, 10, 1, 0xFFFFFFFFULL, n)) return cli::shown(v) + " is not a whole number from 1";
        out = static_cast<double>(n);
        return {};
    };
}

cli::Take bits(double& out) {
    return [&out](const std::string& v) -> std::string {
        if (v != "8" && v != "16") return cli::shown(v) + " is not 8 or 16";
        out = v == "8" ? 8 : 16;
        return {};
    };
}

// A value that must be given stays 0 until it is: every one is above 0.
struct Required {
    const char* option;
    const double* value;
};

struct Command {
    const char* name;
    std::vector<cli::Option> options;
    std::vector<Required> required;
};

std::vector<Command> commands(Values& v) {
    return {
        {"make-count", {{"--frames", whole(v.frames)}, {"--rate", whole(v.rate)}}, {{"--frames", &v.frames}}},
        {"make-tone",
         {{"--rate", real(v.rate)}, {"--bits", bits(v.bits)}, {"--freq", real(v.freq)}, {"--seconds", real(v.seconds)}},
         {{"--bits", &v.bits}, {"--freq", &v.freq}, {"--seconds", &v.seconds}}},
        {"count", {{"--frames", whole(v.frames)}}, {{"--frames", &v.frames}}},
        {"tone",
         {{"--freq", real(v.freq)},
          {"--seconds", real(v.seconds)},
          {"--pitch-tolerance", real(v.pitch_tol)},
          {"--length-tolerance", real(v.length_tol)}},
         {{"--freq", &v.freq}, {"--seconds", &v.seconds}}},
    };
}

// What the sound made would take, when it would not fit a .WAV file.
std::string too_long(const std::string& command, const Values& v) {
    const double bytes = command == "make-count"  ? v.frames * 4.0
                         : command == "make-tone" ? std::round(v.seconds * v.rate) * (v.bits / 8.0)
                                                  : 0.0;
    if (bytes <= kMaxDataBytes) return {};
    char text[160];
    std::snprintf(text, sizeof text, "the sound would take %.0f bytes; a .WAV file holds at most %.0f", bytes,
                  kMaxDataBytes);
    return text;
}

int run(const std::string& mode, const std::string& path, const Values& v) {
    if (mode == "make-count") return make_count(path, std::lround(v.frames), std::lround(v.rate));
    if (mode == "make-tone") return make_tone(path, v.rate, static_cast<int>(v.bits), v.freq, v.seconds);
    Recording rec;
    std::string error;
    if (!load_wav(path, rec, error)) return fault(error);
    if (mode == "count") return check_count(rec, std::lround(v.frames));
    return check_tone(rec, v.freq, v.seconds, v.pitch_tol, v.length_tol);
}

// The command, its file and options: -1 to go on, else the status to end with.
int parse(int argc, char** argv, Values& v, std::string& mode, std::string& path) {
    if (argc < 2) return cli::usage_error(kProgram, "no command named (make-count, make-tone, count or tone)");
    if (argv[1][0] == '-' && argv[1][1] != '\0') {
        const cli::Parsed p = cli::parse(kProgram, 2, argv, 1, {});
        return p.exit >= 0 ? p.exit : cli::usage_error(kProgram, "no command named");
    }
    mode = argv[1];
    const std::vector<Command> table = commands(v);
    const Command* command = nullptr;
    for (const Command& c : table)
        if (mode == c.name) command = &c;
    if (!command)
        return cli::usage_error(kProgram, cli::shown(mode) + " is not a command: make-count, make-tone, count or tone");
    const cli::Parsed p = cli::parse(kProgram, argc, argv, 2, command->options, cli::Operands::anywhere, mode);
    if (p.exit >= 0) return p.exit;
    if (p.operands.size() != 1)
        return cli::usage_error(
            kProgram,
            mode + (p.operands.empty() ? " needs a file" : " takes one file, not also " + cli::shown(p.operands[1])));
    path = p.operands[0];
    for (const Required& r : command->required)
        if (*r.value == 0) return cli::usage_error(kProgram, mode + " needs " + r.option);
    if (const std::string why = too_long(mode, v); !why.empty()) return cli::usage_error(kProgram, why);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Values values;
    std::string mode, path;
    if (const int status = parse(argc, argv, values, mode, path); status >= 0) return status;
    return cli::finish(kProgram, run(mode, path, values));
}
