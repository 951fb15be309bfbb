#include "tests/fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "hw/hw.h"

namespace fuzz {

void Fail(const char* file, int line, const char* rule, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: rule broken: %s\n  %s\n", file, line, rule, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

uint8_t ByteReader::byte() { return at_ < size_ ? data_[at_++] : 0; }

uint16_t ByteReader::u16() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
}

uint32_t ByteReader::u32() {
    const uint32_t low = u16();
    return low | (static_cast<uint32_t>(u16()) << 16);
}

double ByteReader::real() {
    uint64_t bits = u32();
    bits |= static_cast<uint64_t>(u32()) << 32;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string_view ByteReader::rest() {
    std::string_view out(reinterpret_cast<const char*>(data_) + at_, at_ < size_ ? size_ - at_ : 0);
    at_ = size_;
    return out;
}

namespace {

std::map<std::string, std::vector<char>>& MemoryFiles() {
    static std::map<std::string, std::vector<char>> files;
    return files;
}

}  // namespace

void SetMemoryFile(const std::string& name, std::string_view bytes) {
    // One byte more than the file, so that an empty file has a buffer too.
    std::vector<char>& file = MemoryFiles()[name];
    file.assign(bytes.begin(), bytes.end());
    file.push_back('\0');
}

void ClearMemoryFiles() { MemoryFiles().clear(); }

ScratchFile::ScratchFile() {
    fd_ = memfd_create("tvplay-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

ScratchFile::~ScratchFile() { close(fd_); }

std::string ScratchFile::contents() const {
    std::string out;
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
        if (got <= 0) return out;
        out.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

void ScratchFile::clear() {
    if (ftruncate(fd_, 0) != 0) std::abort();
}

// ---- the settings file's rules --------------------------------------------

namespace {

constexpr size_t kMaxFileBytes = 65536;
constexpr size_t kPieceChars = 82;
constexpr char kCtrlZ = 0x1A;

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = AsciiUpper(c);
    return out;
}

bool ContainsAt(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// strtol's value for text, cut to 16 bits; beyond the range of long, the
// low 16 bits of the number as written, which is the driver's documented
// choice where strtol would clamp.
uint16_t StrtolLow16(const std::string& text, int base) {
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, base);
    if (errno != ERANGE) return static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFF);
    size_t at = 0;
    while (at < text.size() && std::strchr(" \t\n\v\f\r", text[at]) != nullptr && text[at] != '\0') ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (base == 16 && at + 2 < text.size() && text[at] == '0' && (text[at + 1] | 0x20) == 'x' &&
        std::isxdigit(static_cast<unsigned char>(text[at + 2])))
        at += 2;
    uint32_t low = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') digit = (c | 0x20) - 'a' + 10;
        if (digit < 0) break;
        low = (low * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit)) & 0xFFFF;
    }
    return static_cast<uint16_t>(negative ? (0x10000 - low) & 0xFFFF : low);
}

int16_t IrqLine(const std::string& value) {
    const auto line = static_cast<int16_t>(StrtolLow16(value, 10));
    return line == 2 ? 9 : line;
}

}  // namespace

SettingsModel::SettingsModel(std::string_view bytes) : opens_(bytes.size() <= kMaxFileBytes) {
    for (size_t i = 0; i < bytes.size() && bytes[i] != kCtrlZ; ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;  // the LF that follows stands for the pair
        text_ += bytes[i];
    }
}

std::optional<std::string> SettingsModel::lookup(std::string_view key) const {
    if (key.size() > 41) return std::nullopt;  // no room for it in the key buffer
    const std::string wanted = Upper(key);
    const std::string_view text = text_;
    size_t at = 0;
    for (;;) {
        // A piece: up to 82 characters, or up to and with a line feed.
        const size_t lineFeed = text.find('\n', at);
        const size_t lineEnd = lineFeed == std::string_view::npos ? text.size() : lineFeed + 1;
        const size_t end = std::min(lineEnd, at + kPieceChars);
        const bool metEnd = end == text.size() && lineFeed == std::string_view::npos && end - at < kPieceChars;
        if (metEnd) return std::nullopt;  // the end was met during the read: not examined
        std::string_view piece = text.substr(at, end - at);
        at = end;
        // The line is a C string: a NUL ends it; so does the first blank.
        piece = piece.substr(0, piece.find('\0'));
        piece = piece.substr(0, piece.find_first_of(" \t\n\r"));
        const size_t equals = piece.find('=');
        if (equals == std::string_view::npos || equals != wanted.size() || Upper(piece.substr(0, equals)) != wanted)
            continue;
        return std::string(piece.substr(equals + 1));
    }
}

DetectionModel ModelDetection(const SettingsModel& settings) {
    DetectionModel m;
    if (!settings.opens()) return m;
    const auto product = settings.lookup("Product");
    if (!product) return m;
    ++m.keysFound;
    const std::string upper = Upper(*product);
    m.altTable = ContainsAt(upper, "KORALIX") || ContainsAt(upper, "VENTRA_Q");
    const auto port = settings.lookup("Port");
    if (!port) return m;
    ++m.keysFound;
    m.basePort = StrtolLow16(*port, 16);
    const auto wave = settings.lookup("WavePort");
    if (!wave) return m;
    ++m.keysFound;
    m.wavePort = StrtolLow16(*wave, 16);
    const auto irq = settings.lookup("IRQ");
    if (!irq) return m;
    ++m.keysFound;
    m.midiIrq = IrqLine(*irq);
    const auto sbirq = settings.lookup("SBIRQ");
    if (!sbirq) return m;
    ++m.keysFound;
    m.waveIrq = IrqLine(*sbirq);
    const auto dma = settings.lookup("DMA");
    if (!dma) return m;
    ++m.keysFound;
    const auto channel = static_cast<int16_t>(StrtolLow16(*dma, 10));
    if (channel >= 0 && channel <= 3) {
        m.dmaChannel = channel;
        m.dmaStored = true;
    }
    return m;
}

}  // namespace fuzz

// The platform's file open, over the memory files: what the driver and the
// player open is what the harness put there.
FILE* OpenInputFile(const char* path) {
    auto& files = fuzz::MemoryFiles();
    const auto found = files.find(path);
    if (found == files.end()) return nullptr;
    std::vector<char>& bytes = found->second;
    return fmemopen(bytes.data(), bytes.size() - 1, "rb");
}
