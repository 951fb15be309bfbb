#include "tests/support/driver_reset.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "audio/wav_header.h"
#include "driver/tonevale.h"

namespace tvtest {

void ResetDriver() { ResetDriverState(); }

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tvdriver-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary directory";
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
    const std::string file = path_ + "/" + name;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
    return file;
}

ScopedSettingsVariable::ScopedSettingsVariable(std::optional<std::string> value) {
    if (const char* old = std::getenv("TONEVALE")) previous_ = old;
    if (value) setenv("TONEVALE", value->c_str(), 1);
    else unsetenv("TONEVALE");
}

ScopedSettingsVariable::~ScopedSettingsVariable() {
    if (previous_) setenv("TONEVALE", previous_->c_str(), 1);
    else unsetenv("TONEVALE");
}

SettingsDir::SettingsDir(std::string_view ini_bytes) : variable_(std::nullopt) {
    dir_.write("TONEVALE.INI", ini_bytes);
    setenv("TONEVALE", dir_.path().c_str(), 1);
}

std::string IniFixture(const std::string& name) {
    const std::string path = std::string(TVPLAY_SOURCE_DIR) + "/tests/fixtures/ini/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) ADD_FAILURE() << "missing fixture " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string DefaultIni(const std::string& product) {
    return "[tonevale]\nProduct=" + product + "\nPort=330\nWavePort=534\nIRQ=9\nSBIRQ=7\nDMA=1\n";
}

uint32_t ReportValue(const sim::Snapshot& snapshot, const std::string& name) {
    for (const auto& [key, value] : snapshot)
        if (key == name) return value;
    ADD_FAILURE() << "the report has no " << name;
    return 0;
}

std::string CodecRegName(const sim::Snapshot& snapshot, int reg) {
    const bool hex =
        std::any_of(snapshot.begin(), snapshot.end(), [](const auto& e) { return e.first == "codec.r0a"; });
    char name[16];
    std::snprintf(name, sizeof name, hex ? "codec.r%02x" : "codec.r%02d", reg);
    return name;
}

uint8_t CodecReg(const sim::Machine& machine, int reg) {
    const sim::Snapshot snapshot = machine.snapshot();
    return static_cast<uint8_t>(ReportValue(snapshot, CodecRegName(snapshot, reg)));
}

std::vector<uint8_t> WavData(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) ADD_FAILURE() << "cannot read " << path;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < audio::kWavHeaderBytes) {
        ADD_FAILURE() << path << " has no whole header";
        return {};
    }
    return std::vector<uint8_t>(bytes.begin() + audio::kWavHeaderBytes, bytes.end());
}

std::string MakeWav(const std::vector<uint8_t>& data, uint32_t rate, int channels, int bits) {
    audio::WavHeader h;
    h.channels = static_cast<uint16_t>(channels);
    h.rate = rate;
    h.bits = static_cast<uint16_t>(bits);
    h.data_bytes = static_cast<uint32_t>(data.size());
    const auto header = audio::encode_wav_header(h);
    std::string out(header.begin(), header.end());
    out.append(data.begin(), data.end());
    return out;
}

std::vector<uint8_t> WritesTo(const std::vector<sim::TraceEvent>& trace, uint16_t port) {
    std::vector<uint8_t> values;
    for (const sim::TraceEvent& e : trace)
        if (e.kind == sim::TraceKind::out && e.port == port) values.push_back(e.value);
    return values;
}

size_t ReadsOf(const std::vector<sim::TraceEvent>& trace, uint16_t port) {
    size_t reads = 0;
    for (const sim::TraceEvent& e : trace)
        if (e.kind == sim::TraceKind::in && e.port == port) ++reads;
    return reads;
}

}  // namespace tvtest
