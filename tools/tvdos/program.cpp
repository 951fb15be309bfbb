#include "tools/tvdos/program.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tvdos {

namespace {

constexpr uint16_t kImageOffset = 0x100;
constexpr uint16_t kTopOfStack = 0xFFFE;
constexpr uint8_t kInt = 0xCD, kRetf = 0xCB;
constexpr uint8_t kCarriageReturn = 0x0D;

// The PSP's fields that programs read.
constexpr uint16_t kPspMemoryTop = 0x02;
constexpr uint16_t kPspTerminateVector = 0x0A;
constexpr uint16_t kPspParent = 0x16;
constexpr uint16_t kPspHandleTable = 0x18;
constexpr uint16_t kPspEnvironment = 0x2C;
constexpr uint16_t kPspHandleCount = 0x32;
constexpr uint16_t kPspHandlePointer = 0x34;
constexpr uint16_t kPspDosCall = 0x50;
constexpr uint16_t kPspFcb1 = 0x5C;
constexpr uint16_t kPspFcb2 = 0x6C;
constexpr uint16_t kPspTail = 0x80;
constexpr int kHandleTableBytes = 20;
constexpr uint8_t kNoFile = 0xFF;
constexpr int kFcbNameBytes = 11;

std::string dos_name(const std::string& host_path) {
    const size_t slash = host_path.find_last_of('/');
    std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "C:\\" + name;
}

}  // namespace

bool ReadComFile(const std::string& host_path, ComImage& image, std::string& error) {
    struct stat st {};
    if (stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot read \"" + host_path + "\": " + (errno ? std::strerror(errno) : "not a file");
        if (S_ISDIR(st.st_mode)) error = "cannot read \"" + host_path + "\": it is a directory";
        return false;
    }
    if (st.st_size == 0) {
        error = "\"" + host_path + "\" is empty: no .COM program";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxComBytes) {
        error = "\"" + host_path + "\" has " + std::to_string(st.st_size) + " bytes: a .COM program has at most " +
                std::to_string(kMaxComBytes) + " (64 KB less the PSP and the stack)";
        return false;
    }
    std::FILE* f = std::fopen(host_path.c_str(), "rb");
    if (!f) {
        error = "cannot read \"" + host_path + "\": " + std::strerror(errno);
        return false;
    }
    image.bytes.resize(static_cast<size_t>(st.st_size));
    const size_t got = std::fread(image.bytes.data(), 1, image.bytes.size(), f);
    std::fclose(f);
    if (got != image.bytes.size()) {
        error = "cannot read \"" + host_path + "\"";
        return false;
    }
    image.name = dos_name(host_path);
    return true;
}

bool CommandTail(const std::vector<std::string>& args, std::string& tail, std::string& error) {
    tail.clear();
    for (const std::string& a : args) tail += " " + a;
    if (tail.find('\r') != std::string::npos || tail.find('\0') != std::string::npos) {
        error = "an argument holds a carriage return, which ends DOS's command tail";
        return false;
    }
    if (tail.size() > kMaxCommandTail) {
        error = "the arguments take " + std::to_string(tail.size()) + " bytes; DOS's command tail holds " +
                std::to_string(kMaxCommandTail);
        return false;
    }
    return true;
}

bool EnvironmentBlock(const std::vector<std::string>& variables, const std::string& program,
                      std::vector<uint8_t>& block, std::string& error) {
    block.clear();
    for (const std::string& v : variables) {
        block.insert(block.end(), v.begin(), v.end());
        block.push_back(0);
    }
    block.push_back(0);
    block.push_back(1);  // one string follows: the program's name
    block.push_back(0);
    block.insert(block.end(), program.begin(), program.end());
    block.push_back(0);
    if (block.size() > kMaxEnvironment) {
        error = "the environment takes " + std::to_string(block.size()) + " bytes; DOS allows 32 KB";
        return false;
    }
    return true;
}

void LoadProgram(sim::Processor& cpu, uint16_t psp, const ComImage& image, const std::string& tail,
                 const std::vector<uint8_t>& environment) {
    // At most 32 KB: within the segment.
    cpu.write_block(kEnvironmentSegment, 0, environment.data(), environment.size());

    for (uint16_t i = 0; i < kImageOffset; ++i) cpu.write8(psp, i, 0);
    cpu.write8(psp, 0, kInt);
    cpu.write8(psp, 1, 0x20);
    cpu.write16(psp, kPspMemoryTop, kMemoryTop);
    // The vectors of 22h-24h as they were at the load.
    for (uint16_t i = 0; i < 12; ++i)
        cpu.write8(psp, static_cast<uint16_t>(kPspTerminateVector + i),
                   cpu.read8(0, static_cast<uint16_t>(0x22 * 4 + i)));
    cpu.write16(psp, kPspParent, psp);
    static const uint8_t kStandardHandles[] = {0, 1, 2, kNoFile, kNoFile};
    for (int i = 0; i < kHandleTableBytes; ++i)
        cpu.write8(psp, static_cast<uint16_t>(kPspHandleTable + i),
                   i < static_cast<int>(sizeof kStandardHandles) ? kStandardHandles[i] : kNoFile);
    cpu.write16(psp, kPspEnvironment, kEnvironmentSegment);
    cpu.write16(psp, kPspHandleCount, kHandleTableBytes);
    cpu.write16(psp, kPspHandlePointer, kPspHandleTable);
    cpu.write16(psp, kPspHandlePointer + 2, psp);
    cpu.write8(psp, kPspDosCall, kInt);
    cpu.write8(psp, kPspDosCall + 1, 0x21);
    cpu.write8(psp, kPspDosCall + 2, kRetf);
    for (uint16_t fcb : {kPspFcb1, kPspFcb2})
        for (int i = 1; i <= kFcbNameBytes; ++i) cpu.write8(psp, static_cast<uint16_t>(fcb + i), ' ');
    cpu.write8(psp, kPspTail, static_cast<uint8_t>(tail.size()));
    for (size_t i = 0; i < tail.size(); ++i)
        cpu.write8(psp, static_cast<uint16_t>(kPspTail + 1 + i), static_cast<uint8_t>(tail[i]));
    cpu.write8(psp, static_cast<uint16_t>(kPspTail + 1 + tail.size()), kCarriageReturn);

    cpu.write_block(psp, kImageOffset, image.bytes.data(), image.bytes.size());
    // A RET from the program's entry lands on the PSP's INT 20h.
    cpu.write16(psp, kTopOfStack, 0);

    sim::X86Registers r;
    r.cs = r.ds = r.es = r.ss = psp;
    r.ip = kImageOffset;
    r.sp = kTopOfStack;
    r.dx = psp;
    r.cx = 0x00FF;
    r.flags = sim::x86_flags::kInterrupt | sim::x86_flags::kReserved;
    cpu.set_registers(r);
}

}  // namespace tvdos
