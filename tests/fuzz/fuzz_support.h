// What the harnesses share: a check that stops the run with the rule that
// failed, a reader of fuzzed bytes, files held in memory, and a model of the
// settings file's rules written apart from the driver, which the settings
// and whole-program harnesses compare the driver with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// A broken rule is a finding: the message and the rule go to stderr and
// the run aborts, which libFuzzer and the replay both report.
[[noreturn]] void Fail(const char* file, int line, const char* rule, const std::string& detail);

#define FUZZ_CHECK(rule, detail)                                        \
    do {                                                                \
        if (!(rule)) ::fuzz::Fail(__FILE__, __LINE__, #rule, (detail)); \
    } while (0)

// Takes fuzzed bytes from the front; zeros once they run out.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte();
    uint16_t u16();
    uint32_t u32();
    double real();  // any double, NaN and infinities included
    std::string_view rest();

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Files by name, held in memory: OpenInputFile (hw/hw.h) opens them, read
// only, and nothing else. Setting a name again replaces its bytes.
void SetMemoryFile(const std::string& name, std::string_view bytes);
void ClearMemoryFiles();

// A file of the machine's own (output, report): a memory file descriptor
// under a path that fopen takes, read back after the run.
class ScratchFile {
public:
    ScratchFile();
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    const std::string& path() const { return path_; }
    std::string contents() const;
    void clear();

private:
    int fd_ = -1;
    std::string path_;
};

// The settings file as detection reads it: text mode
// (CR LF is LF, Ctrl-Z ends the file), pieces of at most 82 characters, a
// last line without a line break never examined, keys matched whole and
// without regard to ASCII case. Written from the rules, not from the driver.
class SettingsModel {
public:
    explicit SettingsModel(std::string_view fileBytes);
    bool opens() const { return opens_; }  // 65536 bytes at most
    // The value GetIniValue finds for key, or none.
    std::optional<std::string> lookup(std::string_view key) const;

private:
    bool opens_;
    std::string text_;  // after text-mode translation
};

// What DetectBoard leaves in the driver state, by the same rules.
struct DetectionModel {
    int keysFound = 0;  // of Product, Port, WavePort, IRQ, SBIRQ, DMA, in that order
    bool altTable = false;
    uint16_t basePort = 0;
    uint16_t wavePort = 0;
    int16_t midiIrq = 0;
    int16_t waveIrq = 0;
    int16_t dmaChannel = 0;  // stored only when it has a DMA row (0-3)
    bool dmaStored = false;
    bool probes() const { return dmaStored; }  // every key read: the board is probed
};
DetectionModel ModelDetection(const SettingsModel& settings);

}  // namespace fuzz
