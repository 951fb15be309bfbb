// The wave interrupt: acknowledges the codec and hands the half-block that
// has just finished to the main program through a one-slot mailbox.
#include "driver/tonevale.h"
#include "driver/tonevale_regs.h"

namespace {

// The in-service bit of IR7: clear when the controller raised the line's
// vector without a request behind it.
bool LowestLineInService(uint16_t commandPort, uint16_t maskPort) {
    PortWrite(commandPort, PIC_OCW3_READ_ISR);
    PortRead(maskPort);
    return (PortRead(commandPort) & PIC_ISR_LOWEST_LINE) != 0;
}

void AcknowledgeCodec() {
    const uint16_t statusPort = DriverState.WavePort + CODEC_STATUS_OFFSET;
    if ((PortRead(statusPort) & CODEC_STATUS_INT) == 0) return;
    PortWrite(statusPort, CODEC_STATUS_CLEAR);
    const uint8_t half = DriverState.HalfIndex.load() ^ 1;
    DriverState.HalfIndex.store(half);
    // HalfIndex now names the half being moved; the other one has just finished.
    DriverState.FreeBuffer.store(half ? DriverState.DmaBlock : DriverState.DmaBlock + HALF_BLOCK_BYTES);
}

}  // namespace

void WaveIrqHandler() {
    const int16_t line = DriverState.WaveIrq;
    if (line == PIC_MASTER_LOWEST_LINE && !LowestLineInService(PIC_MASTER_COMMAND, PIC_MASTER_MASK)) return;
    if (line == PIC_SLAVE_LOWEST_LINE && !LowestLineInService(PIC_SLAVE_COMMAND, PIC_SLAVE_MASK)) {
        // The master did take its cascade line into service; without this end
        // of interrupt every slave line and lines 3-7 would stay blocked.
        PortWrite(PIC_MASTER_COMMAND, PIC_OCW2_EOI);
        return;
    }
    AcknowledgeCodec();
    if (line >= PIC_SLAVE_FIRST_LINE) PortWrite(PIC_SLAVE_COMMAND, PIC_OCW2_EOI);
    PortWrite(PIC_MASTER_COMMAND, PIC_OCW2_EOI);
}

uint8_t* TakeFreeBuffer() {
    // One exchange: a publication can land before it or after it, never in between.
    return DriverState.FreeBuffer.exchange(nullptr);
}
