// tvdos's DOS as small programs meet it: the version that --dos-version
// sets, the end of a program through its termination address with the
// PSP's vectors back, the critical error of --critical-error carried out as
// DOS carries out the handler's answer, and the Virtual DMA Services of
// --memory-manager vds with their descriptor and error codes. Each program
// is assembled by hand; its source is beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tools/tvdos/virtual_dma.h"

namespace tvtest {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

uint16_t Word(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t Dword(const std::string& s, size_t at) { return Word(s, at) | uint32_t{Word(s, at + 2)} << 16; }

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// tvdos with options runs PROG.COM on the virtual clock, drive C: "drive".
ProgramResult RunTvdos(const TempDir& dir, const Bytes& program, const std::string& options) {
    dir.write("drive/DATA.TXT", "DATA");
    dir.write("PROG.COM", Text(program));
    ProgramOptions o;
    o.cwd = dir.path();
    o.env["TONEVALE_MACHINE"] = dir.write("machine.ini", MachineFile({{"Clock", "virtual"}, {"Output", "null"}}));
    o.env["TVDOS"] = TVDOS_BINARY;
    o.shell_command = "exec \"$TVDOS\" --drive drive " + options + " PROG.COM";
    return RunProgram(o);
}

constexpr uint16_t kCarry = 0x0001;

// ---- the version --------------------------------------------------------------

struct VersionCase {
    const char* name;
    const char* options;
    uint8_t major, minor;
};
// Its name in the test's name and in failures.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class TvdosVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(TvdosVersion, IsWhatFunction30hReports) {
    // MOV AH, 30h; INT 21h; MOV [0116h], AX; write the 2 bytes there; INT 20h
    const Bytes program = {0xB4, 0x30, 0xCD, 0x21, 0xA3, 0x16, 0x01, 0xB4, 0x40, 0xBB, 0x01,
                           0x00, 0xB9, 0x02, 0x00, 0xBA, 0x16, 0x01, 0xCD, 0x21, 0xCD, 0x20};
    TempDir dir;
    const ProgramResult r = RunTvdos(dir, program, GetParam().options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const std::string reported = {static_cast<char>(GetParam().major), static_cast<char>(GetParam().minor)};
    EXPECT_EQ(r.out, reported);
}

INSTANTIATE_TEST_SUITE_P(Tvdos, TvdosVersion,
                         testing::Values(VersionCase{"default", "", 5, 0},
                                         VersionCase{"dos2", "--dos-version 2.11", 2, 11},
                                         VersionCase{"dos3", "--dos-version 3.30", 3, 30},
                                         VersionCase{"dos6", "--dos-version 6.22", 6, 22}),
                         [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// ---- the end of a program -----------------------------------------------------

// PSP:0Ah names the program's own code; INT 23h points elsewhere, the PSP
// keeping the old vector; function 4Ch with 7. DOS puts INT 22h-24h back from
// the PSP and comes to the code, which prints T and whether INT 23h is the
// PSP's again (1), and jumps on to the termination address it found.
//   MOV AX, [000Ah]; MOV [orig], AX; MOV AX, [000Ch]; MOV [orig+2], AX
//   MOV WORD [000Ah], handler; MOV [000Ch], CS
//   MOV AX, 2523h; MOV DX, dummy; INT 21h; MOV AX, 4C07h; INT 21h
// handler: PUSH CS; POP DS; MOV AH, 2; MOV DL, 'T'; INT 21h; MOV AX, 3523h; INT 21h
//   MOV DL, '0'; CMP BX, [000Eh]; JNE 1f; MOV AX, ES; CMP AX, [0010h]; JNE 1f; MOV DL, '1'
//   1: MOV AH, 2; INT 21h; JMP FAR [orig]
// dummy: IRET; orig: DW 0, 0
TEST(TvdosTermination, DosEndsAProgramThroughItsTerminationAddressWithThePspsVectorsBack) {
    const Bytes program = {0xa1, 0x0a, 0x00, 0xa3, 0x4b, 0x01, 0xa1, 0x0c, 0x00, 0xa3, 0x4d, 0x01, 0xc7, 0x06,
                           0x0a, 0x00, 0x23, 0x01, 0x8c, 0x0e, 0x0c, 0x00, 0xb8, 0x23, 0x25, 0xba, 0x4a, 0x01,
                           0xcd, 0x21, 0xb8, 0x07, 0x4c, 0xcd, 0x21, 0x0e, 0x1f, 0xb4, 0x02, 0xb2, 0x54, 0xcd,
                           0x21, 0xb8, 0x23, 0x35, 0xcd, 0x21, 0xb2, 0x30, 0x3b, 0x1e, 0x0e, 0x00, 0x75, 0x0a,
                           0x8c, 0xc0, 0x3b, 0x06, 0x10, 0x00, 0x75, 0x02, 0xb2, 0x31, 0xb4, 0x02, 0xcd, 0x21,
                           0xff, 0x2e, 0x4b, 0x01, 0xcf, 0x00, 0x00, 0x00, 0x00};
    TempDir dir;
    const ProgramResult r = RunTvdos(dir, program, "");
    EXPECT_EQ(r.exit_status, 7) << r.err;
    EXPECT_EQ(r.out, "T1");
}

// ---- critical errors ----------------------------------------------------------

// Installs an INT 24h handler (unless DOS's own is to answer), opens
// DATA.TXT ("DATA") and reads 4 bytes into "....", then writes what the
// handler saw (AX, DI), the read's flags and AX and the buffer, and ends.
//   MOV AX, 2524h; MOV DX, handler; INT 21h
//   MOV AX, 3D00h; MOV DX, name; INT 21h; MOV BX, AX
//   MOV AH, 3Fh; MOV CX, 4; MOV DX, buf; INT 21h; PUSHF; POP [flags]; MOV [ax], AX
//   MOV AH, 40h; MOV BX, 1; MOV CX, 12; MOV DX, seen_ax; INT 21h; MOV AX, 4C00h; INT 21h
// handler: MOV [CS:seen_ax], AX; MOV [CS:seen_di], DI; MOV AL, answer; IRET
// name: "DATA.TXT", 0; seen_ax, seen_di, flags, ax: DW; buf: "...."
Bytes CriticalErrorProgram(int answer) {
    Bytes p = {0xb8, 0x24, 0x25, 0xba, 0x36, 0x01, 0xcd, 0x21, 0xb8, 0x00, 0x3d, 0xba, 0x42, 0x01, 0xcd,
               0x21, 0x89, 0xc3, 0xb4, 0x3f, 0xb9, 0x04, 0x00, 0xba, 0x53, 0x01, 0xcd, 0x21, 0x9c, 0x8f,
               0x06, 0x4f, 0x01, 0xa3, 0x51, 0x01, 0xb4, 0x40, 0xbb, 0x01, 0x00, 0xb9, 0x0c, 0x00, 0xba,
               0x4b, 0x01, 0xcd, 0x21, 0xb8, 0x00, 0x4c, 0xcd, 0x21, 0x2e, 0xa3, 0x4b, 0x01, 0x2e, 0x89,
               0x3e, 0x4d, 0x01, 0xb0, 0x03, 0xcf, 0x44, 0x41, 0x54, 0x41, 0x2e, 0x54, 0x58, 0x54, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2e, 0x2e, 0x2e, 0x2e};
    constexpr size_t kInstall = 8, kAnswer = 0x40;
    if (answer < 0) std::fill(p.begin(), p.begin() + kInstall, 0x90);
    else p[kAnswer] = static_cast<uint8_t>(answer);
    return p;
}

enum class Outcome { fails, reads, ignored, aborted };

struct CriticalCase {
    const char* name;
    int answer;  // -1: DOS's own handler
    const char* ah;
    Outcome outcome;
};
// Its name in the test's name and in failures.
void PrintTo(const CriticalCase& c, std::ostream* os) { *os << c.name; }

class TvdosCriticalError : public testing::TestWithParam<CriticalCase> {};

TEST_P(TvdosCriticalError, TheAnswerIsCarriedOutAsDosAllowsIt) {
    const CriticalCase& c = GetParam();
    TempDir dir;
    const ProgramResult r = RunTvdos(dir, CriticalErrorProgram(c.answer), std::string("--critical-error 1,") + c.ah);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (c.outcome == Outcome::aborted) {
        EXPECT_EQ(r.out, "");  // ended before its write
        return;
    }
    ASSERT_EQ(r.out.size(), 12u);
    const auto ah = static_cast<uint8_t>(std::stoul(c.ah, nullptr, 16));
    if (c.answer >= 0) {
        EXPECT_EQ(Word(r.out, 0), ah << 8 | 0x02) << "AH as given, AL drive C:";
        EXPECT_EQ(Word(r.out, 2), 0x0002) << "DI: drive not ready";
    }
    const bool failed = c.outcome == Outcome::fails;
    EXPECT_EQ(Word(r.out, 4) & kCarry, failed ? kCarry : 0);
    EXPECT_EQ(Word(r.out, 6), failed ? 0x53 : 4) << "AX: fail on INT 24h, or the bytes moved";
    EXPECT_EQ(r.out.substr(8), c.outcome == Outcome::reads ? "DATA" : "....");
}

constexpr int kIgnore = 0, kRetry = 1, kAbort = 2, kFail = 3;

INSTANTIATE_TEST_SUITE_P(Tvdos, TvdosCriticalError,
                         testing::Values(CriticalCase{"fail", kFail, "08", Outcome::fails},
                                         CriticalCase{"fail_not_allowed_aborts", kFail, "30", Outcome::aborted},
                                         CriticalCase{"retry", kRetry, "10", Outcome::reads},
                                         CriticalCase{"retry_not_allowed_fails", kRetry, "08", Outcome::fails},
                                         CriticalCase{"retry_nor_fail_allowed_aborts", kRetry, "20", Outcome::aborted},
                                         CriticalCase{"ignore", kIgnore, "20", Outcome::ignored},
                                         CriticalCase{"ignore_not_allowed_fails", kIgnore, "18", Outcome::fails},
                                         CriticalCase{"abort", kAbort, "38", Outcome::aborted},
                                         CriticalCase{"unknown_answer_aborts", 7, "38", Outcome::aborted},
                                         CriticalCase{"dos_handler_fails", -1, "38", Outcome::fails},
                                         CriticalCase{"dos_handler_aborts_without_fail", -1, "30", Outcome::aborted}),
                         [](const testing::TestParamInfo<CriticalCase>& info) { return std::string(info.param.name); });

// ---- the Virtual DMA Services -------------------------------------------------

// Two INT 4Bh calls on one DDS at 015Fh, the DDS's offset word rewritten
// between them; then the DDS, the flags and AX of the first call, the flags
// and every register of the second, and the byte at 0040:007Bh are written
// out.
//   PUSH CS; POP ES; MOV AX, f1; MOV DX, x1; MOV DI, dds; INT 4Bh; PUSHF; POP [flags1]; MOV [ax1], AX
//   MOV WORD [dds+4], newoff; MOV AX, f2; MOV DX, x2; MOV DI, dds; PUSH CS; POP ES; INT 4Bh
//   PUSHF; POP [flags2]; MOV [ax2], AX; ... MOV [di2], DI
//   MOV AX, 40h; MOV ES, AX; MOV AL, [ES:7Bh]; MOV [bios], AL
//   MOV AH, 40h; MOV BX, 1; MOV CX, 35; MOV DX, dds; INT 21h; INT 20h
struct Dds {
    uint32_t size = 0, offset = 0;
    uint16_t segment = 0x1000, buffer = 0;
    uint32_t physical = 0;
};

struct VdsCall {
    uint16_t function, flags;
};

constexpr VdsCall kVersion{0x8102, 0};

Bytes VdsProgram(VdsCall first, VdsCall second, const Dds& dds, uint16_t second_offset) {
    static const uint8_t kCode[] = {0x0e, 0x07, 0xb8, 0x00, 0x30, 0xba, 0x00, 0x00, 0xbf, 0x5f, 0x01, 0xcd, 0x4b, 0x9c,
                                    0x8f, 0x06, 0x6f, 0x01, 0xa3, 0x71, 0x01, 0xc7, 0x06, 0x63, 0x01, 0x11, 0x11, 0xb8,
                                    0x00, 0x30, 0xba, 0x00, 0x00, 0xbf, 0x5f, 0x01, 0x0e, 0x07, 0xcd, 0x4b, 0x9c, 0x8f,
                                    0x06, 0x73, 0x01, 0xa3, 0x75, 0x01, 0x89, 0x1e, 0x77, 0x01, 0x89, 0x0e, 0x79, 0x01,
                                    0x89, 0x16, 0x7b, 0x01, 0x89, 0x36, 0x7d, 0x01, 0x89, 0x3e, 0x7f, 0x01, 0xb8, 0x40,
                                    0x00, 0x8e, 0xc0, 0x26, 0xa0, 0x7b, 0x00, 0xa2, 0x81, 0x01, 0xb4, 0x40, 0xbb, 0x01,
                                    0x00, 0xb9, 0x23, 0x00, 0xba, 0x5f, 0x01, 0xcd, 0x21, 0xcd, 0x20};
    constexpr size_t kF1 = 0x03, kX1 = 0x06, kNewOffset = 0x19, kF2 = 0x1C, kX2 = 0x1F, kDds = 0x5F, kOut = 35;
    static_assert(sizeof kCode == kDds);
    Bytes p(kDds + kOut, 0);
    std::copy(std::begin(kCode), std::end(kCode), p.begin());
    Put16(p, kF1, first.function);
    Put16(p, kX1, first.flags);
    Put16(p, kNewOffset, second_offset);
    Put16(p, kF2, second.function);
    Put16(p, kX2, second.flags);
    Put32(p, kDds, dds.size);
    Put32(p, kDds + 4, dds.offset);
    Put16(p, kDds + 8, dds.segment);
    Put16(p, kDds + 10, dds.buffer);
    Put32(p, kDds + 12, dds.physical);
    return p;
}

struct VdsResult {
    Dds dds;
    uint16_t flags1, ax1, flags2, ax2, bx2, cx2, dx2, si2, di2;
    uint8_t bios;
};

VdsResult ReadVdsResult(const std::string& out) {
    VdsResult r{};
    EXPECT_EQ(out.size(), 35u);
    if (out.size() != 35u) return r;
    r.dds = Dds{Dword(out, 0), Dword(out, 4), Word(out, 8), Word(out, 10), Dword(out, 12)};
    uint16_t* words[] = {&r.flags1, &r.ax1, &r.flags2, &r.ax2, &r.bx2, &r.cx2, &r.dx2, &r.si2, &r.di2};
    for (size_t i = 0; i < std::size(words); ++i) *words[i] = Word(out, 16 + 2 * i);
    r.bios = static_cast<uint8_t>(out[34]);
    return r;
}

VdsResult RunVds(VdsCall first, VdsCall second, const Dds& dds, uint16_t second_offset,
                 const std::string& options = "") {
    TempDir dir;
    const ProgramResult r =
        RunTvdos(dir, VdsProgram(first, second, dds, second_offset), "--memory-manager vds " + options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return ReadVdsResult(r.out);
}

VdsResult RunVds(VdsCall first, VdsCall second, const Dds& dds) {
    return RunVds(first, second, dds, static_cast<uint16_t>(dds.offset));
}

TEST(TvdosVirtualDma, TheVersionAndTheBiosDataAnnounceTheServices) {
    const VdsResult r = RunVds(kVersion, kVersion, Dds{});
    EXPECT_EQ(r.flags2 & kCarry, 0);
    EXPECT_EQ(r.ax2, 0x0100) << "version 1.0";
    EXPECT_EQ(r.dx2, 0) << "flags: AT bus, buffer above 1 MB, no remapping, memory not contiguous";
    EXPECT_EQ(uint32_t{r.si2} << 16 | r.di2, 0x10000u) << "the largest buffer";
    EXPECT_EQ(r.bios & 0x20, 0x20);
}

constexpr uint16_t kLock = 0x8103, kUnlock = 0x8104, kRequest = 0x8107, kRelease = 0x8108;
constexpr uint16_t kCopy = 0x02, kNoBuffer = 0x04, kNo64K = 0x10;

struct LockCase {
    const char* name;
    VdsCall first, second;
    Dds dds;
    uint8_t error;      // of the second call; 0 for none
    uint32_t size;      // the DDS's size afterwards
    uint16_t buffer;    // and its buffer ID
    uint32_t physical;  // and its physical address
};
// Its name in the test's name and in failures.
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class TvdosVirtualDmaCall : public testing::TestWithParam<LockCase> {};

TEST_P(TvdosVirtualDmaCall, FillsTheDescriptorOrRefusesWithItsCode) {
    const LockCase& c = GetParam();
    const VdsResult r = RunVds(c.first, c.second, c.dds);
    EXPECT_EQ(r.flags2 & kCarry, c.error != 0 ? kCarry : 0);
    if (c.error != 0) {
        EXPECT_EQ(r.ax2 & 0xFF, c.error);
    }
    EXPECT_EQ(r.dds.size, c.size);
    EXPECT_EQ(r.dds.buffer, c.buffer);
    EXPECT_EQ(r.dds.physical, c.physical);
}

// The program's segment, 1000h, is physical 110000h on; linear 50000h up lies
// 111000h higher; the buffer is at 150000h.
INSTANTIATE_TEST_SUITE_P(
    Tvdos, TvdosVirtualDmaCall,
    testing::Values(
        LockCase{"lock_in_place", kVersion, {kLock, 0}, {0x3000, 0x2000}, 0, 0x3000, 0, 0x112000},
        LockCase{"lock_above_the_seam", kVersion, {kLock, 0}, {0x1000, 0, 0x6000}, 0, 0x1000, 0, 0x171000},
        LockCase{"not_contiguous_no_buffer", kVersion, {kLock, kNoBuffer}, {0x2000, 0, 0x4F00}, 0x01, 0x1000, 0, 0},
        LockCase{"not_contiguous_buffer", kVersion, {kLock, 0}, {0x2000, 0, 0x4F00}, 0, 0x2000, 1, 0x150000},
        LockCase{"crosses_64k_no_buffer", kVersion, {kLock, kNo64K | kNoBuffer}, {0x2000, 0xF000}, 0x02, 0x1000, 0, 0},
        LockCase{"crosses_64k_buffer", kVersion, {kLock, kNo64K}, {0x2000, 0xF000}, 0, 0x2000, 1, 0x150000},
        LockCase{"reserved_flag", kVersion, {kLock, 0x0001}, {0x1000, 0}, 0x10, 0x1000, 0, 0},
        LockCase{"beyond_a_megabyte", kVersion, {kLock, 0}, {0x100, 0x100, 0xFFFF}, 0x07, 0x100, 0, 0},
        LockCase{"buffer_too_small", kVersion, {kLock, 0}, {0x20000, 0, 0x4000}, 0x05, 0x20000, 0, 0},
        LockCase{"unlock_what_was_locked", {kLock, 0}, {kUnlock, 0}, {0x3000, 0x2000}, 0, 0x3000, 0, 0x112000},
        LockCase{"unlock_what_was_not",
                 kVersion,
                 {kUnlock, 0},
                 {0x3000, 0x2000, 0x1000, 0, 0x112000},
                 0x08,
                 0x3000,
                 0,
                 0x112000},
        LockCase{"request_buffer", kVersion, {kRequest, 0}, {0x1000}, 0, 0x10000, 1, 0x150000},
        LockCase{"request_buffer_in_use", {kRequest, 0}, {kRequest, 0}, {0x1000}, 0x06, 0x10000, 1, 0x150000},
        LockCase{"request_too_large", kVersion, {kRequest, 0}, {0x10001}, 0x05, 0x10001, 0, 0},
        LockCase{"release_no_such_buffer", kVersion, {kRelease, 0}, {0x1000, 0, 0x1000, 5}, 0x0A, 0x1000, 5, 0},
        LockCase{"release_requested", {kRequest, 0}, {kRelease, 0}, {0x1000}, 0, 0x10000, 1, 0x150000}),
    [](const testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// The buffer's copies. The program lies at 4FF0:0000, so that its PSP's last
// 8 bytes (zeros) and its first 8 lie across linear 50000h: their lock with
// a copy goes to the buffer, and the unlock with a copy brings them out at
// the DDS's own place, which then holds them.
TEST(TvdosVirtualDma, TheBufferCopiesInAndOut) {
    constexpr uint16_t kSegment = 0x4FF0, kDdsOffset = 0x015F;
    const Dds dds{0x10, 0xF8, kSegment};
    const VdsResult r = RunVds({kLock, kCopy}, {kUnlock, kCopy}, dds, kDdsOffset, "--segment 4FF0");
    EXPECT_EQ(r.flags1 & kCarry, 0);
    EXPECT_EQ(r.flags2 & kCarry, 0);
    const Bytes program = VdsProgram({kLock, kCopy}, {kUnlock, kCopy}, dds, kDdsOffset);
    EXPECT_EQ(r.dds.size, 0u);
    EXPECT_EQ(r.dds.offset, 0u);
    EXPECT_EQ(r.dds.segment, Word(Text(program), 0));
    EXPECT_EQ(r.dds.buffer, Word(Text(program), 2));
    EXPECT_EQ(r.dds.physical, Dword(Text(program), 4));
}

TEST(TvdosVirtualDma, ServicesNotProvidedStopTheRun) {
    TempDir dir;
    const ProgramResult other = RunTvdos(dir, VdsProgram({0x8105, 0}, kVersion, Dds{}, 0), "--memory-manager vds");
    EXPECT_EQ(other.exit_status, 3);
    EXPECT_EQ(other.err, "tvdos: VDS service INT 4Bh AX=8105h is not provided at 1000:010B\n");
    const ProgramResult none = RunTvdos(dir, VdsProgram(kVersion, kVersion, Dds{}, 0), "");
    EXPECT_EQ(none.exit_status, 3);
    EXPECT_EQ(none.err, "tvdos: BIOS service INT 4Bh is not provided at 1000:010B\n");
}

}  // namespace
}  // namespace tvtest
