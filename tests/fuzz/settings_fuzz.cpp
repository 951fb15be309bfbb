// The settings file: GetIniValue and DetectBoard on a fuzzed TONEVALE.INI,
// read through an in-memory stream, against the rules of the settings file
// as written apart from the driver (fuzz_support's SettingsModel): each
// lookup's value or its absence, every field that detection stores, which
// stays untouched, and that no port is touched before all six keys are in.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "audio/backends.h"
#include "driver/dos_text_file.h"
#include "driver/tonevale.h"
#include "hw/host/sim_binding.h"
#include "sim/machine.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const kKeys[] = {"Product", "Port", "WavePort", "IRQ", "SBIRQ", "DMA"};
constexpr char kDirectory[] = "/fuzz";
constexpr char kPath[] = "/fuzz/TONEVALE.INI";
constexpr uint16_t kBoardPort = 0x330;
constexpr uint16_t kCodecPort = 0x534;

std::string Shown(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "<not found>"; }

// One lookup through the driver, on a fresh in-memory stream.
std::optional<std::string> DriverLookup(const std::string& key) {
    DosTextFile file{};
    if (!DosTextOpen(file, kPath, 65536)) return std::nullopt;
    char value[PATH_BUFFER_BYTES];
    std::strcpy(value, "untouched");
    const int16_t result = GetIniValue(key.c_str(), value, sizeof value, file);
    DosTextClose(file);
    FUZZ_CHECK(result == 0 || (result == -1 && std::strcmp(value, "untouched") == 0),
               "a failed lookup leaves the value alone: " + std::string(value));
    if (result != 0) return std::nullopt;
    return std::string(value);
}

// The text before the first "=" of the file's first line, as a key of its
// own: matching then meets keys of every shape, not only the six.
std::string KeyFromFile(std::string_view bytes) {
    const size_t end = bytes.find_first_of("=\n");
    std::string key(bytes.substr(0, end == std::string_view::npos ? 0 : end));
    return key.substr(0, key.find('\0'));
}

void CheckLookups(std::string_view bytes, const fuzz::SettingsModel& model) {
    std::string keys[7];
    for (int i = 0; i < 6; ++i) keys[i] = kKeys[i];
    keys[6] = KeyFromFile(bytes);
    for (const std::string& key : keys) {
        const auto expected = model.opens() ? model.lookup(key) : std::nullopt;
        const auto found = DriverLookup(key);
        FUZZ_CHECK(found == expected,
                   "key \"" + key + "\": the driver finds " + Shown(found) + ", the rules say " + Shown(expected));
    }
}

void CheckDetection(const fuzz::SettingsModel& settings) {
    const fuzz::DetectionModel m = fuzz::ModelDetection(settings);
    ResetDriverState();
    // A machine only when the rules say the board is probed: any port access
    // with none bound aborts, which is the finding.
    sim::MachineConfig config;
    config.board_port = kBoardPort;
    config.codec_port = kCodecPort;
    std::string error;
    std::unique_ptr<sim::Machine> machine;
    if (m.probes()) {
        audio::Services audio;
        FUZZ_CHECK(audio::open_services(config.output, false, config.input, "tvplay", audio, error), error);
        machine = sim::Machine::create(config, std::move(audio), error);
        FUZZ_CHECK(machine && hw::BindMachine(machine.get(), error), error);
        machine->trace().capture_in_memory(true);
    }
    const int16_t result = DetectBoard();
    hw::BindMachine(nullptr, error);

    const DriverStateRecord& s = DriverState;
    const int16_t* table = m.keysFound >= 1 ? (m.altTable ? AltIrqCodes : DefaultIrqCodes) : nullptr;
    FUZZ_CHECK(s.IrqCodeTable == table, "Product chooses the interrupt table");
    FUZZ_CHECK(s.BasePort == m.basePort,
               "Port: " + std::to_string(s.BasePort) + " against " + std::to_string(m.basePort));
    FUZZ_CHECK(s.WavePort == m.wavePort,
               "WavePort: " + std::to_string(s.WavePort) + " against " + std::to_string(m.wavePort));
    FUZZ_CHECK(s.MidiIrq == m.midiIrq, "IRQ: " + std::to_string(s.MidiIrq) + " against " + std::to_string(m.midiIrq));
    FUZZ_CHECK(s.WaveIrq == m.waveIrq, "SBIRQ: " + std::to_string(s.WaveIrq) + " against " + std::to_string(m.waveIrq));
    FUZZ_CHECK(s.DmaChannel == m.dmaChannel,
               "DMA: " + std::to_string(s.DmaChannel) + " against " + std::to_string(m.dmaChannel));
    FUZZ_CHECK(result == 0 || result == -1, "a status result");
    FUZZ_CHECK((result == 0) == (s.DetectedMark == DETECTED_MARK), "the mark says whether it was found");
    if (!m.probes()) {
        FUZZ_CHECK(result == -1, "a missing key or DMA channel fails");
        return;
    }
    // The first port access; a protocol finding it made (ports of the DMA
    // controller, say) is a line of its own in the trace.
    const auto& trace = machine->trace().captured();
    const auto first = std::find_if(trace.begin(), trace.end(), [](const sim::TraceEvent& e) {
        return e.kind == sim::TraceKind::in || e.kind == sim::TraceKind::out;
    });
    FUZZ_CHECK(first != trace.end() && first->kind == sim::TraceKind::in &&
                   first->port == static_cast<uint16_t>(m.basePort + 2),
               "the probe begins with the board's status port");
    if (m.basePort == kBoardPort && m.wavePort == kCodecPort) {
        FUZZ_CHECK(result == 0, "the machine's own ports are found");
        FUZZ_CHECK(s.BoardType == 1, "the board class the machine reports");
    }
    if (result == 0) FUZZ_CHECK(s.BoardType >= 0 && s.BoardType <= 2, "a board class");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    setenv("TONEVALE", kDirectory, 1);
    fuzz::SetMemoryFile(kPath, bytes);
    const fuzz::SettingsModel model(bytes);
    CheckLookups(bytes, model);
    CheckDetection(model);
    return 0;
}
