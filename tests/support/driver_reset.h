// What every driver test starts from: the driver as at program start, and a
// settings directory of its own that TONEVALE names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine.h"

namespace tvtest {

// The driver's DMA block as the program defines it, written out here rather
// than taken from the driver's constants: two halves of 2756 bytes.
constexpr size_t kHalfBlockBytes = 2756;
constexpr size_t kDmaBlockBytes = 5512;

// The driver's record, buffers and open flag back to program start.
void ResetDriver();

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes bytes, exactly as given, to path()/name (making the directories
    // it names) and returns its path.
    std::string write(const std::string& name, std::string_view bytes) const;

private:
    std::string path_;
};

// Sets TONEVALE (or unsets it, for nullopt) for the object's lifetime.
class ScopedSettingsVariable {
public:
    explicit ScopedSettingsVariable(std::optional<std::string> value);
    ~ScopedSettingsVariable();
    ScopedSettingsVariable(const ScopedSettingsVariable&) = delete;
    ScopedSettingsVariable& operator=(const ScopedSettingsVariable&) = delete;

private:
    std::optional<std::string> previous_;
};

// A settings directory holding TONEVALE.INI with the given bytes, named by
// TONEVALE until the object ends.
class SettingsDir {
public:
    explicit SettingsDir(std::string_view ini_bytes);
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedSettingsVariable variable_;
};

// The bytes of tests/fixtures/ini/<name>.
std::string IniFixture(const std::string& name);

// The settings of the default simulated machine: Port=330, WavePort=534,
// IRQ=9, SBIRQ=7, DMA=1, with the given product line.
std::string DefaultIni(const std::string& product = "Tonevale Studio");

// A value of the machine's report by name; fails the test when there is none.
uint32_t ReportValue(const sim::Snapshot& snapshot, const std::string& name);
// The report's name of a codec register (in hexadecimal or decimal, as the
// report numbers them), and its value now.
std::string CodecRegName(const sim::Snapshot& snapshot, int reg);
uint8_t CodecReg(const sim::Machine& machine, int reg);

// The sample bytes of a .WAV file with the 44-byte header.
std::vector<uint8_t> WavData(const std::string& path);
// A 44-byte-header PCM .WAV file image holding data.
std::string MakeWav(const std::vector<uint8_t>& data, uint32_t rate, int channels, int bits);

// The values written to one port, in order.
std::vector<uint8_t> WritesTo(const std::vector<sim::TraceEvent>& trace, uint16_t port);
// How many times a port was read.
size_t ReadsOf(const std::vector<sim::TraceEvent>& trace, uint16_t port);

}  // namespace tvtest
