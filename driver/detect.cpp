// The settings file and the probe that proves a board answers at its ports.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "driver/dos_text_file.h"
#include "driver/tonevale.h"
#include "driver/tonevale_regs.h"

namespace {

constexpr char SETTINGS_VARIABLE[] = "TONEVALE";
constexpr char SETTINGS_FILE_NAME[] = "TONEVALE.INI";
constexpr int LINE_READ_BYTES = 83;  // 82 characters and the NUL
// Far above any real settings file; a bigger one counts as not found, so
// that an endless one (a link to /dev/zero) cannot hang detection.
constexpr long SETTINGS_MAX_BYTES = 65536;
static_assert(LINE_READ_BYTES <= LINE_BUFFER_BYTES);
constexpr int16_t IRQ_ALIAS_LINE = 2;  // the cascade: a board wired to 2 raises 9
constexpr int16_t IRQ_ALIAS_TARGET = 9;

void UpperCase(char* text) {
    for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

// Ends the line at its first blank or line break: the rest is comment.
void CutAtBlank(char* line) { line[std::strcspn(line, " \t\n\r")] = '\0'; }

constexpr int NOT_A_DIGIT = 36;  // above every base

bool IsStrtolSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return NOT_A_DIGIT;
}

bool HasHexPrefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

}  // namespace

// strtol's syntax, but the digits accumulate modulo 2^16: an in-range number
// gives its low 16 bits exactly as strtol would, and one beyond the 32-bit
// range gives the low 16 bits of the number as written (e.g. 0x123456789 ->
// 0x6789) where strtol would clamp. No overflow can occur.
static uint16_t ParseNumber(const char* text, int base) {
    while (IsStrtolSpace(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    if (base == 16 && HasHexPrefix(text) && DigitValue(text[2]) < 16) text += 2;
    uint16_t value = 0;
    for (int digit; (digit = DigitValue(*text)) < base; ++text) value = static_cast<uint16_t>(value * base + digit);
    return negative ? static_cast<uint16_t>(0u - value) : value;
}

static int16_t ParseLine(const char* text) {
    const int16_t line = static_cast<int16_t>(ParseNumber(text, 10));
    return line == IRQ_ALIAS_LINE ? IRQ_ALIAS_TARGET : line;
}

// Whether the line read holds key: its part before the first blank has an
// "=" with exactly the key before it. Leaves the value after that "=".
static const char* MatchKeyLine(char* line) {
    CutAtBlank(line);
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) return nullptr;
    *equals = '\0';
    UpperCase(line);
    return std::strcmp(line, KeyBuffer) == 0 ? equals + 1 : nullptr;
}

int16_t GetIniValue(const char* key, char* value, size_t valueBytes, DosTextFile& file) {
    if (std::strlen(key) >= sizeof KeyBuffer) return -1;
    std::strcpy(KeyBuffer, key);
    UpperCase(KeyBuffer);
    DosTextRewind(file);
    for (;;) {
        DosTextGets(LineBuffer, LINE_READ_BYTES, file);
        // Tested after the read: a last line without a line break is never examined.
        if (DosTextEof(file)) return -1;
        const char* found = MatchKeyLine(LineBuffer);
        if (found == nullptr) continue;
        if (std::strlen(found) >= valueBytes) return -1;
        std::strcpy(value, found);
        return 0;
    }
}

// The settings file's path in PathBuffer; false, with nothing opened, when
// the variable is unset or the path does not fit.
static bool BuildSettingsPath() {
    const char* directory = std::getenv(SETTINGS_VARIABLE);
    if (directory == nullptr) return false;
    size_t length = std::strlen(directory);
    if (length > 0 && directory[length - 1] == PATH_SEPARATOR) --length;  // only one
    if (length + 1 + sizeof SETTINGS_FILE_NAME > sizeof PathBuffer) return false;
    std::memcpy(PathBuffer, directory, length);
    PathBuffer[length] = PATH_SEPARATOR;
    std::memcpy(PathBuffer + length + 1, SETTINGS_FILE_NAME, sizeof SETTINGS_FILE_NAME);
    return true;
}

static bool LookUp(const char* key, DosTextFile& file) {
    return GetIniValue(key, PathBuffer, sizeof PathBuffer, file) == 0;
}

static const int16_t* IrqCodesForProduct(char* product) {
    UpperCase(product);
    if (std::strstr(product, "KORALIX") != nullptr || std::strstr(product, "VENTRA_Q") != nullptr) return AltIrqCodes;
    return DefaultIrqCodes;
}

// The six settings, each stored as soon as it is parsed. A DMA channel
// without a row in DmaPortTable is not stored and fails.
static bool ReadSettings(DosTextFile& file) {
    if (!LookUp("Product", file)) return false;
    DriverState.IrqCodeTable = IrqCodesForProduct(PathBuffer);
    if (!LookUp("Port", file)) return false;
    DriverState.BasePort = ParseNumber(PathBuffer, 16);
    if (!LookUp("WavePort", file)) return false;
    DriverState.WavePort = ParseNumber(PathBuffer, 16);
    if (!LookUp("IRQ", file)) return false;
    DriverState.MidiIrq = ParseLine(PathBuffer);
    if (!LookUp("SBIRQ", file)) return false;
    DriverState.WaveIrq = ParseLine(PathBuffer);
    if (!LookUp("DMA", file)) return false;
    const int16_t channel = static_cast<int16_t>(ParseNumber(PathBuffer, 10));
    if (DmaRowFor(channel) == nullptr) return false;
    DriverState.DmaChannel = channel;
    return true;
}

static int16_t BoardClass(PortValue readBack) {
    if (readBack & BOARD_INDEX_CLASS2) return 2;
    return (readBack & BOARD_INDEX_CLASS1_MASK) ? 1 : 0;
}

static bool ProbeBoard() {
    const uint16_t indexPort = DriverState.BasePort + BOARD_INDEX_OFFSET;
    if (PortRead(DriverState.BasePort + BOARD_STATUS_OFFSET) & BOARD_STATUS_RESERVED_MASK) return false;
    if ((PortRead(indexPort) & BOARD_INDEX_UPPER_MASK) == BOARD_INDEX_UPPER_MASK) return false;
    PortWrite(indexPort, BOARD_PROBE_PATTERN);
    const PortValue readBack = PortRead(indexPort);
    if ((readBack & BOARD_INDEX_UPPER_MASK) == BOARD_INDEX_UPPER_MASK) return false;
    if ((readBack & BOARD_INDEX_ID_MASK) != BOARD_INDEX_ID) return false;
    DriverState.BoardType = BoardClass(readBack);
    // The codec's INIT bit: set while it cannot yet take an access.
    return (PortRead(DriverState.WavePort + CODEC_INDEX_OFFSET) & CODEC_INDEX_INIT) == 0;
}

int16_t DetectBoard() {
    if (!BuildSettingsPath()) return -1;
    DosTextFile settings;
    if (!DosTextOpen(settings, PathBuffer, SETTINGS_MAX_BYTES)) return -1;
    int16_t result = -1;
    if (ReadSettings(settings) && ProbeBoard()) {
        DriverState.DetectedMark = DETECTED_MARK;
        result = 0;
    }
    DosTextClose(settings);
    return result;
}
