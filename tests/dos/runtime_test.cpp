// The DOS runtime's test program (DOSTEST.COM), run in DOSBox by
// tests/dos/run.sh. Without arguments it runs every check and prints one
// line per check ("ok NAME" or "FAIL NAME: what"), after lines of printf
// output that run.sh compares byte for byte. Its other modes serve run.sh:
//   DOSTEST status N     ends with status N
//   DOSTEST keys         prints each key ReadKeyNoEcho gives, until "x"
//   DOSTEST inb PORT     prints the byte at the port (hex)
//   DOSTEST outb PORT V  writes V to the port
//   DOSTEST args ...     prints argc and argv
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/dos/dos_hw.h"
#include "hw/dos/far_memory.h"
#include "hw/dos/interrupts.h"
#include "hw/hw.h"

namespace {

constexpr uint16_t FLAG_INTERRUPT = 0x0200;
constexpr uint16_t FLAG_DIRECTION = 0x0400;
constexpr uint8_t PROBE_VECTOR = 0x61;
constexpr uint8_t TIMER_VECTOR = 0x08;
constexpr uint8_t NESTING_VECTOR = 0x62;
constexpr uint8_t DOS_VECTOR = 0x21;
constexpr uint16_t PIC_MASTER_COMMAND = 0x20;
constexpr uint8_t PIC_EOI = 0x20;
constexpr uint16_t BIOS_DATA_SEGMENT = 0x40;
constexpr uint16_t BIOS_TICK_COUNT = 0x6C;

int Failures = 0;

// One check: the first expectation that fails names it.
class Check {
public:
    explicit Check(const char* name) : name_(name) {}
    Check(const Check&) = delete;
    Check& operator=(const Check&) = delete;
    ~Check() {
        if (what_ == nullptr) {
            printf("ok %s\n", name_);
            return;
        }
        ++Failures;
        printf("FAIL %s: %s (got %ld, want %ld)\n", name_, what_, got_, want_);
    }
    void equal(long got, long want, const char* what) {
        if (what_ == nullptr && got != want) {
            what_ = what;
            got_ = got;
            want_ = want;
        }
    }
    void that(bool condition, const char* what) { equal(condition, 1, what); }

private:
    const char* name_;
    const char* what_ = nullptr;
    long got_ = 0;
    long want_ = 0;
};

uint16_t Flags() {
    uint16_t flags;
    asm volatile("pushfw\n\tpopw %0" : "=r"(flags));
    return flags;
}

long ParseNumber(const char* text, int base) {
    bool negative = *text == '-';
    if (negative) ++text;
    long value = 0;
    for (; *text != '\0'; ++text) {
        const int c = tolower(*text);
        const int digit = isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : base;
        if (digit >= base) break;
        value = value * base + digit;
    }
    return negative ? -value : value;
}

// ---- printf, compared with tests/dos/runtime_expected.txt

void PrintfLines() {
    printf("d: [%d] [%d] [%d] [%d] [%d]\n", 0, 42, -42, 2147483647, -2147483647 - 1);
    printf("02d: [%02d] [%02d] [%02d] [%02d]\n", 5, 50, 123, -5);
    printf("03x: [%03x] [%03x] [%03x] [%x] [%X]\n", 0x534, 0x22, 0, 0xFFFFu, 0xABCDEFu);
    printf("lu: [%lu] [%lu] [%lu]\n", 0ul, 22050ul, 4294967295ul);
    printf("ld u hd hhu: [%ld] [%u] [%hd] [%hhu]\n", -100000l, 4000000000u, 70000, 300);
    printf("s: [%s] [%5s] [%-5s] [%.2s] [%s]\n", "text", "ab", "ab", "abc", "");
    printf("c and percent: [%c] [%%] [%3c]\n", 'Q', 'r');
    printf("width: [%5d] [%-5d] [%+d] [% d] [%.3d] [%*d] [%05d]\n", 42, 42, 42, 42, 7, 4, 9, -42);
    printf("escapes: [\t] [\\] [\"]\n");
    const int count = printf("count: %s %d\n", "abc", 12);
    printf("printf returned %d\n", count);
    // Not a conversion of ours: written as it stands, the argument untouched.
    const char* unknown = "unknown: [%q] [%d]\n";
    printf(unknown, 5);
    fputs("fputs: no conversion here %d\n", stdout);
    fprintf(stdout, "fprintf: %s\n", "to stdout");
}

// ---- environment and command line

void EnvironmentChecks() {
    {
        Check c("getenv finds a variable, its value as set");
        const char* value = getenv("DOSTESTVAR");
        c.that(value != nullptr, "DOSTESTVAR is set");
        if (value != nullptr) c.equal(strcmp(value, "Value with Case=and equals"), 0, "the value");
    }
    {
        Check c("getenv matches whole names only");
        c.that(getenv("DOSTESTVA") == nullptr, "a prefix of a name");
        c.that(getenv("OSTESTVAR") == nullptr, "a suffix of a name");
        c.that(getenv("DOSTESTVARX") == nullptr, "a longer name");
        c.that(getenv("dostestvar") == nullptr, "another case");
        c.that(getenv("") == nullptr, "the empty name");
        c.that(getenv("NOSUCHVARIABLE") == nullptr, "an unset name");
    }
    {
        Check c("getenv of the second of two variables that share a prefix");
        const char* value = getenv("DOSTESTVAR2");
        c.that(value != nullptr && strcmp(value, "second") == 0, "DOSTESTVAR2");
    }
}

void PrintArguments(int argc, char** argv) {
    printf("argc %d\n", argc);
    for (int i = 0; i < argc; ++i) printf("argv[%d] [%s]\n", i, argv[i]);
    printf("argv[argc] %s\n", argv[argc] == nullptr ? "null" : "not null");
}

// ---- files: the end-of-file rules and the two modes

uint8_t Buffer[3000];

bool Ascending(const uint8_t* bytes, int count, int first) {
    for (int i = 0; i < count; ++i)
        if (bytes[i] != static_cast<uint8_t>(first + i)) return false;
    return true;
}

// DATA10.BIN holds the bytes 0 to 9.
void EndOfFileChecks() {
    {
        Check c("a read of every byte left leaves end of file clear; the next read sets it");
        FILE* f = fopen("DATA10.BIN", "rb");
        c.that(f != nullptr, "DATA10.BIN opens");
        if (f == nullptr) return;
        c.equal(static_cast<long>(fread(Buffer, 1, 10, f)), 10, "bytes read");
        c.that(Ascending(Buffer, 10, 0), "the bytes");
        c.equal(feof(f), 0, "feof after the exact read");
        c.equal(static_cast<long>(fread(Buffer, 1, 1, f)), 0, "bytes past the end");
        c.that(feof(f) != 0, "feof after the read of nothing");
        c.equal(ferror(f), 0, "ferror");
        fclose(f);
    }
    {
        Check c("a short read sets end of file; a seek clears it");
        FILE* f = fopen("DATA10.BIN", "rb");
        c.equal(static_cast<long>(fread(Buffer, 1, 20, f)), 10, "bytes of 20 asked");
        c.that(feof(f) != 0, "feof after the short read");
        c.equal(fseek(f, 4, SEEK_SET), 0, "fseek's result");
        c.equal(feof(f), 0, "feof after the seek");
        c.equal(fgetc(f), 4, "the byte at 4");
        c.equal(static_cast<long>(fread(Buffer, 4, 3, f)), 1, "whole 4-byte items from 5 on");
        c.that(feof(f) != 0, "feof after the partial item");
        fclose(f);
    }
    {
        Check c("fgetc, ungetc, rewind and clearerr at the end");
        FILE* f = fopen("DATA10.BIN", "rb");
        for (int i = 0; i < 10; ++i) c.equal(fgetc(f), i, "fgetc of each byte");
        c.equal(feof(f), 0, "feof after the last byte");
        c.equal(fgetc(f), EOF, "fgetc at the end");
        c.that(feof(f) != 0, "feof after it");
        c.equal(fgetc(f), EOF, "the indicator holds");
        c.equal(ungetc('A', f), 'A', "ungetc's result");
        c.equal(feof(f), 0, "ungetc clears feof");
        c.equal(fgetc(f), 'A', "the byte pushed back");
        c.equal(fgetc(f), EOF, "then the end again");
        c.equal(ungetc(EOF, f), EOF, "ungetc of EOF");
        clearerr(f);
        c.equal(feof(f), 0, "clearerr clears feof");
        c.equal(fgetc(f), EOF, "still at the end");
        rewind(f);
        c.equal(feof(f), 0, "rewind clears feof");
        c.equal(fgetc(f), 0, "rewind goes back to the start");
        fclose(f);
    }
    {
        Check c("fseek from the start, the current place and the end");
        FILE* f = fopen("DATA10.BIN", "rb");
        c.equal(fseek(f, -3, SEEK_END), 0, "3 before the end");
        c.equal(fgetc(f), 7, "byte 7");
        c.equal(fseek(f, 1, SEEK_CUR), 0, "one on");
        c.equal(fgetc(f), 9, "byte 9");
        c.equal(ungetc('Z', f), 'Z', "push back");
        // The push-back stands for byte 9: two back from it is byte 7.
        c.equal(fseek(f, -2, SEEK_CUR), 0, "two back");
        c.equal(fgetc(f), 7, "byte 7, the push-back counted");
        c.equal(fseek(f, -1, SEEK_SET), -1, "before the start is refused");
        c.equal(fseek(f, 0, 7), -1, "an unknown origin is refused");
        c.equal(fseek(f, -11, SEEK_END), -1, "before the start from the end is refused");
        c.equal(fgetc(f), 8, "a refused seek moves nothing");
        fclose(f);
    }
    {
        Check c("reads of a half-block and more go through unchanged");
        // BIG.BIN: 3000 bytes, byte i holds i * 7 modulo 256.
        FILE* f = fopen("BIG.BIN", "rb");
        c.that(f != nullptr, "BIG.BIN opens");
        if (f == nullptr) return;
        const int first = fgetc(f);
        c.equal(first, 0, "byte 0 through the buffer");
        Buffer[0] = static_cast<uint8_t>(first);
        c.equal(static_cast<long>(fread(Buffer + 1, 1, 2755, f)), 2755, "the rest of a half-block");
        c.equal(feof(f), 0, "feof after the full read");
        c.equal(static_cast<long>(fread(Buffer + 2756, 1, 2756, f)), 244, "the last 244 bytes");
        c.that(feof(f) != 0, "feof after the short read");
        int wrong = 0;
        for (int i = 0; i < 3000; ++i) wrong += Buffer[i] != static_cast<uint8_t>(i * 7);
        c.equal(wrong, 0, "bytes that differ");
        fclose(f);
    }
}

// TEXT.TXT holds "ab" CR LF "cd" CR LF "e" CR "f" LF Ctrl-Z "gh".
void TextModeChecks() {
    static const int text_codes[] = {'a', 'b', '\n', 'c', 'd', '\n', 'e', '\r', 'f', '\n'};
    {
        Check c("text mode: CR LF reads as LF, a lone CR stays, Ctrl-Z ends the file");
        FILE* f = fopen("TEXT.TXT", "r");
        c.that(f != nullptr, "TEXT.TXT opens");
        if (f == nullptr) return;
        for (int code : text_codes) c.equal(fgetc(f), code, "each character");
        c.equal(feof(f), 0, "feof before the Ctrl-Z");
        c.equal(fgetc(f), EOF, "Ctrl-Z");
        c.that(feof(f) != 0, "feof at the Ctrl-Z");
        clearerr(f);
        c.equal(fgetc(f), EOF, "the file still ends there");
        rewind(f);
        c.equal(static_cast<long>(fread(Buffer, 1, 100, f)), 10, "fread in text mode");
        c.equal(memcmp(Buffer, "ab\ncd\ne\rf\n", 10), 0, "its bytes");
        fclose(f);
    }
    {
        Check c("binary mode: every byte as the file holds it");
        FILE* f = fopen("TEXT.TXT", "rb");
        c.equal(static_cast<long>(fread(Buffer, 1, 100, f)), 15, "bytes");
        c.equal(memcmp(Buffer, "ab\r\ncd\r\ne\rf\n\x1Agh", 15), 0, "the bytes");
        fclose(f);
    }
}

void OpenChecks() {
    Check c("fopen refuses what is not a readable file, and reuses its slots");
    c.that(fopen("NOSUCH.BIN", "rb") == nullptr, "a missing file");
    c.that(fopen("SUBDIR", "rb") == nullptr, "a directory");
    c.that(fopen("DATA10.BIN", "w") == nullptr, "mode w");
    c.that(fopen("DATA10.BIN", "r+") == nullptr, "mode r+");
    c.that(fopen("DATA10.BIN", "rx") == nullptr, "mode rx");
    FILE* files[4] = {};
    for (FILE*& f : files) {
        f = fopen("DATA10.BIN", "rb");
        c.that(f != nullptr, "four files at once");
    }
    FILE* fifth = fopen("DATA10.BIN", "rb");
    c.that(fifth == nullptr, "a fifth is refused");
    if (fifth != nullptr) fclose(fifth);
    for (FILE* f : files)
        if (f != nullptr) c.equal(fclose(f), 0, "fclose");
    for (int i = 0; i < 12; ++i) {
        FILE* f = fopen("DATA10.BIN", "rb");
        c.that(f != nullptr && fgetc(f) == 0, "open after close");
        if (f != nullptr) fclose(f);
    }
    c.equal(fclose(nullptr), EOF, "fclose of null");
}

// ---- strings and characters

void StringChecks() {
    Check c("string and character functions");
    const char* ventra = "VENTRA_Q-PLUS";
    c.equal(strstr(ventra, "VENTRA_Q") - ventra, 0, "strstr at the start");
    const char* koralix = "XKORALIX";
    c.equal(strstr(koralix, "KORALIX") - koralix, 1, "strstr inside");
    c.that(strstr("abc", "abcd") == nullptr, "strstr of a longer text");
    c.that(strstr("KORALI", "KORALIX") == nullptr, "strstr cut short");
    const char* abc = "abc";
    c.that(strstr(abc, "") == abc, "strstr of the empty text");
    const char* pair = "a=b=c";
    c.equal(strchr(pair, '=') - pair, 1, "strchr finds the first");
    c.equal(strchr(pair, '\0') - pair, 5, "strchr of the NUL");
    c.that(strchr(pair, 'z') == nullptr, "strchr of a missing character");
    c.equal(static_cast<long>(strcspn("DMA=1 comment", " \t\n\r")), 5, "strcspn");
    c.equal(static_cast<long>(strcspn("Port=330", " \t\n\r")), 8, "strcspn without a stop");
    c.that(strcmp("PORT", "PORT") == 0 && strcmp("PORT", "PORTS") < 0 && strcmp("Q", "P") > 0, "strcmp");
    c.that(strcmp("\x80", "a") > 0, "strcmp compares unsigned");
    c.equal(static_cast<long>(strlen("")), 0, "strlen of empty");
    char moved[] = "0123456789";
    memmove(moved + 2, moved, 5);
    c.equal(memcmp(moved, "0101234789", 10), 0, "memmove upwards over itself");
    memmove(moved, moved + 3, 5);
    c.equal(memcmp(moved, "1234734789", 10), 0, "memmove downwards over itself");
    memset(moved, '-', 3);
    c.equal(memcmp(moved, "---4734789", 10), 0, "memset");
    char copy[8];
    strcpy(copy, "WAVE");
    c.equal(memcmp(copy, "WAVE", 5), 0, "strcpy with its NUL");
    c.that(toupper('a') == 'A' && toupper('z') == 'Z' && toupper('A') == 'A' && toupper('{') == '{', "toupper");
    c.that(toupper(0xE4) == 0xE4 && toupper(EOF) == EOF, "toupper leaves non-ASCII alone");
}

// ---- the hardware operations

void PhysicalAddressChecks() {
    struct Case {
        uint16_t segment, offset, low;
        uint8_t page;
    };
    // segment * 16 + offset, the carry out of the low word into the page.
    static const Case cases[] = {
        {0x1FFF, 0x0010, 0x0000, 2},    {0x1000, 0xF000, 0xF000, 1}, {0x0000, 0x0000, 0x0000, 0},
        {0xFFFF, 0xFFFF, 0xFFEF, 0x10}, {0x2A00, 0x0000, 0xA000, 2}, {0x0B80, 0x0123, 0xB923, 0},
    };
    {
        Check c("physical address from segment and offset");
        for (const Case& k : cases) {
            const PhysAddress p = PhysicalFromSegmentOffset(k.segment, k.offset);
            c.equal(p.low, k.low, "low word");
            c.equal(p.page, k.page, "page");
        }
    }
    {
        Check c("PhysicalAddress of a static object names the memory it lies in");
        static volatile uint8_t marker[2] = {0x5A, 0xC3};
        const PhysAddress p = PhysicalAddress(&marker[1]);
        const uint32_t linear = (uint32_t{p.page} << 16) | p.low;
        const uint16_t segment = static_cast<uint16_t>(linear >> 4);
        const uint16_t offset = static_cast<uint16_t>(linear & 0xF);
        c.equal(FarReadByte(segment, offset), 0xC3, "the byte read back through its physical address");
        marker[1] = 0x3C;
        c.equal(FarReadByte(segment, offset), 0x3C, "and after a write");
    }
}

void TickClockChecks() {
    struct Step {
        uint32_t ticks;
        uint32_t millis;  // floor(ticks since the start * 65536000 / 1193182)
    };
    static const Step day[] = {
        {0, 0}, {1, 54}, {2, 109}, {18, 988}, {182, 9996}, {1000, 54925}, {65536, 3599591}, {0x1800AF, 86399798},
    };
    {
        Check c("BIOS ticks to milliseconds, exactly");
        TickClock clock{};
        for (const Step& s : day)
            c.equal(static_cast<long>(AdvanceTickClock(clock, s.ticks)), static_cast<long>(s.millis), "ms");
        // Midnight: the count goes back to 0 after 1800AFh; two ticks later.
        c.equal(static_cast<long>(AdvanceTickClock(clock, 1)), 86399907, "ms two ticks past midnight");
    }
    {
        Check c("BIOS ticks to milliseconds from any start, in steps of any size");
        TickClock clock{};
        AdvanceTickClock(clock, 0x00123456);
        c.equal(static_cast<long>(AdvanceTickClock(clock, 0x00123456 + 100000)), 5492540, "100000 ticks at once");
    }
    {
        Check c("BIOS ticks set back are no time; so is a long step across midnight");
        TickClock clock{};
        AdvanceTickClock(clock, 1000);
        c.equal(static_cast<long>(AdvanceTickClock(clock, 400)), 0, "600 ticks set back");
        c.equal(static_cast<long>(AdvanceTickClock(clock, 418)), 988, "18 ticks after them");
        TickClock wrap{};
        AdvanceTickClock(wrap, 0x1800AF);
        c.equal(static_cast<long>(AdvanceTickClock(wrap, 200)), 0,
                "201 ticks across midnight, far more than a wait's step");
    }
}

// The timer's interrupt (IRQ 0) taken by a routine of ours for a few ticks.
volatile uint32_t TimerCalls = 0;
void CountingTimerRoutine() {
    TimerCalls = TimerCalls + 1;
    PortWrite(PIC_MASTER_COMMAND, PIC_EOI);
}

void WaitChecks() {
    {
        Check c("the waits and the interrupt flag");
        DisableInterrupts();
        WaitForInterrupt();  // returns at once: interrupts are disabled
        c.equal((Flags() & FLAG_INTERRUPT) != 0, 0, "still disabled after WaitForInterrupt");
        EnableInterruptsAndWait();
        c.equal((Flags() & FLAG_INTERRUPT) != 0, 1, "enabled after EnableInterruptsAndWait");
        DisableInterrupts();
        EnableInterrupts();
        c.equal((Flags() & FLAG_INTERRUPT) != 0, 1, "enabled after EnableInterrupts");
    }
    {
        Check c("MonotonicMillis follows the BIOS tick count");
        DisableInterrupts();
        const uint32_t ticks0 = FarReadDword(BIOS_DATA_SEGMENT, BIOS_TICK_COUNT);
        const uint32_t ms0 = MonotonicMillis();
        EnableInterrupts();
        uint32_t ticks1 = ticks0;
        for (int halts = 0; halts < 200 && ticks1 - ticks0 < 4; ++halts) {
            DisableInterrupts();
            ticks1 = FarReadDword(BIOS_DATA_SEGMENT, BIOS_TICK_COUNT);
            if (ticks1 - ticks0 >= 4) break;
            EnableInterruptsAndWait();
        }
        const uint32_t ms1 = MonotonicMillis();
        EnableInterrupts();
        const uint32_t ticks = ticks1 - ticks0;
        c.that(ticks >= 4 && ticks < 8, "the ticks came");
        // n ticks are n * 54.9254 ms: the clock's rounding leaves one either way.
        const long low = static_cast<long>(ticks * 65536000u / 1193182u);
        const long got = static_cast<long>(ms1 - ms0);
        c.that(got >= low - 1 && got <= low + 1, "ms for the ticks");
    }
    {
        Check c("a hardware interrupt enters a routine through its vector");
        const FarAddress saved = GetIntVector(TIMER_VECTOR);
        SetIntVector(TIMER_VECTOR, InterruptRoutineAddress(CountingTimerRoutine));
        for (int halts = 0; halts < 50 && TimerCalls < 3; ++halts) {
            DisableInterrupts();
            if (TimerCalls >= 3) {
                EnableInterrupts();
                break;
            }
            EnableInterruptsAndWait();
        }
        SetIntVector(TIMER_VECTOR, saved);
        c.that(TimerCalls >= 3, "three timer interrupts taken");
        const FarAddress now = GetIntVector(TIMER_VECTOR);
        c.that(now.segment == saved.segment && now.offset == saved.offset, "the vector put back");
    }
}

// Enables interrupts inside and waits for the timer's routine to come in
// on top of it: the private stack then holds both routines' frames.
volatile uint32_t NestedTimerCalls = 0;
volatile bool NestedStackKept = false;
void EnablingRoutine() {
    volatile uint32_t canary[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    const uint32_t before = TimerCalls;
    asm volatile("sti" : : : "memory");
    for (int halts = 0; halts < 50 && TimerCalls == before; ++halts) asm volatile("hlt" : : : "memory");
    asm volatile("cli" : : : "memory");
    NestedTimerCalls = TimerCalls - before;
    NestedStackKept =
        canary[0] == 0x11111111 && canary[1] == 0x22222222 && canary[2] == 0x33333333 && canary[3] == 0x44444444;
}

void NestingChecks() {
    Check c("a routine that enables interrupts keeps its stack when another comes in");
    const FarAddress savedTimer = GetIntVector(TIMER_VECTOR);
    const FarAddress savedNesting = GetIntVector(NESTING_VECTOR);
    SetIntVector(TIMER_VECTOR, InterruptRoutineAddress(CountingTimerRoutine));
    SetIntVector(NESTING_VECTOR, InterruptRoutineAddress(EnablingRoutine));
    asm volatile("int $0x62" : : : "memory");
    SetIntVector(NESTING_VECTOR, savedNesting);
    SetIntVector(TIMER_VECTOR, savedTimer);
    c.that(NestedTimerCalls >= 1, "the timer's routine came in");
    c.that(NestedStackKept, "the outer routine's locals");
}

struct ProbeRegisters {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
    uint16_t ds, es, fs, gs, ss, flags;
};

struct RoutineView {
    uint32_t calls;
    uint32_t esp;
    uint16_t ss, ds, es, flags;
};

RoutineView Seen;

// Writes through DS: if the entry had left the caller's DS, nothing of this
// would land in our Seen.
void RecordingRoutine() {
    uint32_t esp;
    uint16_t ss, ds, es;
    asm volatile("movl %%esp, %0\n\tmovw %%ss, %1\n\tmovw %%ds, %2\n\tmovw %%es, %3"
                 : "=r"(esp), "=r"(ss), "=r"(ds), "=r"(es));
    Seen.esp = esp;
    Seen.ss = ss;
    Seen.ds = ds;
    Seen.es = es;
    Seen.flags = Flags();
    ++Seen.calls;
}

}  // namespace

extern "C" {
extern ProbeRegisters ProbeAfter;
extern uint8_t ProbeForeignStack[];
void ProbeSoftInterrupt();
void ProbeDosHook();
extern uint16_t ProbeOldDos[2];
}

namespace {

void InterruptEntryChecks() {
    const FarAddress saved = GetIntVector(PROBE_VECTOR);
    const FarAddress entry = InterruptRoutineAddress(RecordingRoutine);
    {
        Check c("vectors are set and put back");
        c.that(entry.segment == ProgramSegment(), "the routine's entry is in our segment");
        const FarAddress again = InterruptRoutineAddress(RecordingRoutine);
        c.that(again.segment == entry.segment && again.offset == entry.offset, "the same routine, the same entry");
        const FarAddress other = InterruptRoutineAddress(CountingTimerRoutine);
        c.that(other.offset != entry.offset, "another routine, another entry");
        SetIntVector(PROBE_VECTOR, entry);
        const FarAddress set = GetIntVector(PROBE_VECTOR);
        c.that(set.segment == entry.segment && set.offset == entry.offset, "GetIntVector gives what was set");
    }
    ProbeSoftInterrupt();
    SetIntVector(PROBE_VECTOR, saved);
    {
        Check c("vectors: the old one is back");
        const FarAddress back = GetIntVector(PROBE_VECTOR);
        c.that(back.segment == saved.segment && back.offset == saved.offset, "the saved vector");
    }
    const uint16_t ours = ProgramSegment();
    {
        Check c("a routine runs on the private stack with the program's segments");
        c.equal(static_cast<long>(Seen.calls), 1, "the routine ran once");
        c.equal(Seen.ss, ours, "SS");
        c.equal(Seen.ds, ours, "DS");
        c.equal(Seen.es, ours, "ES");
        const uint32_t bottom = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(DosRoutineStack));
        c.that(Seen.esp >= bottom && Seen.esp < bottom + DOS_ROUTINE_STACK_BYTES, "ESP inside the private stack");
        c.equal((Seen.flags & FLAG_DIRECTION) != 0, 0, "the direction flag clear");
        c.equal((Seen.flags & FLAG_INTERRUPT) != 0, 0, "the interrupt flag clear");
    }
    {
        Check c("the interrupted code gets every register, segment and its stack back");
        const ProbeRegisters& r = ProbeAfter;
        c.equal(static_cast<long>(r.eax), 0x11111111, "EAX");
        c.equal(static_cast<long>(r.ebx), 0x22222222, "EBX");
        c.equal(static_cast<long>(r.ecx), 0x33333333, "ECX");
        c.equal(static_cast<long>(r.edx), 0x44444444, "EDX");
        c.equal(static_cast<long>(r.esi), 0x55555555, "ESI");
        c.equal(static_cast<long>(r.edi), 0x66666666, "EDI");
        c.equal(static_cast<long>(r.ebp), 0x77777777, "EBP");
        c.equal(static_cast<long>(r.esp), 0x5A5A03F0, "ESP, upper half included");
        c.equal(r.ds, 0x1234, "DS");
        c.equal(r.es, 0x2345, "ES");
        c.equal(r.fs, 0x3456, "FS");
        c.equal(r.gs, 0x4567, "GS");
        const uint16_t foreign = static_cast<uint16_t>(ours + (reinterpret_cast<uintptr_t>(ProbeForeignStack) >> 4));
        c.equal(r.ss, foreign, "SS");
        c.equal((r.flags & FLAG_DIRECTION) != 0, 1, "the direction flag as it was");
    }
}

// A resident program's INT 21h hook that hands back ESP's upper half set.
void DosHookChecks() {
    Check c("DOS calls through a hook that sets ESP's upper half come back whole");
    const FarAddress dos = GetIntVector(DOS_VECTOR);
    ProbeOldDos[0] = dos.offset;
    ProbeOldDos[1] = dos.segment;
    SetIntVector(DOS_VECTOR,
                 FarAddress{ProgramSegment(), static_cast<uint16_t>(reinterpret_cast<uintptr_t>(ProbeDosHook))});
    const FarAddress hooked = GetIntVector(DOS_VECTOR);
    const FarAddress probe = GetIntVector(PROBE_VECTOR);
    SetIntVector(DOS_VECTOR, dos);
    uint32_t esp;
    asm volatile("movl %%esp, %0" : "=r"(esp));
    c.equal(static_cast<long>(esp >> 16), 0, "ESP's upper half");
    c.that(hooked.segment == ProgramSegment(), "the hook was in place");
    c.that(probe.segment == GetIntVector(PROBE_VECTOR).segment && probe.offset == GetIntVector(PROBE_VECTOR).offset,
           "a call through it gave DOS's answer");
    const FarAddress back = GetIntVector(DOS_VECTOR);
    c.that(back.segment == dos.segment && back.offset == dos.offset, "DOS's vector back");
}

void AtomicChecks() {
    Check c("atomic exchange, load and store");
    static std::atomic<uint8_t*> slot;
    static std::atomic<uint8_t> index;
    uint8_t byte = 0;
    c.that(slot.load() == nullptr && index.load() == 0, "zero at start");
    slot.store(&byte);
    c.that(slot.exchange(nullptr) == &byte, "exchange gives the old value");
    c.that(slot.load() == nullptr, "and leaves the new");
    index.store(1);
    c.equal(index.load() ^ 1, 0, "load gives what was stored");
}

// Last: once INT 23h has run, the program is on its way out.
void BreakChecks() {
    Check c("INT 23h sets the break request; the key reader then gives x");
    c.that(!BreakRequested(), "no request at start");
    asm volatile("int $0x23" : : : "memory");
    c.that(BreakRequested(), "a request after INT 23h");
    c.equal(ReadKeyNoEcho(), 'x', "ReadKeyNoEcho");
}

int RunChecks(int argc, char** argv) {
    PrintfLines();
    PrintArguments(argc, argv);
    EnvironmentChecks();
    EndOfFileChecks();
    TextModeChecks();
    OpenChecks();
    StringChecks();
    PhysicalAddressChecks();
    TickClockChecks();
    AtomicChecks();
    WaitChecks();
    InterruptEntryChecks();
    NestingChecks();
    DosHookChecks();
    BreakChecks();
    printf("%d failed\n", Failures);
    return Failures == 0 ? 0 : 1;
}

int Keys() {
    for (int i = 0; i < 64; ++i) {
        const int key = ReadKeyNoEcho();
        printf("key %d\n", key);
        if (key == 'x' || key == 'X') return 0;
    }
    return 1;
}

}  // namespace

// The runtime's test program holds nothing of the machine at its end.
void ProgramShutdown() {}

int ProgramMain(int argc, char** argv) {
    const char* mode = argc >= 2 ? argv[1] : "";
    if (strcmp(mode, "status") == 0 && argc == 3) return static_cast<int>(ParseNumber(argv[2], 10));
    if (strcmp(mode, "keys") == 0) return Keys();
    if (strcmp(mode, "inb") == 0 && argc == 3) {
        printf("%02x\n", PortRead(static_cast<PortNumber>(ParseNumber(argv[2], 16))));
        return 0;
    }
    if (strcmp(mode, "outb") == 0 && argc == 4) {
        PortWrite(static_cast<PortNumber>(ParseNumber(argv[2], 16)), static_cast<unsigned>(ParseNumber(argv[3], 16)));
        return 0;
    }
    if (strcmp(mode, "args") == 0) {
        PrintArguments(argc, argv);
        return 0;
    }
    return RunChecks(argc, argv);
}
